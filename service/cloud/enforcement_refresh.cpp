// Driver refresh after a cache apply. The driver cannot remove single pairs, so anything but pure
// additions means clear and reload from the cache.
#include "service/cloud/enforcement_refresh.h"

#include <exception>

namespace qvsky::service {
namespace {

constexpr const char* kResetVerifyContext = "Reset verifying";
constexpr const char* kHourlyContext = "Hourly rebuild - whole policy set";
constexpr const char* kEmptyDriverContext = "Driver found empty";
constexpr const char* kOtherEntriesContext = "Driver holds other entries - reload";
constexpr const char* kLimitContext = "Per-set limit reached - full reload from cache";

bool Stopping(const StopRequested& stopRequested) { return stopRequested && stopRequested(); }

EnforcementCountsSnapshot Read(const DriverCountsCallback& counts) {
    return counts ? counts() : EnforcementCountsSnapshot{};
}

uint32_t SaturatingAdd(uint32_t a, size_t b) {
    const uint64_t sum = static_cast<uint64_t>(a) + b;
    return sum > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(sum);
}

}  // namespace

void ResetEnforcementRefresher::Log(const std::string& message) const {
    if (log_) log_(message);
}

int ResetEnforcementRefresher::Refresh(bool fullReplacement, bool reset, bool hourlyRebuildDue,
                                       const EnforcementPolicyCacheSnapshot& snapshot, bool* connectedThisStep,
                                       bool* enforcementConnected, bool* enforcementPopulated,
                                       const EnforcementConnector& connector,
                                       const EnforcementConnectedCheck& connectedCheck,
                                       const std::function<void()>& clear, const DriverCountsCallback& counts,
                                       const DriverContextCallback& load, const DriverContextCallback& verify,
                                       const DriverContextCallback& reload, const StopRequested& stopRequested) {
    if (fullReplacement && clear && connectedCheck && connectedCheck()) {
        Log("ResetEnforcementRefresher: Clearing the driver before the replacement");
        if (Stopping(stopRequested)) return 1;
        clear();
        const EnforcementCountsSnapshot after = Read(counts);
        if (after.valid) {
            if (after.ipCount == 0 && after.domainCount == 0) {
                Log("ResetEnforcementRefresher: Driver cleared");
            } else {
                Log("ResetEnforcementRefresher: Warning: the driver still holds " + std::to_string(after.ipCount) +
                    " IP and " + std::to_string(after.domainCount) + " domain items after the clear");
            }
        }
    }
    if (reset) {
        if (connectedThisStep != nullptr && *connectedThisStep) return 0;
        if (connector && connector()) {
            if (connectedThisStep != nullptr) *connectedThisStep = true;
            Log("ResetEnforcementRefresher: Driver connected - loading the replaced cache");
            if (snapshot.open && load) {
                if (Stopping(stopRequested)) return 1;
                load(kResetLoadContext);
                if (verify) verify(kResetVerifyContext);
                if (enforcementPopulated != nullptr) *enforcementPopulated = true;
            }
            if (enforcementConnected != nullptr) *enforcementConnected = true;
            return 0;
        }
        Log("ResetEnforcementRefresher: The driver could not be refreshed after the replacement");
        return 0;
    }
    if (hourlyRebuildDue && connectedCheck && connectedCheck()) {
        Log("ResetEnforcementRefresher: Hourly rebuild of the driver");
        if (snapshot.open && reload) {
            if (Stopping(stopRequested)) return 1;
            reload(kHourlyContext);
        }
    }
    return 0;
}

void IncrementalEnforcementRefresher::Log(const std::string& message) const {
    if (log_) log_(message);
}

int IncrementalEnforcementRefresher::Refresh(const EnforcementPolicyCacheSnapshot& snapshot,
                                             const BinaryDataOperations& batch, bool* enforcementPopulated,
                                             uint32_t perSetLimit, bool verbose, const DriverCountsCallback& counts,
                                             const DriverContextCallback& reload,
                                             const DriverContextCallback& sendAdditions,
                                             const StopRequested& stopRequested) {
    try {
        return RefreshUnguarded(snapshot, batch, enforcementPopulated, perSetLimit, verbose, counts, reload,
                                sendAdditions, stopRequested);
    } catch (const std::exception& error) {
        Log(std::string("IncrementalEnforcementRefresher: Failed - ") + error.what());
        return 0;
    }
}

int IncrementalEnforcementRefresher::RefreshUnguarded(const EnforcementPolicyCacheSnapshot& snapshot,
                                                      const BinaryDataOperations& batch, bool* enforcementPopulated,
                                                      uint32_t perSetLimit, bool verbose,
                                                      const DriverCountsCallback& counts,
                                                      const DriverContextCallback& reload,
                                                      const DriverContextCallback& sendAdditions,
                                                      const StopRequested& stopRequested) {
    if (!snapshot.open) return 0;
    bool populated = enforcementPopulated != nullptr && *enforcementPopulated;
    auto markPopulated = [&] {
        populated = true;
        if (enforcementPopulated != nullptr) *enforcementPopulated = true;
    };
    const bool cacheHoldsEntries = snapshot.ipCount > 0 || snapshot.domainCount > 0;

    if (!populated && cacheHoldsEntries) {
        const EnforcementCountsSnapshot driver = Read(counts);
        if (driver.valid && driver.ipCount == 0 && driver.domainCount == 0) {
            Log("IncrementalEnforcementRefresher: The driver is empty - loading the whole cache");
            if (Stopping(stopRequested)) return 1;
            if (reload) reload(kEmptyDriverContext);
            markPopulated();
            // The cache already holds this batch, so the reload carried the additions too: sending
            // them again would count every added pair twice in the driver.
            return 0;
        }
    }
    const EnforcementCountsSnapshot driver = Read(counts);
    if (driver.valid && driver.ipCount == snapshot.ipCount && driver.domainCount == snapshot.domainCount) {
        Log("IncrementalEnforcementRefresher: The driver holds the cache");
        markPopulated();
    } else if (!populated && cacheHoldsEntries) {
        Log("IncrementalEnforcementRefresher: The driver holds other entries - reloading it");
        if (Stopping(stopRequested)) return 1;
        if (reload) reload(kOtherEntriesContext);
        markPopulated();
        return 0;
    }

    if (batch.ipAdd.empty() && batch.domainAdd.empty()) return 0;

    const EnforcementCountsSnapshot before = Read(counts);
    if (before.valid) {
        const uint32_t ipTotal = SaturatingAdd(before.ipCount, batch.ipAdd.size());
        const uint32_t domainTotal = SaturatingAdd(before.domainCount, batch.domainAdd.size());
        if (ipTotal > perSetLimit || domainTotal > perSetLimit) {
            Log("IncrementalEnforcementRefresher: The additions would pass the per-set limit - driver holds " +
                std::to_string(before.ipCount) + " IP and " + std::to_string(before.domainCount) + " domain items");
            if (Stopping(stopRequested)) return 1;
            if (reload) reload(kLimitContext);
            markPopulated();
            return 0;
        }
    }

    if (sendAdditions) sendAdditions(kIncrementalContext);

    const EnforcementCountsSnapshot after = Read(counts);
    if (!after.valid) return 0;
    const uint32_t ipGain = after.ipCount >= before.ipCount ? after.ipCount - before.ipCount : 0;
    const uint32_t domainGain = after.domainCount >= before.domainCount ? after.domainCount - before.domainCount : 0;
    if (verbose && verbose_) {
        verbose_("IncrementalEnforcementRefresher: Driver gained " + std::to_string(ipGain) + " IP items for " +
                 std::to_string(batch.ipAdd.size()) + " sent, " + std::to_string(domainGain) + " domain items for " +
                 std::to_string(batch.domainAdd.size()) + " sent; driver holds " + std::to_string(after.ipCount) +
                 " IP and " + std::to_string(after.domainCount) + " domain items");
    }
    const uint32_t cacheTotal = snapshot.ipCount + snapshot.domainCount;
    const uint32_t driverTotal = after.ipCount + after.domainCount;
    if (static_cast<double>(driverTotal) > 1.5 * static_cast<double>(cacheTotal)) {
        Log("IncrementalEnforcementRefresher: Warning: the driver holds " + std::to_string(driverTotal) +
            " items for " + std::to_string(cacheTotal) + " in the cache");
    }
    return 0;
}

}  // namespace qvsky::service
