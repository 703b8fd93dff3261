// The start of a work-loop run.
#include "service/cloud/status_sync.h"

#include <cstdlib>

namespace qvsky::service {

std::optional<int64_t> ParseFirstUpdateCheckDelay(std::string_view text) {
    if (text.empty() || text.size() > 3) return std::nullopt;
    int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > kFirstUpdateCheckSpread) return std::nullopt;
    return value;
}

std::optional<int64_t> FirstUpdateCheckDelaySetting() {
    const char* configured = std::getenv(kFirstUpdateCheckDelayVariable);
    return configured != nullptr ? ParseFirstUpdateCheckDelay(configured) : std::nullopt;
}

WorkLoopPreparation StatusSync::PrepareWorkLoop(const std::string& identity, const std::string& version,
                                                const std::filesystem::path& installerPath, std::mutex& runMutex,
                                                const EnforcementConnector& connector,
                                                const EnforcementClientProvider& clientProvider,
                                                UnixSecondsClock clock) {
    StatusPollSources sources;
    if (configCoordinator_ != nullptr) {
        sources.configReload = [coordinator = configCoordinator_] { return coordinator->ReloadIfChanged(); };
    }
    if (config_ != nullptr) sources.credential = [config = config_] { return config->GetConfiguredText(); };
    if (statusClient_ != nullptr) {
        sources.query = [client = statusClient_](const std::string& credential, const std::string& id) {
            return client->QueryStatus(credential, id);
        };
    }
    sources.updateCheck = update_.check;
    sources.updateDownload = update_.download;

    WorkLoopPreparation preparation;
    preparation.scheduler =
        std::make_unique<StatusUpdateScheduler>(std::move(sources), identity, version, installerPath,
                                                std::move(clock), syncRequest_, FirstUpdateCheckDelaySetting());
    preparation.step = std::make_unique<StatusSyncStep>(preparation.scheduler.get(), applier_, configCoordinator_,
                                                        ensureCoordinator_, synchronizer_, log_);

    const std::lock_guard<std::mutex> lock(runMutex);
    std::shared_ptr<IEnforcementClient> client;
    if (connector && connector() && clientProvider) client = clientProvider();
    if (loader_ != nullptr) {
        PolicyCacheLoadResult loaded = loader_->LoadAndPopulate(client.get(), "work loop start: cache to driver");
        preparation.cache = std::move(loaded.cache);
        preparation.lastTime = loaded.lastTime;
        preparation.lastRebuild = loaded.lastRebuild;
        preparation.populated = loaded.populated;
    }
    return preparation;
}

}  // namespace qvsky::service
