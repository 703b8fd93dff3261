// The command-line client against the fake-bound server, as two separate processes.
#include <gtest/gtest.h>

#include "platform/process/process.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

constexpr uint32_t kPatienceMs = 60'000;

TEST(AgentPipeClientTest, PingAndStatusAreAnsweredByTheFakeServer) {
    const std::string pipe = test::UniqueName("qvsky-client-tool");
    const test::OwnedHandle server(
        StartProcess(test::ProgramBesideThisOne(QVSKY_SERVER_NAME), {"--pipe", pipe, "--requests", "2"}));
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
