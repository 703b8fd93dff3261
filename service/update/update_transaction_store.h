// The transaction record on disk, and the machine-wide lock that every transaction mode holds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "service/common/scoped_handles.h"
#include "service/update/update_transaction_record.h"

namespace qvsky::service {

// The transaction lock: a file in the installation's "updates" folder, which only SYSTEM and the
// Administrators (Linux: root) can create or hold, so that no standard user can take it first.
inline constexpr char kUpdateTransactionLockFileName[] = "transaction.lock";
inline constexpr uint32_t kUpdateTransactionLockTimeoutMs = 15000;

struct UpdateTransactionLock {
    ScopedHandle handle;  // held while open; closed when the mode ends
    bool held = false;
    uint32_t error = 0;  // 170 on a time-out, the system's error when the lock file could not be taken
};

// Takes the installation's transaction lock, waiting up to the time-out while another process holds
// it; a lock left by a holder that ended is taken at once.
UpdateTransactionLock AcquireUpdateTransactionLock(const std::string& installDirectory,
                                                   uint32_t timeoutMs = kUpdateTransactionLockTimeoutMs);

// What a mode that did not get the lock ends with: its error, or 31 when that is 0.
uint32_t LockFailureExitCode(const UpdateTransactionLock& lock);

bool ReadUpdateTransaction(const std::string& installDirectory, UpdateTransactionRecord& record);
bool WriteUpdateTransaction(const std::string& installDirectory, const UpdateTransactionRecord& record);

}  // namespace qvsky::service
