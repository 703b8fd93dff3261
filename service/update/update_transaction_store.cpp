/*
 * Takes the installation's transaction lock by repeatedly trying to lock a file, and reads and
 * writes the record file. The lock loop waits only on a sharing violation, polling every 20 ms
 * until the time-out, and then reports kErrorBusy. Any other error is returned at once. Reading
 * and writing discard the parse and serialize texts and report only whether they succeeded.
 */
#include "service/update/update_transaction_store.h"

#include <chrono>
#include <thread>

#include "platform/file_tree/file_tree.h"
#include "platform/lock_file/lock_file.h"
#include "platform/win_error.h"
#include "service/update/transaction_files.h"
#include "service/update/update_paths.h"

namespace qvsky::service {
namespace {

// A released lock is noticed within this, without spinning a core through a 15 s wait.
constexpr auto kLockPollInterval = std::chrono::milliseconds(20);

}  // namespace

UpdateTransactionLock AcquireUpdateTransactionLock(const std::string& installDirectory, uint32_t timeoutMs) {
    UpdateTransactionLock lock;
    const std::string updates = UpdatesDirectory(installDirectory);
    // The update folders are root's alone on Linux.
    if (const uint32_t error = platform::CreateFolderWithParents(updates, platform::FolderAccess::OwnerOnly)) {
        lock.error = error;
        return lock;
    }
    const std::string path = JoinUpdatePath(updates, kUpdateTransactionLockFileName);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        platform::NativeHandle handle = nullptr;
        const uint32_t error = platform::TryLockFile(path, handle);
        if (error == 0) {
            // The handle is adopted only after a successful lock, so a failed try leaves nothing
            // to close.
            lock.handle.Reset(handle);
            lock.held = true;
            return lock;
        }
        // Only another holder's sharing violation is worth waiting for; any other error ends the
        // attempt.
        if (error != platform::kErrorSharingViolation) {
            lock.error = error;
            return lock;
        }
        // The time-out is checked after a failed try, so a time-out of 0 still makes exactly one
        // attempt.
        if (std::chrono::steady_clock::now() >= deadline) {
            lock.error = platform::kErrorBusy;
            return lock;
        }
        std::this_thread::sleep_for(kLockPollInterval);
    }
}

uint32_t LockFailureExitCode(const UpdateTransactionLock& lock) {
    // A failure that recorded no error still ends with a non-zero code.
    return lock.error != 0 ? lock.error : platform::kErrorGenFailure;
}

bool ReadUpdateTransaction(const std::string& installDirectory, UpdateTransactionRecord& record) {
    record = UpdateTransactionRecord{};
    std::string bytes;
    // The read is capped at kMaxUpdateTransactionBytes. On failure the record stays default,
    // because the reset above and the parse's own reset both leave it so.
    if (!ReadFileLimited(TransactionRecordPath(installDirectory), kMaxUpdateTransactionBytes, bytes)) return false;
    std::string ignored;
    return ParseUpdateTransaction(bytes, record, ignored);
}

bool WriteUpdateTransaction(const std::string& installDirectory, const UpdateTransactionRecord& record) {
    std::string json;
    std::string ignored;
    // Serialization validates the record first, so an invalid record is never written to disk.
    return SerializeUpdateTransaction(record, json, ignored) &&
           WriteFileAtomically(TransactionRecordPath(installDirectory), json);
}

}  // namespace qvsky::service
