// The service's half of the update hand-off: a copy of the service program, checked for the
// product's signature, is started suspended as the update monitor with the staged setup program and
// resumed only while the service still runs and has marked the hand-off; then the service waits
// until its own stop begins (the monitor has taken over) or the monitor ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/clock/clock.h"
#include "platform/handles/handles.h"
#include "platform/program_file/program_file.h"
#include "platform/win_error.h"
#include "service/common/update_hand_off.h"

namespace qvsky::service {

inline constexpr char kUpdateMonitorPrefix[] = "QVSkyUpdateMonitor-";
inline constexpr char kMonitorUpdateFileOption[] = "--monitor-update-file";
inline constexpr uint32_t kMonitorCopyTries = 16;
inline constexpr std::chrono::milliseconds kHandOffWaitSlice{250};
inline constexpr uint32_t kMonitorEndWaitMs = 5000;

using platform::kErrorCancelled;
using platform::kErrorCannotMake;
using platform::kTrustSubjectNotTrusted;

// "QVSkyUpdateMonitor-", something, then the program file extension, in any letter case.
bool IsUpdateMonitorCopyName(std::string_view name);

// What the hand-off stands on; the defaults are the running program and the system.
struct UpdateMonitorLaunchEnvironment {
    // The running service program's file; empty: the one the system reports.
    std::string ownProgramPath;
    // The process id that names the copy; 0: this process's.
    uint32_t processId = 0;
    // The millisecond tick count that names the copy; empty: the clock's monotonic time.
    std::function<uint64_t()> tickCount;
    std::function<bool(const platform::ProgramFile&)> productSigner;
    platform::IClock* clock = nullptr;
};

struct UpdateMonitorCopy {
    std::string path;  // empty on failure
    uint32_t error = 0;
};

// Copies the running program to "updates\QVSkyUpdateMonitor-<process id>-<tick + i>.exe" in its
// own folder (the install directory), trying 16 names; 80 when every one was taken.
UpdateMonitorCopy MakeUpdateMonitorCopy(const UpdateMonitorLaunchEnvironment& environment = {});

// The suspended monitor: both handles owned by the caller, or the error number.
struct UpdateMonitorStart {
    platform::NativeHandle process = nullptr;
    platform::NativeHandle thread = nullptr;
    uint32_t error = 0;
    std::string copy;  // the started copy's path
};

// Makes the copy, checks its signature on the held file and starts that file suspended, without a
// window or inherited handles, in the install directory, with the setup program's path.
UpdateMonitorStart StartUpdateMonitor(const std::string& setupPath,
                                      const UpdateMonitorLaunchEnvironment& environment = {});

// Hands the staged setup program to a monitor and blocks until the service's stop begins (handed
// off) or the monitor ends (not handed off, with the reason).
LaunchUpdateResult LaunchUpdateMonitor(const std::string& setupPath, IUpdateHandOffSite& site,
                                       const UpdateMonitorLaunchEnvironment& environment = {});

}  // namespace qvsky::service
