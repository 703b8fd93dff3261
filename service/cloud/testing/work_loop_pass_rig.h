// Test-only: the work loop with the service's real parts against the test cloud: the status client
// with the health report read from the pass's own record, the runtime configuration, the policy sync
// with its cache file in a folder of the rig's own, and the statistics client; the driver is the
// test's to choose (none, a recording client, the driver host through the driver manager).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock/clock_fake.h"
#include "platform/file/file.h"
#include "platform/testing/test_support.h"
#include "service/cloud/persistent_policy_cache.h"
#include "service/cloud/sync_cycle.h"
#include "service/cloud/testing/sync_cycle_rig.h"
#include "service/cloud/work_loop_pass.h"
#include "service/common/program_version.h"
#include "service/common/settings/config_document.h"

namespace qvsky::service::testing {

// Unlike SyncCycleRig, the rig owns its log, backend and fake clock, and wires the whole work loop
// pass around the sync cycle.
class WorkLoopPassRig {
public:
    // The fake clock's starting time in Unix seconds.
    static constexpr int64_t kStart = 1700000000;

    // `sink` is declared before `backend`, so it is already initialized when the backend receives
    // it.
    WorkLoopPassRig(const std::string& folder, std::u16string cloudHost)
        : folder_(folder), host_(std::move(cloudHost)), backend(folder + "/state", sink) {}

    // The configuration file with the test credential, and the parts wired over it.
    void Wire() {
        // The state folder is created here, in Wire, not in the constructor.
        std::filesystem::create_directories(platform::test::PathFromUtf8(folder_ + "/state"));
        configPath = folder_ + "/" + std::string(kConfigFileName);
        // The file is appended to, so Wire expects a folder with no configuration file yet; a
        // second call would append a second object.
        ASSERT_TRUE(
            platform::AppendToFile(configPath, std::string(R"({"clientCredential":")") + kTestCredential + R"("})"));
        ASSERT_TRUE(config.LoadConfig(configPath));
        // The coordinator, cycle and clients all share the fake clock, so every time they read
        // moves only through RunLoop's waits.
        coordinator = std::make_unique<RuntimeConfigCoordinator>(&config, configPath, sink, clock);
        PolicyDataEndpoint endpoint{
            host_, [] { return std::string(kTestCredential); },
            [](const std::string& version) { return "&name=TESTHOST&version=" + version + "&os=Test+OS"; }};
        // The credential lambda returns the bare test credential, with no padding.
        cycle = std::make_unique<SyncCycle>(backend, std::move(endpoint), sink, sink, clock);
        // The health report is rebuilt from `syncStatus` each time the status client asks for it,
        // through a lambda that captures `this`.
        statusClient = std::make_unique<StatusClient>(
            sink, sink, [this] { return HealthReport(); }, host_, ProgramVersion(), clock);
        statistics = std::make_unique<StatisticsClient>(sink, sink, host_, ProgramVersion(), clock);
        // The loader, ensure coordinator and synchronizer are borrowed from the cycle, so the
        // cycle must be built first. `syncRequest` always answers false, so no extra sync is ever
        // requested.
        statusSync = std::make_unique<StatusSync>(StatusSyncParts{.config = &config,
                                                                  .configCoordinator = coordinator.get(),
                                                                  .statusClient = statusClient.get(),
                                                                  .loader = &cycle->Loader(),
                                                                  .ensureCoordinator = &cycle->EnsureCoordinator(),
                                                                  .applier = &applier,
                                                                  .synchronizer = &cycle->Synchronizer(),
                                                                  .syncRequest = [] { return false; },
                                                                  .log = sink});
        // The backend, `syncStatus` and the clock are passed by address, so they must outlive
        // every loop run.
        services = {.status = &syncStatus,
                    .statusSync = statusSync.get(),
                    .statistics = statistics.get(),
                    .cacheTables = &backend,
                    .clock = &clock};
    }

    // What the composition root reports: the pass's own record of the policy sync.
    ClientHealthReport HealthReport() {
        ClientHealthReport report;
        report.capturedAt = clock.UnixSeconds();
        // Each field is loaded separately, so the three sync fields can come from different
        // moments.
        report.policySyncState = static_cast<agent_contract::SyncState>(syncStatus.state.load());
        report.lastPolicySyncAt = syncStatus.lastSyncAt.load();
        report.lastSuccessfulPolicySyncAt = syncStatus.lastSuccessfulSyncAt.load();
        return report;
    }

    // Runs the loop for `passes` passes, 30 s of virtual time apart, with the given driver;
    // `betweenPasses` runs in every wait.
    void RunLoop(int passes, const EnforcementConnector& connector, const EnforcementClientProvider& provider,
                 const std::function<EnforcementRuntimeState()>& runtimeState,
                 const std::function<void()>& betweenPasses = {}) {
        // Stop is requested once the number of waits equals `passes`; with `passes` of 0 it is
        // requested from the first check on.
        int waits = 0;
        WorkLoopRunner runner(
            [this](const std::string& identity, const std::string& version, const std::filesystem::path& installer,
                   std::mutex& mutex, const EnforcementConnector& connect, const EnforcementClientProvider& provide) {
                // Each iteration is built from the same `services`, so state kept there carries
                // across passes.
                return CreateWorkLoopIteration(services, identity, version, installer, mutex, connect, provide);
            },
            sink);
        runner.Run({.identity = kTestIdentity,
                    .version = ProgramVersion(),
                    .installerPath = StagedInstallerPath(folder_),
                    .runMutex = runMutex,
                    .pass = {.configListener = [this](const RuntimeConfigState& state) { states.push_back(state); },
                             .display = [](bool) {},
                             .enabler = [] {},
                             .verbose = [] { return false; },
                             .enforcementState = runtimeState,
                             .connector = connector,
                             .clientProvider = provider,
                             .observer = [this](agent_contract::SyncState state,
                                                const std::string& text) { reports.emplace_back(state, text); },
                             .stopRequested = [&] { return waits == passes; }},
                    .ready = [] { return true; },
                    .wait =
                        [&] {
                            // Each wait counts toward the stop and advances virtual time by 30 s.
                            ++waits;
                            clock.Advance(std::chrono::seconds(30));
                            // `betweenPasses` runs after the advance, so it sees the new time.
                            if (betweenPasses) betweenPasses();
                        }});
    }

private:
    std::string folder_;
    std::u16string host_;

public:
    platform::FakeClock clock{kStart};
    std::vector<std::string> log;
    LogCallback sink = [this](const std::string& line) { log.push_back(line); };
    WindowsPersistentPolicyCache backend;
    std::string configPath;
    // The configuration is loaded from `configPath` in Wire.
    ConfigManager config{nullptr, nullptr};
    std::unique_ptr<RuntimeConfigCoordinator> coordinator;
    StatusResultApplier applier{sink};
    std::unique_ptr<SyncCycle> cycle;
    std::unique_ptr<StatusClient> statusClient;
    std::unique_ptr<StatisticsClient> statistics;
    std::unique_ptr<StatusSync> statusSync;
    // The pass's own record of the policy sync, read back by HealthReport.
    PolicySyncStatus syncStatus;
    WorkLoopPassServices services;
    std::mutex runMutex;
    // Every configuration state the listener reported, in order.
    std::vector<RuntimeConfigState> states;
    // Every (state, text) report the observer received, in order.
    std::vector<std::pair<agent_contract::SyncState, std::string>> reports;
};

}  // namespace qvsky::service::testing
