// A small program the platform tests start as a child; each mode does the one thing a test needs
// from another process:
//   exit N              exits with N
//   sleep MS            sleeps MS milliseconds, then exits with 0
//   hold-mutex NAME     creates and acquires the named mutex, then exits without releasing it
//   keep-mutex NAME MS  creates the named mutex (not owned) and keeps its handle for MS milliseconds
//   write-args FILE ... appends each following argument, NUL-terminated, to FILE
//   leave-child MS      starts itself with "sleep MS" and exits with 0 without waiting for it
// Exits with 2 on a mode it does not know, with 1 when the mode's work failed.
#include <charconv>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/file/file.h"
#include "platform/module_path/module_path.h"
#include "platform/named_mutex/named_mutex.h"
#include "platform/process/process.h"

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

bool ParseNumber(std::string_view text, uint32_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

int HoldMutex(std::string_view name) {
    using namespace qvsky::platform;
    // Static, so that the process ends still holding the handle (and a leak checker sees it
    // reachable): the mutex must be abandoned, not released or closed.
    static NativeHandle held = CreateNamedMutex(name);
    return held != nullptr && WaitForNamedMutex(held, 30'000) == MutexWaitResult::Acquired ? 0 : kFailed;
}

int KeepMutex(std::string_view name, uint32_t milliseconds) {
    using namespace qvsky::platform;
    static NativeHandle kept = CreateNamedMutex(name);
    if (kept == nullptr) return kFailed;
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return 0;
}

int WriteArguments(std::string_view file, const std::vector<std::string_view>& arguments) {
    std::string text;
    for (const std::string_view argument : arguments) {
        text.append(argument);
        text.push_back('\0');
    }
    return qvsky::platform::AppendToFile(std::string(file), text) ? 0 : kFailed;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (args.size() < 2) return kUsage;
    const std::string_view mode = args[0];
    uint32_t number = 0;
    if (mode == "exit" && args.size() == 2 && ParseNumber(args[1], number)) return static_cast<int>(number);
    if (mode == "sleep" && args.size() == 2 && ParseNumber(args[1], number)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(number));
        return 0;
    }
    if (mode == "hold-mutex" && args.size() == 2) return HoldMutex(args[1]);
    if (mode == "keep-mutex" && args.size() == 3 && ParseNumber(args[2], number)) return KeepMutex(args[1], number);
    if (mode == "write-args") return WriteArguments(args[1], {args.begin() + 2, args.end()});
    if (mode == "leave-child" && args.size() == 2 && ParseNumber(args[1], number)) {
        using namespace qvsky::platform;
        const NativeHandle child = StartProcess(ProgramFilePath(), {"sleep", std::string(args[1])});
        if (child == nullptr) return kFailed;
        CloseNativeHandle(child);
        return 0;
    }
    return kUsage;
}
