// The command-line client against the fake agent service, as two separate processes.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/process/process.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

constexpr uint32_t kPatienceMs = 60'000;

TEST(AgentPipeClientTest, PingAndStatusAreAnsweredByTheFakeAgent) {
    const std::string pipe = test::UniqueName("qvsky-client-tool");
    const test::TempFolder folder;
    // Ends after both requests; the pause lets the last answer be read before the pipe closes.
    std::ofstream(test::PathFromUtf8(folder.Utf8("script.txt"))) << "await 2\n+200 quit\n";
    const test::OwnedHandle server(StartProcess(
        test::ProgramBesideThisOne(QVSKY_SERVER_NAME),
        {"--control-pipe", pipe, "--event-pipe", pipe + "-events", "--script", folder.Utf8("script.txt")}));
    ASSERT_TRUE(server);
    for (const char* command : {"ping", "status"}) {
        SCOPED_TRACE(command);
        const test::OwnedHandle client(
            StartProcess(test::ProgramBesideThisOne(QVSKY_CLIENT_NAME), {"--pipe", pipe, "--wait", "20000", command}));
        ASSERT_TRUE(client);
        EXPECT_EQ(WaitForProcessExit(client.get(), kPatienceMs), 0u);
    }
    EXPECT_EQ(WaitForProcessExit(server.get(), kPatienceMs), 0u);
}

}  // namespace
}  // namespace qvsky::platform
