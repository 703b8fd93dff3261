// Linux backend only: the Windows error number that the same failure gives on Windows, so that
// callers above the platform layer handle failures alike on both backends.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win_error.h"

namespace qvsky::platform {

// `path` names what the failure is about: Windows tells a missing file (2) from a missing folder on
// the way to it (3). Empty for failures that are not about a name (a missing name then reads as 2).
uint32_t WindowsErrorFromErrno(int error, const std::string& path = {});

}  // namespace qvsky::platform
