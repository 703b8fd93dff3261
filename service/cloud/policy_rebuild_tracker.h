// The update and rebuild times of the policy cache and the hourly full rebuild of the driver.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "service/cloud/policy_cache_access.h"
#include "service/common/service_log.h"

namespace qvsky::service {

inline constexpr int64_t kHourlyRebuildSeconds = 3600;

struct HourlyRebuildCheck {
    bool due = false;
    int64_t since = 0;  // the since value of the next data request
};

class PolicyRebuildTracker {
public:
    explicit PolicyRebuildTracker(LogCallback log = {}) : log_(std::move(log)) {}

    // A failed batch clears lastTime, so the next request asks for everything; a success stamps it
    // with now and starts or advances the rebuild clock.
    void UpdateBookkeeping(bool failed, bool hourlyRebuildDue, int64_t now, int64_t* lastTime, int64_t* lastRebuild);

    // Due 3600 s after the last rebuild, at once when the clock went back, and for a non-empty cache
    // that was never rebuilt.
    static HourlyRebuildCheck IsHourlyRebuildDue(const EnforcementPolicyCacheSnapshot& snapshot, int64_t lastTime,
                                                 int64_t lastRebuild, int64_t now);

    // Clears, closes and releases the cache, deletes its file and logs `text`.
    void DropCache(const std::function<void()>& close, const std::function<void()>& deleteFile,
                   const std::string& text);

private:
    void Log(const std::string& message) const;
    LogCallback log_;
};

}  // namespace qvsky::service
