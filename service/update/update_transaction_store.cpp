#include "service/update/update_transaction_store.h"

#include "platform/named_mutex/named_mutex.h"
#include "platform/win_error.h"
#include "service/update/transaction_files.h"
#include "service/update/update_paths.h"

namespace qvsky::service {

UpdateTransactionLock AcquireUpdateTransactionLock(uint32_t timeoutMs) {
    UpdateTransactionLock lock;
    platform::NativeHandle mutex = platform::CreateNamedMutex(kUpdateTransactionMutexName);
    if (!platform::IsUsableHandle(mutex)) {
        lock.error = platform::LastNamedMutexError();
        lock.guard = std::make_unique<NamedMutexGuard>();
        return lock;
    }
    switch (platform::WaitForNamedMutex(mutex, timeoutMs)) {
        case platform::MutexWaitResult::Acquired:
        case platform::MutexWaitResult::Abandoned:
            lock.held = true;
            break;
        case platform::MutexWaitResult::Timeout:
            lock.error = platform::kErrorBusy;
            break;
        case platform::MutexWaitResult::Failed:
            lock.error = platform::LastNamedMutexError();
            break;
    }
    lock.guard = std::make_unique<NamedMutexGuard>(mutex, lock.held);
    return lock;
}

uint32_t LockFailureExitCode(const UpdateTransactionLock& lock) {
    return lock.error != 0 ? lock.error : platform::kErrorGenFailure;
}

bool ReadUpdateTransaction(const std::string& installDirectory, UpdateTransactionRecord& record) {
    record = UpdateTransactionRecord{};
    std::string bytes;
    if (!ReadFileLimited(TransactionRecordPath(installDirectory), kMaxUpdateTransactionBytes, bytes)) return false;
    std::string ignored;
    return ParseUpdateTransaction(bytes, record, ignored);
}

bool WriteUpdateTransaction(const std::string& installDirectory, const UpdateTransactionRecord& record) {
    std::string json;
    std::string ignored;
    return SerializeUpdateTransaction(record, json, ignored) &&
           WriteFileAtomically(TransactionRecordPath(installDirectory), json);
}

}  // namespace qvsky::service
