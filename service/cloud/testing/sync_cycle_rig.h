// One policy sync cycle wired as the service wires it (request, fetcher, synchronizer, applier, cache
// coordinator, refreshers, flush) over a cache the owner opens, against a cloud host, with a driver
// client the owner chooses. Shared by the sync tests and the sync_once dev tool.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/cloud/data_processor.h"
#include "service/cloud/persistent_policy_cache.h"
#include "service/cloud/policy_data_request.h"
#include "service/cloud/policy_update_applier.h"

namespace qvsky::service::testing {

inline constexpr char kTestCredential[] = "test-credential";
inline constexpr char kTestIdentity[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline constexpr char kTestVersion[] = "4.0.6.0";

class SyncCycleRig {
public:
    // `backend` and `cache` stay the owner's: the cycle works on whatever cache the owner opened.
    SyncCycleRig(WindowsPersistentPolicyCache& backend, std::unique_ptr<IPersistentEnforcementPolicyCache>& cache,
                 std::vector<std::string>& log)
        : rigBackend_(backend), rigCache_(cache), rigLog_(log) {}

    // Points the request at `cloudHost` and takes the owner's cache as the cycle's cache.
    void Wire(const std::u16string& cloudHost) {
        host = cloudHost;
        api = std::make_unique<PolicyDataApiClient>(sink, sink, host, [](const std::string& version) {
            return "&name=TESTHOST&version=" + version + "&os=Test+OS";
        });
        access = MakePolicyCacheAccess(&rigBackend_, rigCache_);
    }

    // Runs one cycle; the last report lands in `state` and `text`.
    int Sync() {
        connectedThisStep = false;
        PolicyApplyContext context;
        context.perSetLimit = EnforcementPerSetLimit;
        context.connectedThisStep = &connectedThisStep;
        context.enforcementConnected = &enforcementConnected;
        context.enforcementPopulated = &enforcementPopulated;
        context.enabler = [] {};
        context.connector = [this] { return driver != nullptr; };
        context.connectedCheck = [this] { return driver != nullptr; };
        context.clientProvider = [this] { return driver; };
        reports = 0;
        return synchronizer.RunSyncCycle(kTestIdentity, kTestVersion, access, runMutex, lastTime, lastRebuild, context,
                                         [this](agent_contract::SyncState s, const std::string& t) {
                                             state = s;
                                             text = t;
                                             ++reports;
                                         },
                                         [this] { return stop.load(); });
    }

private:
    WindowsPersistentPolicyCache& rigBackend_;
    std::unique_ptr<IPersistentEnforcementPolicyCache>& rigCache_;
    std::vector<std::string>& rigLog_;

public:
    std::u16string host;
    LogCallback sink = [this](const std::string& line) { rigLog_.push_back(line); };
    PolicyCacheAccess access;
    DataProcessor processor{sink};
    std::unique_ptr<PolicyDataApiClient> api;
    std::string credential = kTestCredential;
    PolicyFetcher fetcher{[this] { return "  " + credential + "\n"; },
                          [this](const std::string& c, const std::string& i, const std::string& v, int64_t s, bool d) {
                              return api->FetchPolicyData(c, i, v, s, d);
                          },
                          [this](const std::string& body, BinaryDataOperations& out) {
                              return processor.ProcessBinaryDataResponse(body, out);
                          },
                          sink};
    EnforcementSynchronizer enforcementSynchronizer{sink};
    PolicyCacheCoordinator coordinator{&enforcementSynchronizer, sink};
    ResetEnforcementRefresher resetRefresher{sink};
    IncrementalEnforcementRefresher incrementalRefresher{sink, sink};
    PolicyRebuildTracker tracker{sink};
    WorkLoop workLoop{&tracker, [this] { rigBackend_.DeleteCacheFile(); }, sink, sink};
    PolicyUpdateApplier applier{&enforcementSynchronizer, &coordinator, &resetRefresher, &incrementalRefresher,
                                &workLoop};
    PolicySynchronizer synchronizer{&tracker, &fetcher, &applier, sink};

    std::shared_ptr<agent_contract::IEnforcementClient> driver;
    std::mutex runMutex;
    int64_t lastTime = 0;
    int64_t lastRebuild = 0;
    bool connectedThisStep = false;
    bool enforcementConnected = false;
    bool enforcementPopulated = false;
    std::atomic<bool> stop{false};
    agent_contract::SyncState state = agent_contract::SyncState::Idle;
    std::string text;
    int reports = 0;
};

}  // namespace qvsky::service::testing
