// The transaction record on disk, and the machine-wide lock that every transaction mode holds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "service/common/scoped_handles.h"
#include "service/update/update_transaction_record.h"

namespace qvsky::service {

inline constexpr char kUpdateTransactionMutexName[] = "Global\\Brindlecove.QVSkyrampart.UpdateTransaction.v1";
inline constexpr uint32_t kUpdateTransactionLockTimeoutMs = 15000;

struct UpdateTransactionLock {
    std::unique_ptr<NamedMutexGuard> guard;  // releases and closes the mutex when the mode ends
    bool held = false;
    uint32_t error = 0;  // 170 on a time-out, the system's error when creating or waiting failed
};

// Creates or opens the transaction mutex and waits for it; an abandoned mutex counts as held.
UpdateTransactionLock AcquireUpdateTransactionLock(uint32_t timeoutMs = kUpdateTransactionLockTimeoutMs);

// What a mode that did not get the lock ends with: its error, or 31 when that is 0.
uint32_t LockFailureExitCode(const UpdateTransactionLock& lock);

bool ReadUpdateTransaction(const std::string& installDirectory, UpdateTransactionRecord& record);
bool WriteUpdateTransaction(const std::string& installDirectory, const UpdateTransactionRecord& record);

}  // namespace qvsky::service
