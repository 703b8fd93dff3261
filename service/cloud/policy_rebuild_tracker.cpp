// Bookkeeping of the cache's two times.
#include "service/cloud/policy_rebuild_tracker.h"

namespace qvsky::service {

// Logging is a no-op when no callback was given.
void PolicyRebuildTracker::Log(const std::string& message) const {
    if (log_) log_(message);
}

// Example: a success at now=5000 with lastRebuild 0 and no rebuild due sets lastTime and
// lastRebuild to 5000; a failure sets lastTime to 0 and never moves lastRebuild.
void PolicyRebuildTracker::UpdateBookkeeping(bool failed, bool hourlyRebuildDue, int64_t now, int64_t* lastTime,
                                             int64_t* lastRebuild) {
    if (failed) {
        *lastTime = 0;
        Log("PolicyRebuildTracker: Policy update failed - the next request asks for the full list");
    } else {
        *lastTime = now;
    }
    if (hourlyRebuildDue) {
        if (!failed) {
            *lastRebuild = *lastTime;
            Log("PolicyRebuildTracker: Hourly rebuild done at " + std::to_string(*lastRebuild));
        }
        return;
    }
    if (*lastRebuild == 0 && *lastTime > 0 && !failed) {
        *lastRebuild = *lastTime;
        Log("PolicyRebuildTracker: Rebuild clock started at " + std::to_string(*lastRebuild));
    }
}

HourlyRebuildCheck PolicyRebuildTracker::IsHourlyRebuildDue(const EnforcementPolicyCacheSnapshot& snapshot,
                                                            int64_t lastTime, int64_t lastRebuild, int64_t now) {
    const bool holdsEntries = snapshot.open && (snapshot.ipCount > 0 || snapshot.domainCount > 0);
    HourlyRebuildCheck check;
    if (lastRebuild > 0) {
        // Example: lastRebuild 1000 makes it due at now 4600 (3600 elapsed) and also at now 900,
        // where the clock went back.
        check.due = now < lastRebuild || now - lastRebuild >= kHourlyRebuildSeconds;
    } else {
        check.due = holdsEntries;
    }
    // A cache that is closed or empty asks for the full list with since 0, whatever lastTime says.
    check.since = (lastTime == 0 || !holdsEntries) ? 0 : lastTime;
    return check;
}

void PolicyRebuildTracker::DropCache(const std::function<void()>& close, const std::function<void()>& deleteFile,
                                     const std::string& text) {
    // Each step runs only when given, closing before deleting the file.
    if (close) close();
    if (deleteFile) deleteFile();
    Log(text);
}

}  // namespace qvsky::service
