// The driver client. The device lock is recursive because Close cancels the notification read while
// holding it; bulk sends and the clear hold it through their retry sleeps, the notification read
// only while it issues and completes its request.
#include "service/enforcement/driver_interface.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace qvsky::service {
namespace {

using namespace std::chrono_literals;
namespace p = platform;

// Ten busy retries allow at most eleven attempts. Close waits for the reader for 100 polls of 50
// ms, about 5 s, and then up to 5000 ms for the read to end.
constexpr uint32_t kRequestTimeoutMs = 10'000;
constexpr uint32_t kMaxBusyRetries = 10;
constexpr uint32_t kFirstRetryDelayMs = 100;
constexpr uint32_t kRetryDelayCapMs = 5000;
// Sized for a full batch, so one buffer is reused for every batch of a send.
constexpr uint32_t kBatchBufferBytes =
    QVWARDEN_HASH_BATCH_HEADER_SIZE + QVWARDEN_MAX_BATCH_ENTRIES * sizeof(_HASH_ENTRY);
// The read waits in one-second slices, so it notices a stop within about a second even if the
// event is never signalled.
constexpr auto kReadWaitSlice = 1000ms;
constexpr int kCloseReaderPolls = 100;
constexpr auto kClosePoll = 50ms;
constexpr auto kCloseCompletionLimit = 5000ms;

// One control request in flight with its own event. Leaving a scope with the request still running
// cancels it and waits for its end, so the driver never writes into a buffer that is gone.
class OverlappedIoRequest {
public:
    explicit OverlappedIoRequest(std::unique_ptr<p::IDeviceRequest> request) : request_(std::move(request)) {}
    ~OverlappedIoRequest() { Drain(); }
    OverlappedIoRequest(const OverlappedIoRequest&) = delete;
    OverlappedIoRequest& operator=(const OverlappedIoRequest&) = delete;

    p::IDeviceRequest* Get() const { return request_.get(); }
    void MarkPending() { pending_ = true; }
    void MarkCompleted() { completed_ = true; }
    // Cancels the request and then waits for it only when it was started asynchronously and has
    // not finished. Marking it completed afterwards makes a second call do nothing.
    void Drain() {
        if (request_ && pending_ && !completed_) {
            request_->Cancel();
            uint32_t ignored = 0;
            request_->Result(true, ignored);
        }
        completed_ = true;
    }

private:
    std::unique_ptr<p::IDeviceRequest> request_;
    bool pending_ = false;
    bool completed_ = false;
};

// Writes value least significant byte first at offset, so 0x01020304 becomes 04 03 02 01; out must
// already hold offset + 4 bytes.
void PutU32(std::vector<uint8_t>& out, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

DriverInterface::DriverInterface(LogCallback log, p::IDriverDevices& devices, p::IServiceControl& services,
                                 p::IClock& clock)
    : log_(std::move(log)),
      devices_(devices),
      clock_(clock),
      service_([this](const std::string& line) { Log(line); }, services, clock) {}

// Log checks log_ before calling it, so clearing it drops any Log call made after this point.
DriverInterface::~DriverInterface() {
    Close();
    log_ = nullptr;
}

void DriverInterface::Log(const std::string& text) {
    if (log_) log_("DriverInterface: " + text);
}

bool DriverInterface::IsStopRequested() { return stopRequested_.load(); }

// Holds stopMutex_ so that Open or Close cannot reset notification_ while it is being signalled; a
// repeated call returns early and logs only once.
void DriverInterface::RequestStop() {
    const std::lock_guard lock(stopMutex_);
    if (stopRequested_.load()) return;
    Log("stop requested");
    stopRequested_.exchange(true);
    // Wakes a read waiting on the event.
    if (notification_) notification_->Signal();
}

// Resetting the event clears the signal left by RequestStop, so the next wait does not wake at
// once.
void DriverInterface::ResetStop() {
    const std::lock_guard lock(stopMutex_);
    Log("stop reset");
    stopRequested_.exchange(false);
    if (notification_) notification_->Reset();
}

bool DriverInterface::IsOpen() {
    const std::lock_guard lock(deviceMutex_);
    return device_ != nullptr;
}

// When the device is already open this returns true without clearing the stop flag. A fresh open
// clears both flags and creates the notification request under stopMutex_, because RequestStop and
// ResetStop read it under that lock. A failed device open drops the request again, so neither is
// kept without the other.
bool DriverInterface::Open() {
    const std::lock_guard lock(deviceMutex_);
    if (device_) return true;
    Log("opening the device");
    stopRequested_.exchange(false);
    reading_.exchange(false);
    uint32_t error = 0;
    {
        const std::lock_guard stopLock(stopMutex_);
        notification_ = devices_.NewRequest(error);
    }
    if (!notification_) {
        Log("cannot create the notification event: error " + std::to_string(error));
        return false;
    }
    device_ = devices_.Open(kDriverDevicePath, error);
    Log("open of the device: error " + std::to_string(error) + ", handle " +
        std::to_string(device_ ? device_->HandleValue() : 0));
    if (!device_) {
        const std::lock_guard stopLock(stopMutex_);
        notification_.reset();
        return false;
    }
    Log("device open");
    return true;
}

// The caller must hold deviceMutex_ with device_ open. Returns 0 or an error code; a request that
// times out or stays incomplete is cancelled and awaited when request leaves scope, before the
// caller's buffers can go away.
uint32_t DriverInterface::Attempt(uint32_t code, const void* input, uint32_t inputSize, void* output,
                                  uint32_t outputSize, uint32_t& bytesReturned, uint32_t timeoutMs) {
    bytesReturned = 0;
    uint32_t error = 0;
    OverlappedIoRequest request(devices_.NewRequest(error));
    // Falls back to an invalid-handle code, so a failed creation that reported no error is never
    // taken for success.
    if (!request.Get()) return error != 0 ? error : p::kErrorInvalidHandle;
    error = device_->Control(*request.Get(), code, input, inputSize, output, outputSize, bytesReturned);
    if (error == 0) {
        request.MarkCompleted();
        return 0;
    }
    if (error != p::kErrorIoPending) return error;
    request.MarkPending();
    const uint32_t wait = request.Get()->Wait(std::chrono::milliseconds(timeoutMs));
    if (wait == p::kWaitTimeout) return p::kWaitTimeout;
    if (wait != 0) return wait;
    error = request.Get()->Result(false, bytesReturned);
    // An incomplete result leaves the request unmarked, so Drain cancels it on return.
    if (error != p::kErrorIoIncomplete) request.MarkCompleted();
    return error;
}

bool DriverInterface::DeviceControl(uint32_t code, const void* input, uint32_t inputSize, void* output,
                                    uint32_t outputSize, uint32_t* bytesReturned, uint32_t timeoutMs,
                                    const char* operation) {
    const std::lock_guard lock(deviceMutex_);
    if (!device_) {
        Log(std::string(operation) + ": the device is not open");
        return false;
    }
    if (stopRequested_.load()) {
        Log(std::string(operation) + ": a stop was requested");
        return false;
    }
    uint32_t local = 0;
    // A null bytesReturned is bound to a local, so Attempt always has somewhere to write.
    uint32_t& bytes = bytesReturned != nullptr ? *bytesReturned : local;
    const uint32_t error = Attempt(code, input, inputSize, output, outputSize, bytes, timeoutMs);
    if (error != 0) {
        Log(std::string(operation) + " failed: error " + std::to_string(error));
        return false;
    }
    return true;
}

// Seeds a fresh generator on each call and returns 0 to 99 ms, which is added to the vector-form
// and clear retry delays.
uint32_t DriverInterface::RetryJitterMs() {
    std::mt19937 generator{std::random_device{}()};
    return std::uniform_int_distribution<uint32_t>(0, 99)(generator);
}

// Holds deviceMutex_ for the whole send, retry sleeps included. A stop seen at any check returns
// false at once and skips the remaining batches. A batch that fails for another reason is logged
// and makes the result false, but the later batches are still sent.
bool DriverInterface::SendHashEntries(const _HASH_ENTRY* entries, size_t count, uint32_t code, const char* operation,
                                      SendForm form) {
    const std::lock_guard lock(deviceMutex_);
    const std::string label(operation);
    if (!device_) {
        Log(label + ": the device is not open");
        return false;
    }
    // An empty send counts as success even though nothing reaches the driver.
    if (entries == nullptr || count == 0) {
        Log(label + ": nothing to send");
        return true;
    }
    // Ceiling division: with a limit of L pairs per batch, L + 1 pairs give two batches, and the
    // second holds one pair.
    const size_t batches = (count + QVWARDEN_MAX_BATCH_ENTRIES - 1) / QVWARDEN_MAX_BATCH_ENTRIES;
    Log(label + ": " + std::to_string(count) + " pairs in " + std::to_string(batches) + " batches");
    std::vector<uint8_t> buffer(kBatchBufferBytes);
    bool allSent = true;
    for (size_t j = 0; j < batches; ++j) {
        if (stopRequested_.load()) {
            Log(label + ": stop requested before batch " + std::to_string(j + 1));
            return false;
        }
        const size_t first = j * QVWARDEN_MAX_BATCH_ENTRIES;
        const auto n = static_cast<uint32_t>(std::min(count, first + QVWARDEN_MAX_BATCH_ENTRIES) - first);
        // Each batch is a little-endian count header followed by n raw entries. Only the first
        // size bytes are sent, so bytes left in the buffer by a larger earlier batch never go out.
        PutU32(buffer, 0, n);
        std::memcpy(buffer.data() + QVWARDEN_HASH_BATCH_HEADER_SIZE, entries + first, n * sizeof(_HASH_ENTRY));
        const uint32_t size = QVWARDEN_HASH_BATCH_HEADER_SIZE + n * static_cast<uint32_t>(sizeof(_HASH_ENTRY));

        bool sent = false;
        uint32_t delay = kFirstRetryDelayMs;
        uint32_t retries = 0;
        uint32_t attempts = 0;
        for (uint32_t attempt = 0;; ++attempt) {
            if (stopRequested_.load()) {
                Log(label + ": stop requested during batch " + std::to_string(j + 1));
                return false;
            }
            uint32_t bytes = 0;
            const uint32_t error = Attempt(code, buffer.data(), size, nullptr, 0, bytes, kRequestTimeoutMs);
            ++attempts;
            if (error == 0) {
                sent = true;
                break;
            }
            // The vector form retries only on busy; the array form also retries on not-ready and
            // pipe-busy.
            const bool busy = form == SendForm::kVector
                                  ? error == p::kErrorBusy
                                  : error == p::kErrorNotReady || error == p::kErrorBusy || error == p::kErrorPipeBusy;
            if (!busy) {
                Log(label + (error == p::kWaitTimeout ? ": time-out" : ": error " + std::to_string(error)) +
                    " on batch " + std::to_string(j + 1));
                break;
            }
            // The array form counts its retry first; both allow ten retries (eleven attempts).
            const bool exhausted = form == SendForm::kVector ? attempt >= kMaxBusyRetries : ++retries > kMaxBusyRetries;
            if (exhausted) {
                Log(label + ": " + std::to_string(kMaxBusyRetries) + " retries used up for batch " +
                    std::to_string(j + 1));
                break;
            }
            Log(label + ": busy, retry " + std::to_string(attempt + 1) + " in " + std::to_string(delay) +
                " ms, batch " + std::to_string(j + 1));
            if (stopRequested_.load()) {
                Log(label + ": stop requested before a retry of batch " + std::to_string(j + 1));
                return false;
            }
            clock_.SleepFor(std::chrono::milliseconds(delay));
            // Vector-form delays run 100 ms, then 200–299 ms, roughly doubling with jitter up to
            // 5000 ms. Array-form delays run 100, 200, 400, 800, 1600, 3200 and then 5000 ms.
            delay = form == SendForm::kVector ? std::min(2 * delay + RetryJitterMs(), kRetryDelayCapMs)
                                              : std::min(2 * delay, kRetryDelayCapMs);
        }
        // Only the array form logs each batch's outcome.
        if (form == SendForm::kArray) {
            Log(sent ? label + ": sent batch " + std::to_string(j + 1) + " of " + std::to_string(batches) + " (" +
                           std::to_string(n) + " pairs)"
                     : label + ": batch " + std::to_string(j + 1) + " failed after " + std::to_string(attempts) +
                           " attempts");
        }
        if (!sent) allSent = false;
        if (stopRequested_.load()) return false;
    }
    return allSent;
}

bool DriverInterface::AddIpHashes(const std::vector<_HASH_ENTRY>& entries) {
    return SendHashEntries(entries.data(), entries.size(), IOCTL_ADD_IP_HASHES, "AddIpHashes", SendForm::kVector);
}

bool DriverInterface::AddDomainHashes(const std::vector<_HASH_ENTRY>& entries) {
    return SendHashEntries(entries.data(), entries.size(), IOCTL_ADD_DOMAIN_HASHES, "AddDomainHashes",
                           SendForm::kVector);
}

bool DriverInterface::AddIpHashArray(const _HASH_ENTRY* entries, uint32_t count) {
    return SendHashEntries(entries, count, IOCTL_ADD_IP_HASHES, "AddIpHashArray", SendForm::kArray);
}

bool DriverInterface::AddDomainHashArray(const _HASH_ENTRY* entries, uint32_t count) {
    return SendHashEntries(entries, count, IOCTL_ADD_DOMAIN_HASHES, "AddDomainHashArray", SendForm::kArray);
}

// Follows the same busy-retry rule as the vector form of SendHashEntries, up to eleven attempts,
// but every outcome is only logged, never returned.
void DriverInterface::ClearHashes() {
    const std::lock_guard lock(deviceMutex_);
    if (!device_) {
        Log("ClearHashes: the device is not open");
        return;
    }
    if (stopRequested_.load()) {
        Log("ClearHashes: a stop was requested (handle " + std::to_string(device_->HandleValue()) + ")");
        return;
    }
    uint32_t delay = kFirstRetryDelayMs;
    for (uint32_t attempt = 0;; ++attempt) {
        if (stopRequested_.load()) {
            Log("ClearHashes: stop requested");
            return;
        }
        uint32_t bytes = 0;
        const uint32_t error = Attempt(IOCTL_CLEAR_HASHES, nullptr, 0, nullptr, 0, bytes, kRequestTimeoutMs);
        if (error == 0) return;
        if (error != p::kErrorBusy) {
            Log("ClearHashes failed: error " + std::to_string(error));
            return;
        }
        if (attempt >= kMaxBusyRetries) {
            Log("ClearHashes: " + std::to_string(kMaxBusyRetries) + " retries used up");
            return;
        }
        Log("ClearHashes: busy, retry " + std::to_string(attempt + 1) + " in " + std::to_string(delay) + " ms");
        if (stopRequested_.load()) {
            Log("ClearHashes: stop requested before a retry");
            return;
        }
        clock_.SleepFor(std::chrono::milliseconds(delay));
        delay = std::min(2 * delay + RetryJitterMs(), kRetryDelayCapMs);
    }
}

// Rejects a zero id or a repeated id before anything is sent. The duplicate check sorts a copy, so
// the caller's order and the request bytes are untouched. Success also needs the driver to return
// no output bytes.
bool DriverInterface::SendRuleRequest(uint32_t code, const std::vector<uint64_t>& ids,
                                      const std::vector<uint8_t>& request, const char* operation) {
    for (const uint64_t id : ids) {
        if (id == 0) {
            Log(std::string(operation) + ": a rule id is 0");
            return false;
        }
    }
    std::vector<uint64_t> sorted(ids);
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
        Log(std::string(operation) + ": a rule id is repeated");
        return false;
    }
    uint32_t bytes = 0;
    return DeviceControl(code, request.data(), static_cast<uint32_t>(request.size()), nullptr, 0, &bytes,
                         kRequestTimeoutMs, operation) &&
           bytes == 0;
}

bool DriverInterface::AddIpRules(const std::vector<_IP_RULE>& rules) {
    if (rules.empty()) return true;
    if (rules.size() > QVWARDEN_MAX_RULES_PER_REQUEST) {
        Log("AddIpRules: " + std::to_string(rules.size()) + " rules are too many for one request");
        return false;
    }
    std::vector<uint64_t> ids;
    for (const _IP_RULE& rule : rules) ids.push_back(rule.Id);
    // Request layout: the version at offset 0, the rule count at offset 4, then the rules copied
    // as raw structs from the header size on.
    std::vector<uint8_t> request(QVWARDEN_RULE_REQUEST_HEADER_SIZE + rules.size() * sizeof(_IP_RULE));
    PutU32(request, 0, IP_RULE_REQUEST_VERSION);
    PutU32(request, 4, static_cast<uint32_t>(rules.size()));
    std::memcpy(request.data() + QVWARDEN_RULE_REQUEST_HEADER_SIZE, rules.data(), rules.size() * sizeof(_IP_RULE));
    return SendRuleRequest(IOCTL_ADD_IP_RULES, ids, request, "AddIpRules");
}

bool DriverInterface::RemoveIpRules(const std::vector<uint64_t>& ruleIds) {
    if (ruleIds.empty()) return true;
    if (ruleIds.size() > QVWARDEN_MAX_RULES_PER_REQUEST) {
        Log("RemoveIpRules: " + std::to_string(ruleIds.size()) + " ids are too many for one request");
        return false;
    }
    std::vector<uint8_t> request(QVWARDEN_RULE_REQUEST_HEADER_SIZE + ruleIds.size() * sizeof(uint64_t));
    PutU32(request, 0, IP_RULE_REQUEST_VERSION);
    PutU32(request, 4, static_cast<uint32_t>(ruleIds.size()));
    // Each id is written little-endian in eight bytes, so id i starts at header size + 8 × i.
    for (size_t i = 0; i < ruleIds.size(); ++i) {
        for (int b = 0; b < 8; ++b) {
            request[QVWARDEN_RULE_REQUEST_HEADER_SIZE + 8 * i + b] = static_cast<uint8_t>(ruleIds[i] >> (8 * b));
        }
    }
    return SendRuleRequest(IOCTL_REMOVE_IP_RULES, ruleIds, request, "RemoveIpRules");
}

bool DriverInterface::ClearIpRules() {
    uint32_t bytes = 0;
    return DeviceControl(IOCTL_CLEAR_IP_RULES, nullptr, 0, nullptr, 0, &bytes, kRequestTimeoutMs, "ClearIpRules") &&
           bytes == 0;
}

// counts is zeroed first so that a failure leaves zeros, and success needs exactly sizeof(counts)
// bytes back; GetHashCounts follows the same rule.
bool DriverInterface::GetIpRuleCounts(_IP_RULE_COUNTS& counts) {
    counts = {};
    uint32_t bytes = 0;
    return DeviceControl(IOCTL_GET_IP_RULE_COUNTS, nullptr, 0, &counts, sizeof(counts), &bytes, kRequestTimeoutMs,
                         "GetIpRuleCounts") &&
           bytes == sizeof(counts);
}

bool DriverInterface::GetHashCounts(_HASH_COUNTS& counts) {
    counts = {};
    uint32_t bytes = 0;
    return DeviceControl(IOCTL_GET_HASH_COUNTS, nullptr, 0, &counts, sizeof(counts), &bytes, kRequestTimeoutMs,
                         "GetHashCounts") &&
           bytes == sizeof(counts);
}

// Returns the number of whole records read into notifications, or 0 on any failure or stop. When
// failedWithoutWaiting is given, it is set true only if 0 is returned with no wait having taken
// place, or when the wait itself failed; an empty vector also sets it.
uint32_t DriverInterface::ReadBlockNotifications(std::vector<_BLOCK_NOTIFICATION>& notifications,
                                                 bool* failedWithoutWaiting) {
    bool atOnce = true;
    const auto report = [&atOnce, failedWithoutWaiting](uint32_t count) {
        if (failedWithoutWaiting) *failedWithoutWaiting = count == 0 && atOnce;
        return count;
    };
    if (notifications.empty()) return report(0);
    // A byte count that is not a multiple of the record size yields 0 rather than a partial
    // record.
    const auto checkedCount = [this](uint32_t bytes) -> uint32_t {
        if (bytes % sizeof(_BLOCK_NOTIFICATION) != 0) {
            Log("ReadBlockNotifications: " + std::to_string(bytes) + " bytes are not whole records");
            return 0;
        }
        return bytes / static_cast<uint32_t>(sizeof(_BLOCK_NOTIFICATION));
    };
    // Caps the requested size so the byte count fits in 32 bits; a larger vector is only partly
    // filled.
    const auto outputSize = static_cast<uint32_t>(
        std::min<size_t>(notifications.size(), UINT32_MAX / sizeof(_BLOCK_NOTIFICATION)) * sizeof(_BLOCK_NOTIFICATION));

    std::unique_lock lock(deviceMutex_);
    if (!device_ || !notification_ || stopRequested_.load()) return report(0);
    // Clears any earlier signal before the request uses the event; reading_ tells Close that a
    // read is in progress.
    notification_->Reset();
    reading_.exchange(true);
    uint32_t bytes = 0;
    uint32_t error = device_->Control(*notification_, IOCTL_READ_BLOCK_NOTIFICATIONS, nullptr, 0, notifications.data(),
                                      outputSize, bytes);
    if (error == 0) {
        reading_.exchange(false);
        return report(checkedCount(bytes));
    }
    if (error != p::kErrorIoPending) {
        reading_.exchange(false);
        // These three errors end the read without a log line.
        if (error != p::kErrorFileNotFound && error != p::kErrorNoMoreItems && error != p::kErrorOperationAborted) {
            Log("ReadBlockNotifications failed: error " + std::to_string(error));
        }
        return report(0);
    }

    // The wait runs without the device lock, so that Close and the other requests can go on.
    const std::shared_ptr<p::IDeviceRequest> request = notification_;
    lock.unlock();
    atOnce = false;
    bool signalled = false;
    if (!stopRequested_.load()) {
        for (;;) {
            const uint32_t wait = request->Wait(kReadWaitSlice);
            if (wait == 0) {
                signalled = true;
                break;
            }
            if (wait != p::kWaitTimeout) {
                Log("ReadBlockNotifications: the wait failed: error " + std::to_string(wait));
                atOnce = true;  // a failing wait fails again at once
                break;
            }
            if (stopRequested_.load()) break;
        }
    }
    lock.lock();
    reading_.exchange(false);
    if (!device_) return report(0);
    // On a stop, or a wait that did not complete, the request is cancelled and its end awaited
    // before returning, so the driver cannot fill notifications after the caller gets it back.
    if (stopRequested_.load() || !signalled) {
        request->Cancel();
        request->Result(true, bytes);
        return report(0);
    }
    error = request->Result(false, bytes);
    if (error == 0) return report(checkedCount(bytes));
    if (error != p::kErrorOperationAborted) Log("ReadBlockNotifications failed: error " + std::to_string(error));
    return report(0);
}

// Takes deviceMutex_ even when the caller already holds it, as Close does. A not-found result
// means no read was outstanding and is not logged.
void DriverInterface::CancelBlockNotificationRead() {
    Log("cancelling the block-notification read");
    const std::lock_guard lock(deviceMutex_);
    if (!device_ || !notification_) return;
    const uint32_t error = notification_->Cancel();
    if (error == p::kErrorNotFound) return;
    Log(error == 0 ? "block-notification read cancelled"
                   : "cancel of the block-notification read failed: error " + std::to_string(error));
}

// Sets the stop and signals the event first. It then waits, before taking deviceMutex_, up to 100
// polls of 50 ms for reading_ to clear, since a waiting reader must retake that lock to finish.
// Under the lock it cancels the read, signals again, and polls the read's result for up to 5000 ms
// before closing the handle. notification_ is dropped last, under stopMutex_.
void DriverInterface::Close() {
    Log("closing");
    RequestStop();
    for (int i = 0; i < kCloseReaderPolls && reading_.load(); ++i) clock_.SleepFor(kClosePoll);
    const std::lock_guard lock(deviceMutex_);
    if (reading_.load()) Log("a block-notification read is still running");
    if (device_) {
        CancelBlockNotificationRead();
        if (notification_) {
            notification_->Signal();
            const auto start = clock_.Monotonic();
            for (;;) {
                uint32_t bytes = 0;
                const uint32_t error = notification_->Result(false, bytes);
                if (error == p::kErrorIoIncomplete) {
                    if (clock_.Monotonic() - start >= kCloseCompletionLimit) {
                        Log("time-out waiting for the block-notification read to end");
                        break;
                    }
                    clock_.SleepFor(kClosePoll);
                    continue;
                }
                if (error == p::kErrorOperationAborted) {
                    Log("the block-notification read ended cancelled");
                } else if (error == 0) {
                    Log("the block-notification read completed");
                } else if (error != p::kErrorInvalidHandle) {
                    Log("the block-notification read ended: error " + std::to_string(error));
                }
                break;
            }
        }
        Log("closing the device (handle " + std::to_string(device_->HandleValue()) + ")");
        device_.reset();
    }
    const std::lock_guard stopLock(stopMutex_);
    notification_.reset();
}

}  // namespace qvsky::service
