// The service program's start with a full cache on disk: from the service manager's start of
// QVSkyAPI to the driver holding every cached pair, with 1,000,000 address and 1,000,000 domain
// pairs in the cache. The service runs under a stand-in service manager of the benchmark's own,
// beside the real driver host registered as the driver's service; the cloud host is a loopback
// address nothing serves, so the start is the cache's way into the driver and nothing else. The
// cache file is written once; each start finds it in the page cache, as after an ordinary restart.
// The driver counts a batch before it sets the batch's bits, so the counts alone do not tell that it
// holds every pair: the last pair of the domain table, the last one sent, is that of a real name,
// and the start ends when a DNS query for that name, injected into the driver host, is blocked.
// QVSKY_BENCH_TINY=1 shrinks the cache to 1,000 pairs of each kind.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/service_under_manager.h"
#include "driver/host/injection_socket.h"
#include "driver/include/qvwarden_device.h"
#include "driver/testing/traffic_builders.h"
#include "platform/runtime_dirs/runtime_dirs_linux.h"
#include "service/cloud/hash_entry_order.h"
#include "service/cloud/persistent_policy_cache.h"
#include "service/cloud/policy_cache_access.h"
#include "service/enforcement/driver_interface.h"

namespace {

using namespace qvsky::service;
namespace p = qvsky::platform;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPatience = qvsky::bench::ServiceUnderManager::kPatience;

bool Tiny() { return std::getenv("QVSKY_BENCH_TINY") != nullptr; }

uint32_t PairsPerKind() { return Tiny() ? 1'000 : 1'000'000; }

// Sorted pairs whose h1 has its top bit clear, so that a pair with the bit set sorts after them all.
std::vector<_HASH_ENTRY> RandomEntries(size_t count, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<_HASH_ENTRY> entries(count);
    for (auto& e : entries) e = {random() >> 1, random()};
    SortUniqueHashEntries(entries);
    return entries;
}

// A name whose domain pair sorts after every pair of RandomEntries.
std::string LastName() {
    for (int i = 0;; ++i) {
        const std::string name = "probe-" + std::to_string(i) + ".example";
        if (QvWardenHashDomain(name.data(), name.size()).h1 >> 63 != 0) return name;
    }
}

// The cache file as a finished sync leaves it: both tables, the digest, and times of now, so the
// start neither replaces it nor rebuilds the driver at once. The domain table ends with the pair of
// `lastName`.
bool WriteCache(const std::string& directory, uint32_t pairs, const std::string& lastName) {
    WindowsPersistentPolicyCache backend(directory, {});
    const auto cache = backend.CreateCache();
    if (!cache->CreateNew(backend.CachePath())) return false;
    const auto ip = RandomEntries(pairs, 1);
    auto domain = RandomEntries(pairs - 1, 2);
    domain.push_back(QvWardenHashDomain(lastName.data(), lastName.size()));
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return PolicyCacheTableReplace(cache.get(), ip.data(), static_cast<unsigned>(ip.size()), domain.data(),
                                   static_cast<unsigned>(domain.size())) &&
           cache->SetTimes(now, now) && cache->StoreDigest() && cache->Flush();
}

// The driver seen from outside: its counts through its device, and the verdict on a DNS query for
// the last name through the driver host's injection socket.
class DriverProbe {
public:
    DriverProbe(uint32_t pairs, std::string lastName) : pairs_(pairs), lastName_(std::move(lastName)) {}

    // Counts of each kind below `pairs_`; false while the device cannot be asked.
    bool Short() {
        _HASH_COUNTS counts{};
        return device_.Open() && device_.GetHashCounts(counts) &&
               (counts.IpItems < pairs_ || counts.DomainItems < pairs_);
    }

    bool Holding() {
        _HASH_COUNTS counts{};
        if (!device_.Open() || !device_.GetHashCounts(counts) || counts.IpItems != pairs_ ||
            counts.DomainItems != pairs_) {
            return false;
        }
        if (!counted_) counted_ = Clock::now();
        if (!injection_) {
            injection_ = qvsky::kernel::MessageClient::Connect(p::RuntimeDirectory() + "/" +
                                                               qvsky::driver_host::kInjectionSocketFileName);
        }
        const auto verdict =
            injection_ ? qvsky::driver_host::SendDatagram(*injection_, endpoints_, qvwarden_test::DnsQuery({lastName_}))
                       : std::nullopt;
        return verdict && !verdict->permitted;
    }

    // When the counts first came to `pairs_` of each kind: the last batch of the first load counted.
    std::optional<Clock::time_point> Counted() const { return counted_; }

    // Polls `condition` until it holds or `patience` has passed.
    template <typename Condition>
    static bool Await(Condition condition, Clock::duration patience) {
        const auto deadline = Clock::now() + patience;
        while (!condition()) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

private:
    const uint32_t pairs_;
    const std::string lastName_;
    DriverInterface device_{nullptr};
    std::unique_ptr<qvsky::kernel::MessageClient> injection_;
    std::optional<Clock::time_point> counted_;
    const qvsky::driver_host::ConnectionAttempt endpoints_ = qvsky::driver_host::MakeAttempt(
        qvsky::driver_host::ConnectionDirection::Outbound, "10.0.0.5", 53001, "192.0.2.53", 53, 17);
};

// The time to the driver holding every pair for good: the first pass after the start may clear the
// driver and load it again, and the start is over only once that load is done too. The first time
// the driver was seen holding every pair is the counter first_ms; counted_ms is when its counts first
// came to every pair (the first load's last batch counted, its bits being set).
void BM_StartToDriverHoldingTheCache(benchmark::State& state) {
    const std::string lastName = LastName();
    qvsky::bench::ServiceUnderManager service(
        [&](const std::string& module) { return WriteCache(module, PairsPerKind(), lastName); });
    if (!service.Ready()) {
        state.SkipWithError("the service manager, the services or the cache could not be set up");
        return;
    }
    const uint32_t pairs = PairsPerKind();
    double firstSeconds = 0;
    double countedSeconds = 0;
    double reloads = 0;
    for (auto _ : state) {
        const auto started = Clock::now();
        DriverProbe driver(pairs, lastName);
        if (!service.Start() || !DriverProbe::Await([&] { return driver.Holding(); }, kPatience)) {
            state.SkipWithError("the driver did not come to hold the cache");
            return;
        }
        auto held = Clock::now();
        firstSeconds += std::chrono::duration<double>(held - started).count();
        countedSeconds += std::chrono::duration<double>(driver.Counted().value_or(held) - started).count();
        // A reload empties the driver within moments of the first pass; at the tiny size it is over
        // before a poll could see it.
        if (!Tiny() && DriverProbe::Await([&] { return driver.Short(); }, 3s)) {
            ++reloads;
            if (!DriverProbe::Await([&] { return driver.Holding(); }, kPatience)) {
                state.SkipWithError("the driver did not come to hold the cache again");
                return;
            }
            held = Clock::now();
        }
        state.SetIterationTime(std::chrono::duration<double>(held - started).count());
        if (!service.Stop()) {
            state.SkipWithError("the service did not stop");
            return;
        }
    }
    state.counters["pairs"] = 2.0 * pairs;
    state.counters["first_ms"] = benchmark::Counter(1000 * firstSeconds, benchmark::Counter::kAvgIterations);
    state.counters["counted_ms"] = benchmark::Counter(1000 * countedSeconds, benchmark::Counter::kAvgIterations);
    state.counters["reloads"] = benchmark::Counter(reloads, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StartToDriverHoldingTheCache)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(Tiny() ? 1 : 5);

}  // namespace
