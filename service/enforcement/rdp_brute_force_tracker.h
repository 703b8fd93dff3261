// Counts failed Remote Desktop logons per remote address in a sliding window and quarantines an
// address that reaches the threshold with an inbound block rule in the driver; removes expired and
// disallowed bans, retries what the driver could not take, and reports the running bans.
// No lock of its own: the logon monitor calls every operation under its mutex. A driver client may
// be empty (the driver is not open): the state is kept and the driver is tried again later.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "contract/records.h"
#include "driver/include/qvwarden_device.h"
#include "service/common/enforcement_client.h"
#include "service/common/service_log.h"
#include "service/common/settings/rdp_settings.h"
#include "service/enforcement/rdp_logon_failure.h"

namespace qvsky::service {

inline constexpr size_t kMaxQuarantineBans = 4096;
inline constexpr uint32_t kMaxTrackedAddressesLimit = 4096;

struct RdpQuarantineBan {
    uint64_t ruleId = 0;
    _IP_RULE rule{};
    int64_t expiresAt = 0;
    int64_t quarantinedAt = 0;
    int64_t lastFailureAt = 0;
    uint32_t observedFailureCount = 0;
    uint32_t failureThreshold = 0;
    bool applied = false;
};

struct QuarantineCounts {
    uint32_t trackedAddresses = 0;
    uint32_t activeBans = 0;
    uint32_t pendingBans = 0;

    friend bool operator==(const QuarantineCounts&, const QuarantineCounts&) = default;
};

class RdpBruteForceTracker {
public:
    using Client = std::shared_ptr<agent_contract::IEnforcementClient>;

    explicit RdpBruteForceTracker(LogCallback log);

    // False (nothing changed) for settings that are rejected.
    bool ApplySettings(const RdpBruteForceProtectionSettings& settings, const Client& client, int64_t now);
    // True only when this failure made a ban and the driver took its rule.
    bool RecordFailure(const RdpLogonFailure& failure, const Client& client, int64_t now);
    bool ExpireBans(const Client& client, int64_t now);
    bool RemoveDisallowedBans(const Client& client);
    bool SyncWithDriver(const Client& client, int64_t now);
    bool RemoveAllBans(const Client& client);
    // Newest ban first, bans of the same second by address text; at most `maxCount`.
    std::vector<agent_contract::ActiveQuarantineRecord> GetActiveQuarantines(int64_t now, uint32_t maxCount);
    QuarantineCounts GetCounts(int64_t now);

private:
    size_t TrimFailureWindow(const std::string& address, int64_t now);
    void PruneTrackedAddresses();
    void Forget(const std::string& address);
    void Log(const std::string& text) const;

    RdpBruteForceProtectionSettings settings_;
    std::set<std::string> allowlist_;
    std::map<std::string, std::deque<int64_t>> failureTimes_;
    std::map<std::string, int64_t> lastSeen_;
    std::map<std::string, RdpQuarantineBan> bans_;
    LogCallback log_;
};

}  // namespace qvsky::service
