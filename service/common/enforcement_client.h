// The service's one door to the filter driver. The policy code loads and clears the blocklist
// through it, the protection switch clears the driver, the block-notification worker reads events
// and the brute-force tracker manages address rules. The driver client implements it; tests use the
// recording fake in testing/.
#pragma once

#include <cstdint>
#include <vector>

#include "driver/include/qvwarden_device.h"

namespace qvsky::agent_contract {

class IEnforcementClient {
public:
    virtual ~IEnforcementClient() = default;

    // Pairs are sent in control requests of at most QVWARDEN_MAX_BATCH_ENTRIES; an empty list is true.
    virtual bool AddIpHashes(const std::vector<_HASH_ENTRY>& entries) = 0;
    virtual bool AddDomainHashes(const std::vector<_HASH_ENTRY>& entries) = 0;
    virtual bool AddIpHashArray(const _HASH_ENTRY* entries, uint32_t count) = 0;
    virtual bool AddDomainHashArray(const _HASH_ENTRY* entries, uint32_t count) = 0;
    // Clears both hash sets; callers never read a result.
    virtual void ClearHashes() = 0;

    virtual bool AddIpRules(const std::vector<_IP_RULE>& rules) = 0;
    virtual bool RemoveIpRules(const std::vector<uint64_t>& ruleIds) = 0;
    virtual bool ClearIpRules() = 0;
    virtual bool GetIpRuleCounts(_IP_RULE_COUNTS& counts) = 0;

    // Fills up to notifications.size() records; returns how many were read. `failedWithoutWaiting`,
    // when given, is set when the read ended at once without records (no open device, a refused
    // request), so that a caller in a loop can pause instead of failing again at once.
    virtual uint32_t ReadBlockNotifications(std::vector<_BLOCK_NOTIFICATION>& notifications,
                                            bool* failedWithoutWaiting = nullptr) = 0;
    virtual void CancelBlockNotificationRead() = 0;

    virtual bool GetHashCounts(_HASH_COUNTS& counts) = 0;

    virtual bool IsStopRequested() = 0;
    virtual void RequestStop() = 0;
    virtual void ResetStop() = 0;
    virtual bool IsOpen() = 0;
};

}  // namespace qvsky::agent_contract
