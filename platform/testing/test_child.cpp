// A small program the platform tests start as a child; each mode does the one thing a test needs
// from another process:
//   exit N              exits with N
//   sleep MS            sleeps MS milliseconds, then exits with 0
//   hold-mutex NAME     creates and acquires the named mutex, then exits without releasing it
//   keep-mutex NAME MS  creates the named mutex (not owned) and keeps its handle for MS milliseconds
//   hold-lock-file PATH takes the lock file, then exits without closing it
//   write-args FILE ... appends each following argument, NUL-terminated, to FILE
//   leave-child MS      starts itself with "sleep MS" and exits with 0 without waiting for it
//   write-own-path FILE writes the path of its own program file, as it finds it, to FILE
//   with-child MS       starts itself with "sleep MS", then sleeps MS milliseconds itself
//   hold-job FILE MS    creates a job, starts itself suspended in it with "with-child MS", resumes
//                       it, writes its process id to FILE and sleeps MS milliseconds holding the job
// Exits with 2 on a mode it does not know, with 1 when the mode's work failed.
#include <charconv>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/file/file.h"
#include "platform/lock_file/lock_file.h"
#include "platform/module_path/module_path.h"
#include "platform/named_mutex/named_mutex.h"
#include "platform/process/process.h"
#include "platform/process_job/process_job.h"
#include "platform/program_file/program_file.h"
#include "platform/suspended_process/suspended_process.h"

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

int HoldLockFile(const std::string& path) {
    using namespace qvsky::platform;
    // Static, as the held mutex: the process ends holding the lock.
    static NativeHandle held = nullptr;
    return TryLockFile(path, held) == 0 ? 0 : kFailed;
}

int WriteArguments(std::string_view file, const std::vector<std::string_view>& arguments) {
    std::string text;
    for (const std::string_view argument : arguments) {
        text.append(argument);
        text.push_back('\0');
    }
    return qvsky::platform::AppendToFile(std::string(file), text) ? 0 : kFailed;
}

int HoldJob(std::string_view file, std::string_view milliseconds) {
    using namespace qvsky::platform;
    NativeHandle job = nullptr;
    ProgramFile self;
    SuspendedProcess started;
    uint32_t error = 0;
    uint32_t time = 0;
    if (!ParseNumber(milliseconds, time) || CreateProcessJob(job) != 0 || self.Open(ProgramFilePath()) != 0 ||
        StartSuspended(self, {"with-child", std::string(milliseconds)}, ".", started) != 0 ||
        !AssignProcessToJob(job, started.process, error) || !ResumeSuspended(started.thread, error) ||
        !AppendToFile(std::string(file), std::to_string(ProcessIdOf(started.process)))) {
        return kFailed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(time));
    return 0;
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
    if (mode == "hold-lock-file" && args.size() == 2) return HoldLockFile(std::string(args[1]));
    if (mode == "write-args") return WriteArguments(args[1], {args.begin() + 2, args.end()});
    if (mode == "write-own-path" && args.size() == 2) {
        return qvsky::platform::AppendToFile(std::string(args[1]), qvsky::platform::ProgramFilePath()) ? 0 : kFailed;
    }
    if (mode == "with-child" && args.size() == 2 && ParseNumber(args[1], number)) {
        using namespace qvsky::platform;
        const NativeHandle child = StartProcess(ProgramFilePath(), {"sleep", std::string(args[1])});
        if (child == nullptr) return kFailed;
        std::this_thread::sleep_for(std::chrono::milliseconds(number));
        CloseNativeHandle(child);
        return 0;
    }
    if (mode == "hold-job" && args.size() == 3) return HoldJob(args[1], args[2]);
    if (mode == "leave-child" && args.size() == 2 && ParseNumber(args[1], number)) {
        using namespace qvsky::platform;
        const NativeHandle child = StartProcess(ProgramFilePath(), {"sleep", std::string(args[1])});
        if (child == nullptr) return kFailed;
        CloseNativeHandle(child);
        return 0;
    }
    return kUsage;
}
