// The start of a work-loop run.
#include "service/cloud/status_sync.h"

#include <cstdlib>

namespace qvsky::service {

// Digits only, at most three, so a sign, a space or an overflow cannot get through. "045" gives
// 45, "-5" and "1000" give nullopt, and a value above kFirstUpdateCheckSpread is refused.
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

// An unset variable gives nullopt, and so does a set but malformed one.
std::optional<int64_t> FirstUpdateCheckDelaySetting() {
    const char* configured = std::getenv(kFirstUpdateCheckDelayVariable);
    return configured != nullptr ? ParseFirstUpdateCheckDelay(configured) : std::nullopt;
}

WorkLoopPreparation StatusSync::PrepareWorkLoop(const std::string& identity, const std::string& version,
                                                const std::filesystem::path& installerPath, std::mutex& runMutex,
                                                const EnforcementConnector& connector,
                                                const EnforcementClientProvider& clientProvider,
                                                UnixSecondsClock clock) {
    // A source stays empty when its part is null. The lambdas hold raw pointers, so those parts
    // must outlive the scheduler.
    StatusPollSources sources;
    if (parts_.configCoordinator != nullptr) {
        sources.configReload = [coordinator = parts_.configCoordinator] { return coordinator->ReloadIfChanged(); };
    }
    if (parts_.config != nullptr) sources.credential = [config = parts_.config] { return config->GetConfiguredText(); };
    if (parts_.statusClient != nullptr) {
        sources.query = [client = parts_.statusClient](const std::string& credential, const std::string& id) {
            return client->QueryStatus(credential, id);
        };
    }
    sources.updateCheck = parts_.update.check;
    sources.updateDownload = parts_.update.download;

    WorkLoopPreparation preparation;
    preparation.scheduler =
        std::make_unique<StatusUpdateScheduler>(std::move(sources), identity, version, installerPath, std::move(clock),
                                                parts_.syncRequest, FirstUpdateCheckDelaySetting());
    // The step holds the scheduler as a raw pointer. In WorkLoopPreparation the step is declared
    // after the scheduler, so it is destroyed first.
    preparation.step =
        std::make_unique<StatusSyncStep>(preparation.scheduler.get(), parts_.applier, parts_.configCoordinator,
                                         parts_.ensureCoordinator, parts_.synchronizer, parts_.log);

    // Held through the connect and the cache load until return.
    const std::lock_guard<std::mutex> lock(runMutex);
    std::shared_ptr<IEnforcementClient> client;
    // The client is fetched only after a successful connect; otherwise the loader is given null.
    if (connector && connector() && clientProvider) client = clientProvider();
    if (parts_.loader != nullptr) {
        PolicyCacheLoadResult loaded = parts_.loader->LoadAndPopulate(client.get(), "work loop start: cache to driver");
        preparation.cache = std::move(loaded.cache);
        preparation.lastTime = loaded.lastTime;
        preparation.lastRebuild = loaded.lastRebuild;
        preparation.populated = loaded.populated;
        // So that the first pass takes the connection as one that holds the cache, and neither clears
        // nor reloads it, leaving the driver empty for the time of a load while the status reads
        // "Protected". A load that failed leaves it to the first pass to load the cache again.
        const IPersistentEnforcementPolicyCache* cache = preparation.cache.get();
        const bool open = cache != nullptr && cache->IsOpen();
        // For example, a connected client with an open cache of 0 addresses and 0 domains counts
        // as connected even when `populated` is false.
        const bool empty = open && cache->IpCount() == 0 && cache->DomainCount() == 0;
        preparation.enforcementConnected = client != nullptr && open && (loaded.populated || empty);
    }
    return preparation;
}

}  // namespace qvsky::service
