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

// The driver operations that a refresher runs. Each one works on the driver client of the moment,
// so a client that goes away midway (protection switched off, a pause) turns the rest into no-ops.
class IEnforcementDriverOperations {
public:
    virtual ~IEnforcementDriverOperations() = default;

    // Clears both hash sets; the result is not checked.
    virtual void Clear() = 0;
    virtual EnforcementCountsSnapshot Counts() = 0;
    // Adds the whole cache without clearing first; whether the driver took all of it.
    virtual bool Load(const std::string& context) = 0;
    virtual void Verify(const std::string& context) = 0;
    // Clears, adds the whole cache and verifies the counts; whether the driver took all of it.
    virtual bool Reload(const std::string& context) = 0;
    // Sends the batch's additions.
    virtual void SendAdditions(const std::string& context) = 0;
};

// What a replacement or an hourly rebuild needs; the snapshot is the cache's, masked to closed and
// empty when the apply failed.
struct ResetRefreshContext {
    bool fullReplacement = false;
    bool reset = false;
    bool hourlyRebuildDue = false;
    EnforcementPolicyCacheSnapshot snapshot;
    EnforcementFlags& flags;
    const EnforcementLink& enforcement;
    IEnforcementDriverOperations& driver;
    const StopRequested& stopRequested;
};

struct IncrementalRefreshContext {
    EnforcementPolicyCacheSnapshot snapshot;
    const BinaryDataOperations& batch;
    EnforcementFlags& flags;
    uint32_t perSetLimit = EnforcementPerSetLimit;
    bool verbose = false;
    IEnforcementDriverOperations& driver;
    const StopRequested& stopRequested;
};

class ResetEnforcementRefresher {
public:
    explicit ResetEnforcementRefresher(LogCallback log = {}) : log_(std::move(log)) {}

    // Exit when it stopped because a stop was requested.
    WorkLoopIterationOutcome Refresh(const ResetRefreshContext& context);

private:
    void Log(const std::string& message) const;
    LogCallback log_;
};

class IncrementalEnforcementRefresher {
public:
    IncrementalEnforcementRefresher(LogCallback log = {}, VerboseLogCallback verbose = {})
        : log_(std::move(log)), verbose_(std::move(verbose)) {}

    // Exit when it stopped because a stop was requested.
    WorkLoopIterationOutcome Refresh(const IncrementalRefreshContext& context);

private:
    WorkLoopIterationOutcome RefreshUnguarded(const IncrementalRefreshContext& context);
    void Log(const std::string& message) const;

    LogCallback log_;
    VerboseLogCallback verbose_;
};

}  // namespace qvsky::service
