// The service program's start with a full cache on disk: from the service manager's start of
// QVSkyAPI to the driver holding every cached pair, with 1,000,000 address and 1,000,000 domain
// pairs in the cache. The service runs under a stand-in service manager of the benchmark's own,
// beside the real driver host registered as the driver's service; the cloud host is a loopback
// address nothing serves, so the start is the cache's way into the driver and nothing else. The
// cache file is written once; each start finds it in the page cache, as after an ordinary restart.
// QVSKY_BENCH_TINY=1 shrinks the cache to 1,000 pairs of each kind.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/service_control/service_control.h"
#include "platform/service_manager/service_manager_linux.h"
#include "platform/testing/test_support.h"
#include "service/cloud/hash_entry_order.h"
#include "service/cloud/persistent_policy_cache.h"
#include "service/cloud/policy_cache_access.h"
#include "service/common/module_paths.h"
#include "service/enforcement/driver_interface.h"
#include "service/enforcement/driver_service.h"

namespace {

using namespace qvsky::service;
namespace p = qvsky::platform;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPatience = 60s;

bool Tiny() { return std::getenv("QVSKY_BENCH_TINY") != nullptr; }

uint32_t PairsPerKind() { return Tiny() ? 1'000 : 1'000'000; }

std::vector<_HASH_ENTRY> RandomEntries(size_t count, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<_HASH_ENTRY> entries(count);
    for (auto& e : entries) e = {random(), random()};
    SortUniqueHashEntries(entries);
    return entries;
}

// The cache file as a finished sync leaves it: both tables, the digest, and times of now, so the
// start neither replaces it nor rebuilds the driver at once.
bool WriteCache(const std::string& directory, uint32_t pairs) {
    WindowsPersistentPolicyCache backend(directory, {});
    const auto cache = backend.CreateCache();
    if (!cache->CreateNew(backend.CachePath())) return false;
    const auto ip = RandomEntries(pairs, 1);
    const auto domain = RandomEntries(pairs, 2);
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return PolicyCacheTableReplace(cache.get(), ip.data(), static_cast<unsigned>(ip.size()), domain.data(),
                                   static_cast<unsigned>(domain.size())) &&
           cache->SetTimes(now, now) && cache->StoreDigest() && cache->Flush();
}

// The stand-in manager with the driver host and the service registered, the service's module folder
// holding its program and the cache.
class ServiceUnderManager {
public:
    ServiceUnderManager() {
        setenv("QVSKY_RUNTIME_DIR", folder_.Utf8("run").c_str(), 1);
        setenv("QVSKY_STATE_DIR", folder_.Utf8("state").c_str(), 1);
        setenv("QVSKY_CLOUD_HOST", "127.0.0.9", 1);
        const std::string module = folder_.Utf8("api");
        std::filesystem::create_directories(p::test::PathFromUtf8(module));
        const std::string program = JoinPath(module, "QVSkyAPI");
        std::filesystem::copy_file(p::test::PathFromUtf8(QVSKY_API_PROGRAM), p::test::PathFromUtf8(program));
        if (!WriteCache(module, PairsPerKind())) return;
        manager_ = std::make_unique<p::ServiceManagerProcess>(QVSKY_SERVICE_MANAGER_PROGRAM);
        if (!manager_->Running() || control_.OpenManager(p::kScManagerAllAccess, handle_.Out()) != 0) return;
        p::ScopedServiceControlHandle driver(control_);
        p::ScopedServiceControlHandle api(control_);
        ready_ = control_.Create(handle_.Get(), kDriverServiceName, kDriverServiceName, p::kServiceAllAccess,
                                 p::kServiceKernelDriver, p::kServiceDemandStart, QVWARDEN_HOST_PROGRAM,
                                 driver.Out()) == 0 &&
                 control_.Create(handle_.Get(), "QVSkyAPI", "QVSkyAPI", p::kServiceAllAccess,
                                 p::kServiceWin32OwnProcess, p::kServiceDemandStart, program, api.Out()) == 0;
    }

    ~ServiceUnderManager() {
        manager_.reset();
        unsetenv("QVSKY_RUNTIME_DIR");
        unsetenv("QVSKY_STATE_DIR");
        unsetenv("QVSKY_CLOUD_HOST");
    }

    bool Ready() const { return ready_; }

    uint32_t State(const std::string& name) {
        p::ScopedServiceControlHandle service(control_);
        p::ServiceStatusProcess status;
        if (control_.Open(handle_.Get(), name, p::kServiceAllAccess, service.Out()) != 0) return 0;
        control_.QueryStatus(service.Get(), status);
        return status.currentState;
    }

    bool Send(const std::string& name, uint32_t control) {
        p::ScopedServiceControlHandle service(control_);
        p::ServiceStatusProcess status;
        if (control_.Open(handle_.Get(), name, p::kServiceAllAccess, service.Out()) != 0) return false;
        return (control == 0 ? control_.Start(service.Get(), {}) : control_.Control(service.Get(), control, status)) ==
               0;
    }

    bool AwaitState(const std::string& name, uint32_t state) {
        const auto deadline = Clock::now() + kPatience;
        while (State(name) != state) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

private:
    p::test::TempFolder folder_;
    std::unique_ptr<p::ServiceManagerProcess> manager_;
    p::IServiceControl& control_ = p::SystemServiceControl();
    p::ScopedServiceControlHandle handle_{control_};
    bool ready_ = false;
};

// Waits until the driver's device answers with `pairs` of each kind; false after the patience.
bool AwaitDriverHolding(uint32_t pairs) {
    DriverInterface device(nullptr);
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
        _HASH_COUNTS counts{};
        if (device.Open() && device.GetHashCounts(counts) && counts.IpItems == pairs && counts.DomainItems == pairs) {
            return true;
        }
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

void BM_StartToDriverHoldingTheCache(benchmark::State& state) {
    ServiceUnderManager service;
    if (!service.Ready()) {
        state.SkipWithError("the service manager, the services or the cache could not be set up");
        return;
    }
    const uint32_t pairs = PairsPerKind();
    for (auto _ : state) {
        const auto started = Clock::now();
        if (!service.Send("QVSkyAPI", 0) || !AwaitDriverHolding(pairs)) {
            state.SkipWithError("the driver did not come to hold the cache");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
        // Stopped again, with the driver service, for the next start.
        if (!service.Send("QVSkyAPI", p::kServiceControlStop) || !service.AwaitState("QVSkyAPI", p::kServiceStopped) ||
            !service.AwaitState(kDriverServiceName, p::kServiceStopped)) {
            state.SkipWithError("the service did not stop");
            return;
        }
    }
    state.counters["pairs"] = 2.0 * pairs;
}
BENCHMARK(BM_StartToDriverHoldingTheCache)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(Tiny() ? 1 : 5);

}  // namespace
