// Test-only: a stand-in for the desktop program, built under its file name, for the launcher's
// tests. What it does is read from "standin_desktop.mode" beside it (a started desktop gets no
// arguments or environment of the test's):
//   (no file) or "run"  stays running until it is ended
//   "exit N"            exits at once with N
//   "restart"           stays running, and a guard copy of it starts it again once it is ended
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "platform/module_path/module_path.h"
#include "platform/process/process.h"
#include "platform/testing/test_support.h"

namespace {

using namespace qvsky::platform;

std::string ReadMode() {
    const std::filesystem::path beside = test::PathFromUtf8(ProgramFilePath()).parent_path() / "standin_desktop.mode";
    std::ifstream in(beside);
    std::string mode;
    std::getline(in, mode);
    return mode;
}

// Waits for the guarded instance to end, then starts the desktop again.
int Guard(std::string_view processIdText) {
    uint32_t processId = 0;
    std::from_chars(processIdText.data(), processIdText.data() + processIdText.size(), processId);
    uint32_t error = 0;
    const test::OwnedHandle guarded(OpenProcessForTermination(processId, error));
    if (!guarded) return 1;
    WaitForProcess(guarded.get(), kInfiniteWait);
    const test::OwnedHandle again(StartProcess(ProgramFilePath(), {"--minimized"}));
    return again ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--guard") return Guard(argv[2]);
    const std::string mode = ReadMode();
    if (mode.starts_with("exit ")) return std::stoi(mode.substr(5));
    if (mode == "restart") {
        const test::OwnedHandle guard(StartProcess(ProgramFilePath(), {"--guard", std::to_string(CurrentProcessId())}));
    }
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
