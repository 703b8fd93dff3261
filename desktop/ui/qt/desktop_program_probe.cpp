// Test-only: the desktop program with one part replaced, for the start-up paths the machine does not
// take by itself. The first argument chooses; the rest is the program's own command line.
//   no-tray          the tray icon cannot be made, so the tray's start fails after the window's
//   restart-refused  the registration for a restart after an update is refused
//   hold-instance    holds the session's instance mutex, as a copy does before it listens, and prints
//                    "held"; lets go when its standard input ends
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string_view>

#include "desktop/ui/desktop_entry.h"
#include "desktop/ui/qt/desktop_program.h"
#include "desktop/ui/qt/forwarding_desktop_system.h"

namespace {

using namespace qvsky::desktop;

// E_ACCESSDENIED, a failure status that prints as 2147942405.
class RefusingRestart final : public testing::ForwardingDesktopSystem {
public:
    int32_t RegisterRestart(std::string_view, uint32_t) override { return static_cast<int32_t>(0x80070005u); }
};

int HoldInstance() {
    qvsky::platform::IDesktopSystem& system = qvsky::platform::SystemDesktop();
    const DesktopInstanceMutex held = TakeDesktopInstanceMutex(system);
    std::cout << (held.primary ? "held" : "taken already") << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
    }
    system.CloseObject(held.mutex);
    return held.primary ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: desktop_program_probe no-tray|restart-refused|hold-instance [ARGUMENT...]\n");
        return 2;
    }
    const std::string_view mode = argv[1];
    if (mode == "hold-instance") return HoldInstance();
    // The program's command line: the probe's path, then everything after the mode.
    argv[1] = argv[0];
    DesktopProgramParts parts;
    RefusingRestart refusing;
    if (mode == "no-tray") {
        parts.makeTrayIcon = [](QObject*) -> QSystemTrayIcon* { return nullptr; };
    } else if (mode == "restart-refused") {
        parts.system = &refusing;
    } else {
        std::fprintf(stderr, "unknown mode\n");
        return 2;
    }
    int programArgc = argc - 1;
    return RunDesktopProgram(programArgc, argv + 1, parts);
}
