// The long-lived parts of the status sync step, held by the composition root; at the start of every
// run of the work loop they give the scheduler and the step of that run, and the cache loaded into
// the driver.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "service/cloud/status_client.h"
#include "service/cloud/status_sync_step.h"
#include "service/common/settings/config_manager.h"

namespace qvsky::service {

// Test and demo setting: seconds (0 to 300) from the first status poll to the first update check,
// in place of the offset the identity gives. Unset in the shipped service.
inline constexpr char kFirstUpdateCheckDelayVariable[] = "QVSKY_FIRST_UPDATE_CHECK_DELAY";

// The setting's value: a decimal number of at most three digits up to 300; anything else is unset.
std::optional<int64_t> ParseFirstUpdateCheckDelay(std::string_view text);
std::optional<int64_t> FirstUpdateCheckDelaySetting();

// The update manager's check and download; both empty while the service has no update manager.
struct UpdateCallbacks {
    UpdateManifestCheck check;
    UpdateDownload download;
};

// What a run of the work loop starts from.
struct WorkLoopPreparation {
    std::unique_ptr<StatusUpdateScheduler> scheduler;
    std::unique_ptr<StatusSyncStep> step;
    std::unique_ptr<IPersistentEnforcementPolicyCache> cache;
    int64_t lastTime = 0;
    int64_t lastRebuild = 0;
    bool populated = false;
    // The driver connection holds the cache: it was loaded into it (or the cache is empty).
    bool enforcementConnected = false;
};

// The long-lived components the status sync uses. Every pointer may be null and every callback
// empty: its part is then skipped.
struct StatusSyncParts {
    ConfigManager* config = nullptr;
    RuntimeConfigCoordinator* configCoordinator = nullptr;
    StatusClient* statusClient = nullptr;
    UpdateCallbacks update;
    PolicyCacheLoader* loader = nullptr;
    PolicyCacheCoordinator* ensureCoordinator = nullptr;
    StatusResultApplier* applier = nullptr;
    PolicySynchronizer* synchronizer = nullptr;
    SyncRequestTaker syncRequest;
    LogCallback log;
};

class StatusSync {
public:
    explicit StatusSync(StatusSyncParts parts) : parts_(std::move(parts)) {}

    // Builds the run's scheduler (on `clock`, the system clock when empty) and step, then, under the
    // run mutex, connects the driver and loads the cache into it.
    WorkLoopPreparation PrepareWorkLoop(const std::string& identity, const std::string& version,
                                        const std::filesystem::path& installerPath, std::mutex& runMutex,
                                        const EnforcementConnector& connector,
                                        const EnforcementClientProvider& clientProvider, UnixSecondsClock clock = {});

private:
    StatusSyncParts parts_;
};

}  // namespace qvsky::service
