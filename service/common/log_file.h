// Appending to the service log file: one line at a time, under a named mutex shared by every
// process of the program, rotating the file to its backup once it has grown past its limit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qvsky::service {

inline constexpr uint64_t kLogRotationBytes = 0x500000;
inline constexpr uint32_t kLogMutexWaitMs = 30'000;
inline constexpr std::string_view kLogMutexName = "Global\\QVSkyAPI.ServiceLog";
inline constexpr std::string_view kLogLineMarker = "]<QVSkyAPI> ";

// "[" + local time as day/month/year hour:minute:second + "]<QVSkyAPI> " + text + CR LF.
std::string FormatLogLine(int64_t unixSeconds, std::string_view text);

// Appends one line to LogFilePath() whatever the debug mode. False only when the mutex could be
// neither opened nor created; a line that could not be written otherwise is dropped silently.
bool AppendLogLine(std::string_view text);

}  // namespace qvsky::service
