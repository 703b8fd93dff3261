// The status poll and the update-check schedule.
#include "service/cloud/status_update_scheduler.h"

#include "platform/clock/clock.h"

namespace qvsky::service {

// 2166136261 and 16777619 are the standard FNV-1a 32-bit offset basis and prime. Unsigned
// multiplication wraps modulo 2^32.
uint32_t Fnv1a32(const std::string& bytes) {
    uint32_t hash = 2166136261u;
    for (const char c : bytes) {
        // The cast to uint8_t makes bytes above 127 hash by their unsigned value even where char
        // is signed.
        hash ^= static_cast<uint8_t>(c);
        hash *= 16777619u;
    }
    return hash;
}

// Only the clock gets a default; every other source may stay empty, and each use below checks it
// first.
StatusUpdateScheduler::StatusUpdateScheduler(StatusPollSources sources, std::string identity, std::string version,
                                             std::filesystem::path installerPath, UnixSecondsClock clock,
                                             SyncRequestTaker syncRequest, std::optional<int64_t> firstCheckDelay)
    : configReload_(std::move(sources.configReload)),
      credential_(std::move(sources.credential)),
      query_(std::move(sources.query)),
      updateCheck_(std::move(sources.updateCheck)),
      updateDownload_(std::move(sources.updateDownload)),
      identity_(std::move(identity)),
      version_(std::move(version)),
      installerPath_(std::move(installerPath)),
      clock_(clock ? std::move(clock) : UnixSecondsClock([] { return platform::SystemClock().UnixSeconds(); })),
      syncRequest_(std::move(syncRequest)),
      firstCheckDelay_(firstCheckDelay) {}

StatusStepResult StatusUpdateScheduler::RunStatus(const StopRequested& stopRequested) {
    StatusStepResult result;
    // Read once, so the poll gate, the update schedule and lastStatusAt_ all use the same second.
    const int64_t now = clock_();
    // The request is consumed whenever it is set; only without one does the time decide. The
    // difference is signed, so a clock that went back waits until it has passed the last poll.
    const bool requested = syncRequest_ && syncRequest_();
    if (!requested && now - lastStatusAt_ < kStatusPollInterval) return result;

    result.statusRan = true;
    if (configReload_) result.configUpdate = configReload_();
    // An empty credential, or no provider, skips the query but not the reload or the update
    // schedule.
    const std::string credential = credential_ ? credential_() : std::string();
    const bool stopping = stopRequested && stopRequested();
    if (!credential.empty() && !stopping) {
        result.statusQueried = true;
        // Without a query callable the result is a default CloudStatusResult, and its accepted
        // field decides statusAccepted.
        result.status = query_ ? query_(credential, identity_) : CloudStatusResult{};
        result.statusAccepted = result.status.accepted;
    }
    // Runs even when no query was made, so update checks do not depend on having a credential.
    RunUpdateSchedule(now, stopRequested, result);
    // Set only when a poll ran. A request therefore also restarts the 60-second wait.
    lastStatusAt_ = now;
    return result;
}

void StatusUpdateScheduler::RunUpdateSchedule(int64_t now, const StopRequested& stopRequested,
                                              StatusStepResult& result) {
    // Zero means no first check was placed yet. The offset is hash % 300 + 1, from 1 to 300, and a
    // delay of 0 makes the check due on this same poll.
    if (nextUpdateCheckAt_ == 0) {
        // Computers spread their first check over five minutes by their identity.
        const int64_t offset = firstCheckDelay_
                                   ? *firstCheckDelay_
                                   : static_cast<int64_t>(Fnv1a32(identity_) % kFirstUpdateCheckSpread) + 1;
        nextUpdateCheckAt_ = now + offset;
    }
    // On stop, or with no check callable, the placed time stays. With a delay of 0 and a stop, the
    // next check is left at now.
    if ((stopRequested && stopRequested()) || !updateCheck_ || now < nextUpdateCheckAt_) return;

    // The 6-hour interval is set before calling. An empty offer or a stop after the check keeps
    // it; failures below replace it with 300 s.
    nextUpdateCheckAt_ = now + kUpdateCheckInterval;
    const std::optional<std::string> offered = updateCheck_(version_);
    if (!offered) {
        result.updateCheckFailed = true;
        nextUpdateCheckAt_ = now + kUpdateRetryDelay;
        return;
    }
    // An empty answer means up to date. A stop arriving during the check skips the download and is
    // not treated as a failure.
    if (offered->empty() || (stopRequested && stopRequested())) return;
    if (updateDownload_ && updateDownload_(*offered, installerPath_)) {
        result.updateStaged = true;
        result.stagedInstallerPath = installerPath_;
        return;
    }
    // Reached when the downloader is missing or returns false; both retry in 300 s.
    result.updateCheckFailed = true;
    nextUpdateCheckAt_ = now + kUpdateRetryDelay;
}

int64_t StatusUpdateScheduler::DeferUpdateCheck() {
    nextUpdateCheckAt_ = clock_() + kUpdateRetryDelay;
    return nextUpdateCheckAt_;
}

}  // namespace qvsky::service
