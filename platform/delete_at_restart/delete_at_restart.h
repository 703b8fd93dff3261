// Deleting a file at the next start of the system, for a file that cannot go now.
//
// Windows: MoveFileExW(path, no target, MOVEFILE_DELAY_UNTIL_REBOOT).
// Linux: a root-only list "delete_at_restart" in the state directory, one full path a line; the
// stand-in service manager empties it when it starts (its boot), before any service runs. The list
// is flushed to disk before the call returns, and refused when it is not root's or others may
// write it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvsky::platform {

// Returns 0 or the Windows error number.
uint32_t DeleteAtRestart(const std::string& path);

}  // namespace qvsky::platform
