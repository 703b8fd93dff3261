// The service's client of the filter driver: sends hash batches, clears, address rules and counter
// reads as overlapped control requests with time-outs, retries the driver's busy answers with a
// back-off, keeps one pending read of block events, and starts and stops the driver service (through
// DriverService).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/driver_device/driver_device.h"
#include "service/common/enforcement_client.h"
#include "service/common/service_log.h"
#include "service/enforcement/driver_service.h"

namespace qvsky::service {

inline constexpr const char* kDriverDevicePath = "\\\\.\\QVWarden";

class DriverInterface final : public agent_contract::IEnforcementClient {
public:
    explicit DriverInterface(LogCallback log, platform::IDriverDevices& devices = platform::SystemDriverDevices(),
                             platform::IServiceControl& services = platform::SystemServiceControl(),
                             platform::IClock& clock = platform::SystemClock());
    ~DriverInterface() override;
    DriverInterface(const DriverInterface&) = delete;
    DriverInterface& operator=(const DriverInterface&) = delete;

    bool Open();
    void Close();
    bool StartDriverService() { return service_.Start(); }
    bool StopDriverService() { return service_.Stop(); }
    bool DeviceControl(uint32_t code, const void* input, uint32_t inputSize, void* output, uint32_t outputSize,
                       uint32_t* bytesReturned, uint32_t timeoutMs, const char* operation);

    bool AddIpHashes(const std::vector<_HASH_ENTRY>& entries) override;
    bool AddDomainHashes(const std::vector<_HASH_ENTRY>& entries) override;
    bool AddIpHashArray(const _HASH_ENTRY* entries, uint32_t count) override;
    bool AddDomainHashArray(const _HASH_ENTRY* entries, uint32_t count) override;
    void ClearHashes() override;
    bool AddIpRules(const std::vector<_IP_RULE>& rules) override;
    bool RemoveIpRules(const std::vector<uint64_t>& ruleIds) override;
    bool ClearIpRules() override;
    bool GetIpRuleCounts(_IP_RULE_COUNTS& counts) override;
    uint32_t ReadBlockNotifications(std::vector<_BLOCK_NOTIFICATION>& notifications,
                                    bool* failedWithoutWaiting = nullptr) override;
    void CancelBlockNotificationRead() override;
    bool GetHashCounts(_HASH_COUNTS& counts) override;
    bool IsStopRequested() override;
    void RequestStop() override;
    void ResetStop() override;
    bool IsOpen() override;

private:
    // Which of the two bulk senders runs: they differ in the errors they retry and in the back-off.
    enum class SendForm { kVector, kArray };

    bool SendHashEntries(const _HASH_ENTRY* entries, size_t count, uint32_t code, const char* operation, SendForm form);
    // One request with its own record; the attempt's outcome is its Windows error (0 success).
    uint32_t Attempt(uint32_t code, const void* input, uint32_t inputSize, void* output, uint32_t outputSize,
                     uint32_t& bytesReturned, uint32_t timeoutMs);
    bool SendRuleRequest(uint32_t code, const std::vector<uint64_t>& ids, const std::vector<uint8_t>& request,
                         const char* operation);
    uint32_t RetryJitterMs();
    void Log(const std::string& text);

    std::unique_ptr<platform::IDriverDevice> device_;
    // Shared with a waiting read, so that a Close that gave up waiting for it cannot free it.
    std::shared_ptr<platform::IDeviceRequest> notification_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> reading_{false};
    std::recursive_mutex deviceMutex_;
    std::mutex stopMutex_;
    LogCallback log_;
    platform::IDriverDevices& devices_;
    platform::IClock& clock_;
    DriverService service_;
};

}  // namespace qvsky::service
