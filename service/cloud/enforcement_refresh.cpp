// Driver refresh after a cache apply. The driver cannot remove single pairs, so anything but pure
// additions means clear and reload from the cache.
#include "service/cloud/enforcement_refresh.h"

#include <exception>

namespace qvsky::service {
namespace {

// Labels handed to the driver operations; they reach the log, where the tests look for them, for
// example the per-set limit one.
constexpr const char* kResetVerifyContext = "Reset verifying";
constexpr const char* kHourlyContext = "Hourly rebuild - whole policy set";
constexpr const char* kEmptyDriverContext = "Driver found empty";
constexpr const char* kOtherEntriesContext = "Driver holds other entries - reload";
constexpr const char* kLimitContext = "Per-set limit reached - full reload from cache";

// An empty callback counts as no stop requested, so a context built without one never ends a pass
// early.
bool Stopping(const StopRequested& stopRequested) { return stopRequested && stopRequested(); }

// Adds in 64 bits and clamps at the largest uint32_t, so the per-set limit check cannot be fooled
// by a wrap: 0xFFFFFFF0 plus 32 gives 0xFFFFFFFF, not 16.
uint32_t SaturatingAdd(uint32_t a, size_t b) {
    const uint64_t sum = static_cast<uint64_t>(a) + b;
    return sum > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(sum);
}

}  // namespace

// Drops the message when no callback was given.
void ResetEnforcementRefresher::Log(const std::string& message) const {
    if (log_) log_(message);
}

// Three steps in order: a full replacement clears a connected driver; a reset then connects and
// loads the whole cache; only without a reset may the hourly rebuild reload it. Each driver step
// checks for a stop just before it and answers Exit, leaving the flags as they were.
WorkLoopIterationOutcome ResetEnforcementRefresher::Refresh(const ResetRefreshContext& context) {
    const EnforcementLink& enforcement = context.enforcement;
    EnforcementFlags& flags = context.flags;
    // Asked again at each use, since a clear or connect in between may change the answer; a
    // missing check counts as not connected.
    const auto connected = [&] { return enforcement.connectedCheck && enforcement.connectedCheck(); };
    // A driver that is not connected gets no clear, and the load below still adds without
    // clearing.
    if (context.fullReplacement && connected()) {
        Log("ResetEnforcementRefresher: Clearing the driver before the replacement");
        if (Stopping(context.stopRequested)) return WorkLoopIterationOutcome::Exit;
        context.driver.Clear();
        // These counts only feed the log: an invalid snapshot logs nothing, and items left after
        // the clear are warned about while the load still follows.
        const EnforcementCountsSnapshot after = context.driver.Counts();
        if (after.valid) {
            if (after.ipCount == 0 && after.domainCount == 0) {
                Log("ResetEnforcementRefresher: Driver cleared");
            } else {
                Log("ResetEnforcementRefresher: Warning: the driver still holds " + std::to_string(after.ipCount) +
                    " IP and " + std::to_string(after.domainCount) + " domain items after the clear");
            }
        }
    }
    if (context.reset) {
        // The status step of this pass already connected the driver, so nothing more is done here;
        // this return also skips the hourly rebuild below.
        if (flags.connectedThisStep) return WorkLoopIterationOutcome::Continue;
        // A missing connector counts as a failed connect; the flags are then left as they were.
        if (enforcement.connector && enforcement.connector()) {
            flags.connectedThisStep = true;
            Log("ResetEnforcementRefresher: Driver connected - loading the replaced cache");
            // A closed snapshot means the apply failed: the connection is recorded with no load,
            // and enforcementPopulated is left as it was.
            if (context.snapshot.open) {
                if (Stopping(context.stopRequested)) return WorkLoopIterationOutcome::Exit;
                // Load adds on top of what the driver holds, so it relies on the clear above; the
                // Verify result is unused, and only the load's own success decides the flags.
                const bool loaded = context.driver.Load(kResetLoadContext);
                context.driver.Verify(kResetVerifyContext);
                if (!loaded) Log("ResetEnforcementRefresher: Loading the replaced cache failed");
                flags.RecordCacheLoad(loaded);
                return WorkLoopIterationOutcome::Continue;
            }
            flags.enforcementConnected = true;
            return WorkLoopIterationOutcome::Continue;
        }
        Log("ResetEnforcementRefresher: The driver could not be refreshed after the replacement");
        return WorkLoopIterationOutcome::Continue;
    }
    // Reached only without a reset. Reload clears by itself, so no clear precedes it; with a
    // closed snapshot nothing happens and the flags stay.
    if (context.hourlyRebuildDue && connected()) {
        Log("ResetEnforcementRefresher: Hourly rebuild of the driver");
        if (context.snapshot.open) {
            if (Stopping(context.stopRequested)) return WorkLoopIterationOutcome::Exit;
            const bool loaded = context.driver.Reload(kHourlyContext);
            if (!loaded) Log("ResetEnforcementRefresher: The hourly rebuild failed");
            flags.RecordCacheLoad(loaded);
        }
    }
    return WorkLoopIterationOutcome::Continue;
}

void IncrementalEnforcementRefresher::Log(const std::string& message) const {
    if (log_) log_(message);
}

// Any std::exception from the driver work is logged and the pass goes on, with the flags as far as
// the refresh had set them.
WorkLoopIterationOutcome IncrementalEnforcementRefresher::Refresh(const IncrementalRefreshContext& context) {
    try {
        return RefreshUnguarded(context);
    } catch (const std::exception& error) {
        Log(std::string("IncrementalEnforcementRefresher: Failed - ") + error.what());
        return WorkLoopIterationOutcome::Continue;
    }
}

// Order of checks: an empty driver with a non-empty cache is reloaded whole; counts equal to the
// cache's mark it populated; other counts on an unpopulated driver reload it; otherwise the
// additions are sent, unless they would pass the per-set limit, which reloads instead.
WorkLoopIterationOutcome IncrementalEnforcementRefresher::RefreshUnguarded(const IncrementalRefreshContext& context) {
    const EnforcementPolicyCacheSnapshot& snapshot = context.snapshot;
    const BinaryDataOperations& batch = context.batch;
    IEnforcementDriverOperations& driverOps = context.driver;
    constexpr auto kContinue = WorkLoopIterationOutcome::Continue;
    if (!snapshot.open) return kContinue;
    EnforcementFlags& flags = context.flags;
    // Read before the count match below may set the flag, so the reload decision uses the state
    // the pass began with.
    const bool populated = flags.enforcementPopulated;
    // The snapshot is taken after the apply, so these counts already include the batch.
    const bool cacheHoldsEntries = snapshot.ipCount > 0 || snapshot.domainCount > 0;

    if (!populated && cacheHoldsEntries) {
        const EnforcementCountsSnapshot driver = driverOps.Counts();
        // An invalid count snapshot is not taken as empty; the pass falls through to the checks
        // below.
        if (driver.valid && driver.ipCount == 0 && driver.domainCount == 0) {
            Log("IncrementalEnforcementRefresher: The driver is empty - loading the whole cache");
            if (Stopping(context.stopRequested)) return WorkLoopIterationOutcome::Exit;
            flags.RecordCacheLoad(driverOps.Reload(kEmptyDriverContext));
            // The cache already holds this batch, so the reload carried the additions too: sending
            // them again would count every added pair twice in the driver.
            return kContinue;
        }
    }
    const EnforcementCountsSnapshot driver = driverOps.Counts();
    // Equal counts alone count as holding the cache; contents are not compared, and the additions
    // below are still sent.
    if (driver.valid && driver.ipCount == snapshot.ipCount && driver.domainCount == snapshot.domainCount) {
        Log("IncrementalEnforcementRefresher: The driver holds the cache");
        flags.enforcementPopulated = true;
    } else if (!populated && cacheHoldsEntries) {
        Log("IncrementalEnforcementRefresher: The driver holds other entries - reloading it");
        if (Stopping(context.stopRequested)) return WorkLoopIterationOutcome::Exit;
        flags.RecordCacheLoad(driverOps.Reload(kOtherEntriesContext));
        return kContinue;
    }

    // With nothing to add the driver is left as it is.
    if (batch.ipAdd.empty() && batch.domainAdd.empty()) return kContinue;

    const EnforcementCountsSnapshot before = driverOps.Counts();
    // With invalid counts the limit cannot be checked and the additions are sent anyway. Example:
    // 5,449,990 held plus 20 added gives 5,450,010, above the 5,450,000 limit, so the whole cache
    // is reloaded instead.
    if (before.valid) {
        const uint32_t ipTotal = SaturatingAdd(before.ipCount, batch.ipAdd.size());
        const uint32_t domainTotal = SaturatingAdd(before.domainCount, batch.domainAdd.size());
        if (ipTotal > context.perSetLimit || domainTotal > context.perSetLimit) {
            Log("IncrementalEnforcementRefresher: The additions would pass the per-set limit - driver holds " +
                std::to_string(before.ipCount) + " IP and " + std::to_string(before.domainCount) + " domain items");
            if (Stopping(context.stopRequested)) return WorkLoopIterationOutcome::Exit;
            flags.RecordCacheLoad(driverOps.Reload(kLimitContext));
            return kContinue;
        }
    }

    driverOps.SendAdditions(kIncrementalContext);

    const EnforcementCountsSnapshot after = driverOps.Counts();
    // Without valid counts after the send, neither the verbose line nor the warning is produced.
    if (!after.valid) return kContinue;
    // A driver that shrank reports a gain of 0 rather than a wrapped unsigned difference.
    const uint32_t ipGain = after.ipCount >= before.ipCount ? after.ipCount - before.ipCount : 0;
    const uint32_t domainGain = after.domainCount >= before.domainCount ? after.domainCount - before.domainCount : 0;
    // Needs both the context's flag and a verbose callback.
    if (context.verbose && verbose_) {
        verbose_("IncrementalEnforcementRefresher: Driver gained " + std::to_string(ipGain) + " IP items for " +
                 std::to_string(batch.ipAdd.size()) + " sent, " + std::to_string(domainGain) + " domain items for " +
                 std::to_string(batch.domainAdd.size()) + " sent; driver holds " + std::to_string(after.ipCount) +
                 " IP and " + std::to_string(after.domainCount) + " domain items");
    }
    const uint32_t cacheTotal = snapshot.ipCount + snapshot.domainCount;
    const uint32_t driverTotal = after.ipCount + after.domainCount;
    // Compared in double so 1.5 times the cache is exact: with 1000 in the cache, 1500 in the
    // driver stays quiet and 1501 warns.
    if (static_cast<double>(driverTotal) > 1.5 * static_cast<double>(cacheTotal)) {
        Log("IncrementalEnforcementRefresher: Warning: the driver holds " + std::to_string(driverTotal) +
            " items for " + std::to_string(cacheTotal) + " in the cache");
    }
    return kContinue;
}

}  // namespace qvsky::service
