// Classify calls on several threads while the base filtering engine stops and restarts and while the
// driver unloads: no call may see half-built registration state, and unload must wait out the calls
// still running inside a callout.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "driver/testing/filtering_driver.h"

namespace qvwarden_test {
namespace {

using FilteringRaceTest = FilteringDriverTest;

TEST_F(FilteringRaceTest, InjectionsRaceEngineRestartsAndUnload) {
    const auto attempt = host::MakeAttempt(host::ConnectionDirection::Outbound, "10.1.1.1", 50000, "198.51.100.7", 443);
    AddIpAddress(attempt);
    std::atomic<bool> stop{false};
    std::atomic<int> blocked{0};
    std::vector<std::thread> injectors;
    for (int i = 0; i < 3; ++i) {
        injectors.emplace_back([&] {
            while (!stop.load()) {
                if (!host::InjectConnection(attempt).permitted) ++blocked;
            }
        });
    }
    for (int round = 0; round < 20; ++round) {
        kernel::SetBfeState(FWPM_SERVICE_STOPPED);
        kernel::SetBfeState(FWPM_SERVICE_RUNNING);
    }
    while (blocked.load() == 0) std::this_thread::yield();
    Unload();
    // Once unloaded nothing is routed to the driver any more.
    EXPECT_TRUE(host::InjectConnection(attempt).permitted);
    stop = true;
    for (std::thread& injector : injectors) injector.join();
    ExpectEngineEmpty();
}

}  // namespace
}  // namespace qvwarden_test
