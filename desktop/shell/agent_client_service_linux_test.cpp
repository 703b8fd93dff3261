// Linux: the client run as an unprivileged user (the desktop never runs as root): the manager
// answers its status query, so the server-process check passes for the service and the client
// reads its status; the service's changes stay root's.
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/shell/agent_client.h"
#include "desktop/shell/agent_client_service_test.h"
#include "platform/testing/as_unprivileged_user_linux.h"

namespace qvsky::agent_contract::test {
namespace {

constexpr char kAsUserVariable[] = "QVSKY_AGENT_CLIENT_AS_USER";

// Run only inside this program started again as nobody by the test below.
TEST(AgentClientAsUserTest, ReadsTheServicesStatusButCannotChangeIt) {
    if (std::getenv(kAsUserVariable) == nullptr) GTEST_SKIP() << "started by AnUnprivilegedClientReachesTheService";
    ASSERT_FALSE(platform::test::IsRealRoot());
    WindowsAgentClient client(u"QVSkyAPI");
    EXPECT_EQ(client.GetStatus().statusText, kStateFileStatusText);
    // Asking is everyone's right; changing the service stays root's.
    platform::IServiceControl& control = platform::SystemServiceControl();
    platform::ScopedServiceControlHandle manager(control);
    ASSERT_EQ(control.OpenManager(platform::kScManagerConnect, manager.Out()), 0u);
    platform::ScopedServiceControlHandle service(control);
    ASSERT_EQ(control.Open(manager.Get(), "QVSkyAPI", platform::kServiceQueryStatus, service.Out()), 0u);
    EXPECT_EQ(control.ChangeStartType(service.Get(), platform::kServiceAutoStart), 5u);
    platform::ServiceStatusProcess status;
    EXPECT_EQ(control.Control(service.Get(), platform::kServiceControlStop, status), 5u);
}

TEST_F(AgentServiceTest, AnUnprivilegedClientReachesTheService) {
    if (!platform::test::IsRoot()) GTEST_SKIP() << "needs root to act as another user";
    EXPECT_EQ(platform::test::RunTestsAsNobody("AgentClientAsUserTest.*", kAsUserVariable), 0)
        << "10: the user could not be changed, 11: no exec, 1: the client failed";
}

}  // namespace
}  // namespace qvsky::agent_contract::test
