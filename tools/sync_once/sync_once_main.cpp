// QVSkySyncOnce (Linux dev tool): one policy sync cycle from a cloud host into a fresh cache in a
// folder and into the driver host serving in QVSKY_RUNTIME_DIR, wired as the service wires it. For
// the demo and for measuring the road from the cloud to the driver by hand: with --probe NAME it
// injects DNS queries for NAME in a loop during the cycle and reports the longest span in which NAME
// was not blocked (a reload clears the driver before it fills it again).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "driver/host/injection_socket.h"
#include "driver/testing/traffic_builders.h"
#include "platform/runtime_dirs/runtime_dirs_linux.h"
#include "platform/text/text.h"
#include "service/cloud/testing/sync_cycle_rig.h"
#include "service/enforcement/driver_interface.h"

namespace {

namespace s = qvsky::service;
namespace host = qvsky::driver_host;
using Clock = std::chrono::steady_clock;

// Exit code 2 marks a bad command line, apart from 1 for a failed run.
int Usage() {
    std::fprintf(stderr,
                 "usage: QVSkySyncOnce --cache-dir DIR [--host NAME] [--credential TEXT] [--probe NAME] [--verbose]\n");
    return 2;
}

// Queries `name` until `done`; the longest run of permitted verdicts, from the first permitted query
// to the first blocked one after it.
class NameProbe {
public:
    // The probe is built even without a name; it does nothing unless Start is called.
    explicit NameProbe(std::string name) : name_(std::move(name)) {}

    // Fails when no driver host serves the injection socket under the runtime directory; the
    // thread starts only after the connection exists.
    bool Start() {
        injection_ = qvsky::kernel::MessageClient::Connect(qvsky::platform::RuntimeDirectory() + "/" +
                                                           host::kInjectionSocketFileName);
        if (!injection_) return false;
        thread_ = std::thread([this] { Run(); });
        return true;
    }
    // When Start never ran, the thread is not joinable and only the flag is set.
    void Finish() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Read after Finish, once the probe thread has ended.
    Clock::duration longest() const { return longest_; }
    int queries() const { return queries_; }

private:
    // Queries back to back; for example, permitted at 0, 1 and 2 ms and blocked at 3 ms gives a
    // span of 3 ms. A query without a verdict counts as blocked.
    void Run() {
        const auto endpoints =
            host::MakeAttempt(host::ConnectionDirection::Outbound, "10.0.0.5", 53002, "192.0.2.53", 53, 17);
        const std::vector<uint8_t> query = qvwarden_test::DnsQuery({name_});
        std::optional<Clock::time_point> openSince;
        while (!done_) {
            const auto verdict = host::SendDatagram(*injection_, endpoints, query);
            const auto now = Clock::now();
            ++queries_;
            if (verdict && verdict->permitted) {
                if (!openSince) openSince = now;
            } else if (openSince) {
                longest_ = std::max(longest_, now - *openSince);
                openSince.reset();
            }
        }
        // A span still open when the loop ends is measured up to now.
        if (openSince) longest_ = std::max(longest_, Clock::now() - *openSince);
    }

    std::string name_;
    std::unique_ptr<qvsky::kernel::MessageClient> injection_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    Clock::duration longest_{};
    int queries_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    std::string host = "localhost";
    std::string cacheDirectory;
    std::string credential = s::testing::kTestCredential;
    std::string probeName;
    bool verbose = false;
    // --verbose is the only option without a value; every other option takes the next argument,
    // and an unknown option or a missing value ends in usage.
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--verbose") {
            verbose = true;
            continue;
        }
        if (i + 1 >= argc) return Usage();
        const std::string value = argv[++i];
        if (name == "--host")
            host = value;
        else if (name == "--cache-dir")
            cacheDirectory = value;
        else if (name == "--credential")
            credential = value;
        else if (name == "--probe")
            probeName = value;
        else
            return Usage();
    }
    if (cacheDirectory.empty()) return Usage();

    std::vector<std::string> log;
    // The backend's log lines are gathered and printed only with --verbose, after the cycle.
    s::WindowsPersistentPolicyCache backend(cacheDirectory, [&log](const std::string& line) { log.push_back(line); });
    std::unique_ptr<s::IPersistentEnforcementPolicyCache> cache = backend.CreateCache();
    // A new cache, so each run syncs from empty.
    if (!cache->CreateNew(backend.CachePath())) {
        std::fprintf(stderr, "QVSkySyncOnce: cannot create the cache in %s\n", cacheDirectory.c_str());
        return 1;
    }
    s::testing::SyncCycleRig rig(backend, cache, log);
    rig.credential = credential;
    rig.Wire(qvsky::platform::Utf8ToUtf16(host));

    const s::LogCallback driverLog = [verbose](const std::string& line) {
        if (verbose) std::fprintf(stderr, "driver: %s\n", line.c_str());
    };
    // Without the driver device, rig.driver stays empty and the cycle updates only the cache; the
    // output then has no driver line.
    auto driver = std::make_shared<s::DriverInterface>(driverLog);
    if (driver->Open())
        rig.driver = driver;
    else
        std::fprintf(stderr, "QVSkySyncOnce: no driver device; the cache alone is updated\n");

    NameProbe probe(probeName);
    if (!probeName.empty() && !probe.Start()) {
        std::fprintf(stderr, "QVSkySyncOnce: no injection socket for the probe\n");
        return 1;
    }
    // Timed around the cycle alone; the probe keeps running until Finish, so it covers the whole
    // cycle.
    const auto start = Clock::now();
    const s::WorkLoopIterationOutcome result = rig.Sync();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    probe.Finish();
    if (verbose)
        for (const std::string& line : log) std::fprintf(stderr, "%s\n", line.c_str());
    std::printf("sync cycle: result %d, \"%s\", %lld ms; cache: %u addresses, %u domains\n", static_cast<int>(result),
                rig.text.c_str(), static_cast<long long>(elapsed.count()), static_cast<unsigned>(cache->IpCount()),
                static_cast<unsigned>(cache->DomainCount()));
    if (rig.driver) {
        _HASH_COUNTS counts{};
        if (rig.driver->GetHashCounts(counts))
            std::printf("driver: %u addresses, %u domains\n", static_cast<unsigned>(counts.IpItems),
                        static_cast<unsigned>(counts.DomainItems));
        driver->Close();
    }
    if (!probeName.empty())
        std::printf("probe %s: %d queries, longest span not blocked %.3f ms\n", probeName.c_str(), probe.queries(),
                    std::chrono::duration<double, std::milli>(probe.longest()).count());
    // Exit 0 needs both the work loop outcome Continue and a sync state of Succeeded.
    const bool synced =
        result == s::WorkLoopIterationOutcome::Continue && rig.state == qvsky::agent_contract::SyncState::Succeeded;
    return synced ? 0 : 1;
}
