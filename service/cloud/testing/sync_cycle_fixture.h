// One policy sync cycle wired as the service wires it (request, fetcher, synchronizer, applier,
// cache coordinator, refreshers, flush) over a cache file in a temporary folder, against the test
// cloud, with a driver client the test chooses.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "service/cloud/data_processor.h"
#include "service/cloud/policy_data_request.h"
#include "service/cloud/policy_update_applier.h"
#include "service/cloud/testing/policy_cache_fixture.h"
#include "service/cloud/testing/test_cloud_client.h"

namespace qvsky::service::testing {

inline constexpr char kTestCredential[] = "test-credential";
inline constexpr char kTestIdentity[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline constexpr char kTestVersion[] = "4.0.6.0";

class SyncCycleFixture : public PolicyCacheFixture {
protected:
    void SetUp() override {
        const auto found = TestCloudHost();
        if (!found) GTEST_SKIP() << "no test cloud in this run (QVSKY_TEST_CLOUD)";
        host = *found;
        api = std::make_unique<PolicyDataApiClient>(sink, sink, host, [](const std::string& version) {
            return "&name=TESTHOST&version=" + version + "&os=Test+OS";
        });
        ASSERT_TRUE(TestCloudCommand("fault/none"));
        OpenNew();
        access = MakePolicyCacheAccess(&backend, cache);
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

    std::u16string host;
    LogCallback sink = [this](const std::string& line) { log.push_back(line); };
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
    WorkLoop workLoop{&tracker, [this] { backend.DeleteCacheFile(); }, sink, sink};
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
