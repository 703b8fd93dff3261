// The status poll of a work-loop pass: at most one a minute unless the desktop asked for a sync. A
// poll reloads an edited configuration, asks the cloud for this computer's status (which also
// delivers the health report) and runs the update-check schedule, which may stage a new setup
// program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "service/cloud/enforcement_callbacks.h"
#include "service/common/settings/cloud_status_result.h"
#include "service/common/settings/runtime_config.h"

namespace qvsky::service {

using RuntimeConfigUpdateSource = std::function<RuntimeConfigUpdate()>;
using ClientCredentialProvider = std::function<std::string()>;
using StatusQuery = std::function<CloudStatusResult(const std::string& credential, const std::string& identity)>;
// No value: the check failed; an empty text: no newer version; otherwise the offered version.
using UpdateManifestCheck = std::function<std::optional<std::string>(const std::string& version)>;
// Whether the offered version's setup program was verified and placed at `target`.
using UpdateDownload = std::function<bool(const std::string& offered, const std::filesystem::path& target)>;
// Reads and clears the desktop's sync request.
using SyncRequestTaker = std::function<bool()>;
// The current time in whole Unix seconds.
using UnixSecondsClock = std::function<int64_t()>;

inline constexpr int64_t kStatusPollInterval = 60;
inline constexpr int64_t kFirstUpdateCheckSpread = 300;
inline constexpr int64_t kUpdateCheckInterval = 21600;
inline constexpr int64_t kUpdateRetryDelay = 300;

// The result of one status poll, from the values a poll starts with.
struct StatusStepResult {
    bool statusRan = false;
    RuntimeConfigUpdate configUpdate;
    bool statusQueried = false;
    bool statusAccepted = true;
    CloudStatusResult status;
    bool updateCheckFailed = false;
    bool updateStaged = false;
    std::filesystem::path stagedInstallerPath;
};

// What a poll reaches; each may be empty, which skips its part.
struct StatusPollSources {
    RuntimeConfigUpdateSource configReload;
    ClientCredentialProvider credential;
    StatusQuery query;
    UpdateManifestCheck updateCheck;
    UpdateDownload updateDownload;
};

// The 32-bit FNV-1a hash of `bytes`.
uint32_t Fnv1a32(const std::string& bytes);

class StatusUpdateScheduler {
public:
    // An empty `clock` reads the system clock. `firstCheckDelay`, when given, places the first
    // update check that many seconds after the first poll instead of the identity's own offset.
    StatusUpdateScheduler(StatusPollSources sources, std::string identity, std::string version,
                          std::filesystem::path installerPath, UnixSecondsClock clock, SyncRequestTaker syncRequest,
                          std::optional<int64_t> firstCheckDelay = std::nullopt);

    StatusStepResult RunStatus(const StopRequested& stopRequested);
    // The next check comes 300 s from now; returns its time.
    int64_t DeferUpdateCheck();

    int64_t NextUpdateCheckAt() const { return nextUpdateCheckAt_; }

private:
    void RunUpdateSchedule(int64_t now, const StopRequested& stopRequested, StatusStepResult& result);

    RuntimeConfigUpdateSource configReload_;
    ClientCredentialProvider credential_;
    StatusQuery query_;
    UpdateManifestCheck updateCheck_;
    UpdateDownload updateDownload_;
    std::string identity_;
    std::string version_;
    std::filesystem::path installerPath_;
    UnixSecondsClock clock_;
    SyncRequestTaker syncRequest_;
    std::optional<int64_t> firstCheckDelay_;
    int64_t lastStatusAt_ = 0;
    int64_t nextUpdateCheckAt_ = 0;
};

}  // namespace qvsky::service
