// The desktop program from its start to its end: the toolkit and the appearance, the hand-off from
// a copy that restarted it with administrator rights, one copy per session, the registration for a
// restart after an update, the shell with its window and tray, and the event loop. Start-up failures
// are written to the toolkit's critical log and end the program with 1.
#pragma once

#include <QObject>
#include <functional>

#include "platform/desktop_system/desktop_system.h"

class QSystemTrayIcon;

namespace qvsky::desktop {

// What the program is built from, replaceable for tests of its start-up: the system's answers and
// the maker of the tray icon (empty: the system's tray icon; null from it: no tray, whose start
// then fails).
struct DesktopProgramParts {
    platform::IDesktopSystem* system = &platform::SystemDesktop();
    std::function<QSystemTrayIcon*(QObject* parent)> makeTrayIcon;
};

// The exit code: 0 when another copy already runs in the session, 1 when the start fails,
// otherwise the event loop's.
int RunDesktopProgram(int argc, char* argv[], const DesktopProgramParts& parts = {});

}  // namespace qvsky::desktop
