// The client against the fake agent registered and started as the service "QVSkyAPI" in the
// backend's service manager (Wine's, or the stand-in one), so that the server-process check asks
// the real manager: the service's pipes are answered, a pipe served by any other process is not.
#include "desktop/shell/agent_client_service_test.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop/shell/agent_client.h"
#include "platform/process/process.h"
#include "tools/fake_agent_service/fake_agent.h"

namespace qvsky::agent_contract::test {
namespace {

using namespace std::chrono_literals;

TEST_F(AgentServiceTest, TheRegisteredServiceAnswersAndPublishes) {
    AgentClientSeams seams;
    seams.identityProvider = [] { return std::string("identity"); };
    WindowsAgentClient client(u"QVSkyAPI", seams);
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<BlockedConnectionRecord> block;
    client.SubscribeEvents([&](const AgentEvent& event) {
        if (!event.blockNotice) return;
        const std::lock_guard lock(mutex);
        block = event.blockNotice;
        arrived.notify_all();
    });
    ASSERT_TRUE(Eventually([&] { return client.IsEventChannelConnected(); }));
    const AgentStatus status = client.GetStatus();
    EXPECT_EQ(status.statusText, kStateFileStatusText);
    EXPECT_EQ(status.activeQuarantineCount, 3u);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(arrived.wait_for(lock, 10s, [&] { return block.has_value(); }));
    }
    EXPECT_EQ(block->address, "203.0.113.77");
    EXPECT_EQ(block->hostname, "bad.example.test");

    // The command-line client reads the same status (and exits 0 on an Ok answer).
    const platform::test::OwnedHandle tool(platform::StartProcess(
        platform::test::ProgramBesideThisOne(QVSKY_PIPE_CLIENT_PATH), {"--wait", "20000", "status"}));
    ASSERT_TRUE(tool);
    EXPECT_EQ(platform::WaitForProcessExit(tool.get(), 60'000), 0u);
}

TEST_F(AgentServiceTest, APipeServedByAnotherProcessGetsNothingWritten) {
    const std::string name = platform::test::UniqueName("qvsky-impostor");
    tools::FakeAgentService impostor(tools::FakeAgentState{}, {name + ".Control", name + ".Events"});
    ASSERT_TRUE(impostor.Open());
    AgentClientSeams seams;
    seams.controlPipeName = name + ".Control";
    seams.eventPipeName = name + ".Events";
    seams.identityProvider = [] { return std::string("identity"); };
    WindowsAgentClient client(u"QVSkyAPI", seams);
    EXPECT_EQ(client.GetStatus().statusText, "Agent control channel unavailable");
    EXPECT_THROW(client.SetProtectionPause(0), std::runtime_error);
    client.SubscribeEvents([](const AgentEvent&) {});
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(client.IsEventChannelConnected());
    EXPECT_TRUE(impostor.Journal().empty());
}

}  // namespace
}  // namespace qvsky::agent_contract::test
