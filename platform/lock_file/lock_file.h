// An exclusive lock held by keeping a file open, that only the machine's administrators can create or
// take: the update transaction's lock, which a standard user must neither squat nor hold.
//
// Contract (both backends): a taker either holds the lock until it closes the handle, or is told at
// once that another handle holds it; the system closes the handle of a holder that ends, so a lock
// left by an ended holder is simply the next taker's. A lock file that another user made is refused,
// never taken.
// Windows: CreateFileW (read and write, no sharing, open always) of a file created with a protected
// DACL for LocalSystem and the Administrators group only ("D:P(A;;FA;;;SY)(A;;FA;;;BA)"); a sharing
// violation says that another handle holds it.
// Linux: the file opened without following a link (created 0600) and flock(LOCK_EX | LOCK_NB); the
// file must be root's with no access for others, in a folder that only root may change.
#pragma once

#include <cstdint>
#include <string>

#include "platform/handles/handles.h"

namespace qvsky::platform {

// 0 with the held lock's handle (closed by CloseNativeHandle), 32 (ERROR_SHARING_VIOLATION) while
// another handle holds it, 5 for a file or folder that others may reach, or another error.
uint32_t TryLockFile(const std::string& path, NativeHandle& lock);

}  // namespace qvsky::platform
