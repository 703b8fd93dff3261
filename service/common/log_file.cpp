/*
 * Turns text into time-stamped lines and appends them to the log file, guarded by a named mutex
 * that every process of the program opens or creates. AppendLogLine rotates and then writes while
 * it holds the mutex, so one process's size check and write never interleave with another
 * process's. A line is dropped, but still reported as appended, when there is no log path or the
 * wait times out.
 */
#include "service/common/log_file.h"

#include <cstdio>

#include "platform/clock/clock.h"
#include "platform/file/file.h"
#include "platform/local_time/local_time.h"
#include "service/common/module_paths.h"
#include "service/common/scoped_handles.h"

namespace qvsky::service {
namespace {

// Moves an oversized log over its backup. One replacing move, so that a failed move leaves the
// previous backup in place instead of deleting it first and losing it.
void RotateIfOversized() {
    const std::optional<uint64_t> size = platform::QueryFileSize(LogFilePath());
    // The check is strictly greater, so a file exactly at the limit is kept. A file whose size
    // cannot be read has no size here and is never rotated.
    if (size && *size > kLogRotationBytes) platform::MoveFileReplacing(LogFilePath(), LogBackupFilePath());
}

}  // namespace

std::string FormatLogLine(int64_t unixSeconds, std::string_view text) {
    // A time that cannot be converted gives a zeroed CivilTime, and the line is still written.
    const platform::CivilTime local = platform::LocalTimeFromUnix(unixSeconds).value_or(platform::CivilTime{});
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "[%02d/%02d/%04d %02d:%02d:%02d", local.day, local.month, local.year, local.hour,
                  local.minute, local.second);
    std::string line(stamp);
    line.append(kLogLineMarker).append(text).append("\r\n");
    return line;
}

bool AppendLogLine(std::string_view text) {
    // An empty path means there is nowhere to write, which counts as success.
    if (LogFilePath().empty()) return true;
    platform::NativeHandle mutex = platform::OpenNamedMutex(kLogMutexName);
    if (mutex == nullptr) mutex = platform::CreateNamedMutex(kLogMutexName);
    if (mutex == nullptr) return false;

    const platform::MutexWaitResult wait = platform::WaitForNamedMutex(mutex, kLogMutexWaitMs);
    // An abandoned mutex is still owned by this thread after the previous holder died, so the line
    // is written as usual.
    const bool acquired = wait == platform::MutexWaitResult::Acquired || wait == platform::MutexWaitResult::Abandoned;
    const NamedMutexGuard guard(mutex, acquired);
    // On a timeout the line is dropped, yet the call still reports success.
    if (!acquired) return true;

    RotateIfOversized();
    platform::AppendToFile(LogFilePath(), FormatLogLine(platform::SystemClock().UnixSeconds(), text));
    return true;
}

}  // namespace qvsky::service
