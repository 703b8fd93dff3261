// The whole service on the rig's fakes, its block notifications resolved by the test cloud: what the
// service has written by the time it reports STOPPED. The process may end at that report, before
// the service object is destroyed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "driver/include/qvwarden_device.h"
#include "platform/file/file.h"
#include "platform/testing/eventually.h"
#include "service/cloud/testing/policy_data_builder.h"
#include "service/common/settings/config_document.h"
#include "service/common/testing/test_cloud_client.h"
#include "service/core/testing/agent_service_rig.h"
#include "service/enforcement/block_history.h"
#include "service/enforcement/block_notification_poller.h"

namespace qvsky::service {
namespace {

namespace p = platform;
using testing::AgentServiceRig;

constexpr uint64_t kSystemTimeOfNow =
    (static_cast<uint64_t>(AgentServiceRig::kNow) + kSystemTimeEpochOffsetSeconds) * 10'000'000ull;

_BLOCK_NOTIFICATION OutboundDomainBlock(std::string_view name) {
    const _HASH_ENTRY pair = testing::HashOfDomain(name);
    return {pair.h1, pair.h2, kSystemTimeOfNow, BLOCK_DIRECTION_OUTBOUND, BLOCK_KIND_DOMAIN};
}

class AgentServiceStopTest : public ::testing::Test {
protected:
    void SetUp() override {
        cloudHost = testing::TestCloudHost();
        if (!cloudHost) GTEST_SKIP() << "no test cloud";
        ASSERT_TRUE(testing::TestCloudReset());
    }
    void TearDown() override { testing::TestCloudReset(); }

    std::optional<std::u16string> cloudHost;
    AgentServiceRig rig;
};

// Blocks read from the driver just before a stop: their records wait for a batch (101 ms on the
// rig's clock, which moves only while a thread of the service sleeps) that the stop never lets
// come, and still they are in the history file when the run has reported STOPPED. The first of the
// two is written at once when the batch time has passed since the history was opened; the second,
// right after it, is left waiting.
TEST_F(AgentServiceStopTest, TheLastBlocksAreInTheHistoryWhenStoppedIsReported) {
    ASSERT_TRUE(testing::TestCloudCommand("publish", "first-block.example de\nlast-block.example se\n"));
    ASSERT_TRUE(p::AppendToFile(rig.folder.Utf8(kConfigFileName), R"({"clientCredential":"test-credential"})"));
    // The first read returns both blocks; every later one waits until the stop ends it.
    std::atomic<int> reads{0};
    rig.devices.SetScript([&reads](const p::FakeDriverDevices::Call& call) {
        if (call.code != IOCTL_READ_BLOCK_NOTIFICATIONS) return p::FakeDriverDevices::Answer{};
        if (reads++ > 0) return p::FakeDriverDevices::Answer{0, {}, true};
        const _BLOCK_NOTIFICATION blocks[] = {OutboundDomainBlock("first-block.example"),
                                              OutboundDomainBlock("last-block.example")};
        const auto* bytes = reinterpret_cast<const uint8_t*>(blocks);
        return p::FakeDriverDevices::Answer{0, std::vector<uint8_t>(bytes, bytes + sizeof(blocks)), false};
    });
    AgentServiceEnvironment environment = rig.Environment();
    environment.cloudHost = *cloudHost;
    AgentService service(u"QVSkyAPI", std::move(environment));

    // The stop comes once the second read waits: the blocks of the first went through the processor.
    rig.host.whileRunning = [&] {
        EXPECT_TRUE(p::test::Eventually([&] { return reads.load() >= 2 && rig.devices.InFlight() == 1; }));
    };
    rig.host.controlsWhenRunning = {{p::kServiceControlStop, 0, 0}};
    service.RunService(
        [&service](const p::ServiceControlEvent& event) { return service.HandleServiceControl(event.control, 10000); });
    rig.host.JoinDelivery();
    const auto statuses = rig.host.Statuses();
    ASSERT_FALSE(statuses.empty());
    ASSERT_EQ(statuses.back().currentState, p::kServiceStopped);

    const std::optional<std::string> text = p::ReadWholeFile(rig.folder.Utf8(kBlockHistoryFileName));
    ASSERT_TRUE(text.has_value()) << "no history file";
    std::vector<std::string> hostnames;
    std::vector<std::string> countries;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        if (const auto record = ParseBlockHistoryLine(line)) {
            EXPECT_EQ(record->unixTimestamp, AgentServiceRig::kNow);
            EXPECT_EQ(record->direction, agent_contract::BlockDirection::Outbound);
            EXPECT_EQ(record->blockType, "Domain");
            hostnames.push_back(record->hostname);
            countries.push_back(record->countryCode);
        }
    }
    EXPECT_EQ(hostnames, (std::vector<std::string>{"first-block.example", "last-block.example"})) << *text;
    EXPECT_EQ(countries, (std::vector<std::string>{"DE", "SE"}));
}

}  // namespace
}  // namespace qvsky::service
