// The two driver refreshers that follow a cache apply: replacements and the hourly rebuild reload
// the driver; an additions-only batch sends the added pairs.
#pragma once

#include <cstdint>

#include "service/cloud/binary_data_operations.h"
#include "service/cloud/enforcement_callbacks.h"
#include "service/cloud/policy_cache_coordinator.h"
#include "service/common/service_log.h"

namespace qvsky::service {

inline constexpr const char* kResetLoadContext = "After reset - full policy cache";
inline constexpr const char* kIncrementalContext = "Incremental update";
inline constexpr const char* kRemovalRebuildContext = "policy removal rebuild";

class ResetEnforcementRefresher {
public:
    explicit ResetEnforcementRefresher(LogCallback log = {}) : log_(std::move(log)) {}

    // Returns 1 when it stopped because a stop was requested, else 0.
    int Refresh(bool fullReplacement, bool reset, bool hourlyRebuildDue, const EnforcementPolicyCacheSnapshot& snapshot,
                bool* connectedThisStep, bool* enforcementConnected, bool* enforcementPopulated,
                const EnforcementConnector& connector, const EnforcementConnectedCheck& connectedCheck,
                const std::function<void()>& clear, const DriverCountsCallback& counts,
                const DriverContextCallback& load, const DriverContextCallback& verify,
                const DriverContextCallback& reload, const StopRequested& stopRequested);

private:
    void Log(const std::string& message) const;
    LogCallback log_;
};

class IncrementalEnforcementRefresher {
public:
    IncrementalEnforcementRefresher(LogCallback log = {}, VerboseLogCallback verbose = {})
        : log_(std::move(log)), verbose_(std::move(verbose)) {}

    // Returns 1 when it stopped because a stop was requested, else 0.
    int Refresh(const EnforcementPolicyCacheSnapshot& snapshot, const BinaryDataOperations& batch,
                bool* enforcementPopulated, uint32_t perSetLimit, bool verbose, const DriverCountsCallback& counts,
                const DriverContextCallback& reload, const DriverContextCallback& sendAdditions,
                const StopRequested& stopRequested);

private:
    int RefreshUnguarded(const EnforcementPolicyCacheSnapshot& snapshot, const BinaryDataOperations& batch,
                         bool* enforcementPopulated, uint32_t perSetLimit, bool verbose,
                         const DriverCountsCallback& counts, const DriverContextCallback& reload,
                         const DriverContextCallback& sendAdditions, const StopRequested& stopRequested);
    void Log(const std::string& message) const;

    LogCallback log_;
    VerboseLogCallback verbose_;
};

}  // namespace qvsky::service
