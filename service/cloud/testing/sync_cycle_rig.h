// The production sync cycle over a cache the owner opened, against a cloud host, with a driver client
// the owner chooses, and the run state a work loop would keep for it. Shared by the sync tests and
// the sync_once dev tool.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/cloud/persistent_policy_cache.h"
#include "service/cloud/sync_cycle.h"
#include "service/common/program_version.h"

namespace qvsky::service::testing {

inline constexpr char kTestCredential[] = "test-credential";
inline constexpr char kTestIdentity[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class SyncCycleRig {
public:
    // `backend` and `cache` stay the owner's: the cycle works on whatever cache the owner opened.
    SyncCycleRig(WindowsPersistentPolicyCache& backend, std::unique_ptr<IPersistentEnforcementPolicyCache>& cache,
                 std::vector<std::string>& log)
        : rigBackend_(backend), rigCache_(cache), rigLog_(log) {}

    // Points the requests at `cloudHost`; the cycle works on the owner's cache slot.
    void Wire(const std::u16string& cloudHost) {
        PolicyDataEndpoint endpoint{
            cloudHost, [this] { return "  " + credential + "\n"; },
            [](const std::string& version) { return "&name=TESTHOST&version=" + version + "&os=Test+OS"; }};
        cycle = std::make_unique<SyncCycle>(rigBackend_, std::move(endpoint), sink, sink);
        access.emplace(cycle->CacheAccess(rigCache_));
    }

    // Runs one cycle as a status step does; the last report lands in `state` and `text`.
    WorkLoopIterationOutcome Sync() {
        flags.connectedThisStep = false;
        reports = 0;
        const PolicyApplyContext context{.cache = *access,
                                         .runMutex = runMutex,
                                         .times = times,
                                         .flags = flags,
                                         .enforcement = enforcement,
                                         .stopRequested = stopRequested};
        return cycle->Run(kTestIdentity, ProgramVersion(), context,
                          [this](agent_contract::SyncState s, const std::string& t) {
                              state = s;
                              text = t;
                              ++reports;
                          });
    }

private:
    WindowsPersistentPolicyCache& rigBackend_;
    std::unique_ptr<IPersistentEnforcementPolicyCache>& rigCache_;
    std::vector<std::string>& rigLog_;

public:
    LogCallback sink = [this](const std::string& line) { rigLog_.push_back(line); };
    std::string credential = kTestCredential;
    std::unique_ptr<SyncCycle> cycle;
    std::optional<PolicyCacheSlotAccess> access;

    std::shared_ptr<agent_contract::IEnforcementClient> driver;
    const EnforcementLink enforcement{[] {}, [this] { return driver != nullptr; }, [this] { return driver != nullptr; },
                                      [this] { return driver; }};
    std::atomic<bool> stop{false};
    const StopRequested stopRequested = [this] { return stop.load(); };
    std::mutex runMutex;
    PolicyCacheTimes times;
    EnforcementFlags flags;
    agent_contract::SyncState state = agent_contract::SyncState::Idle;
    std::string text;
    int reports = 0;
};

}  // namespace qvsky::service::testing
