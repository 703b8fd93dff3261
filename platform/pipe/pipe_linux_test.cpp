// What only the Linux stand-in can show here (Wine does not enforce it): a second first instance is
// refused while the pipe exists, and the caller's identity comes from the socket.
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/pipe/pipe.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

TEST(PipeLinuxTest, AFirstInstanceIsRefusedWhileThePipeExists) {
    const std::string name = test::UniqueName("qvsky-pipe-first");
    uint32_t error = 0;
    auto first = CreatePipeInstance({name, PipeDirection::Duplex, true, 65536}, error);
    ASSERT_TRUE(first) << error;
    EXPECT_FALSE(CreatePipeInstance({name, PipeDirection::Duplex, true, 65536}, error));
    EXPECT_EQ(error, kErrorAccessDenied);
    EXPECT_TRUE(CreatePipeInstance({name, PipeDirection::Duplex, false, 65536}, error)) << "more instances are fine";
    first.reset();
    EXPECT_TRUE(CreatePipeInstance({name, PipeDirection::Duplex, true, 65536}, error)) << "the name is free again";
}

TEST(PipeLinuxTest, RootIsAnAdministratorAndItsUserIdTheSession) {
    const std::string name = test::UniqueName("qvsky-pipe-id");
    uint32_t error = 0;
    const auto server = CreatePipeInstance({name, PipeDirection::Duplex, true, 65536}, error);
    ASSERT_TRUE(server);
    const auto client = ConnectToPipe(name, PipeDirection::Duplex, 1000, error);
    ASSERT_TRUE(client);
    ASSERT_EQ(server->WaitForClient(nullptr), 0u);
    EXPECT_EQ(server->PeerIsAdministrator(), geteuid() == 0);
    EXPECT_EQ(server->PeerSessionId(), std::optional<uint32_t>(geteuid()));
}

}  // namespace
}  // namespace qvsky::platform
