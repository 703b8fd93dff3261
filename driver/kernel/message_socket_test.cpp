// The one-message service between a server and its clients in one process: a refused or oversized
// request ends only its own connection, and a stop does not wait for an idle client to leave.
#include "driver/kernel/message_socket.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/test_support.h"

namespace qvsky::kernel {
namespace {

constexpr size_t kMaxRequest = 4;

class MessageSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // Echoes with a mark; refuses requests that start with 'x'.
        const auto handler = [](const uint8_t* data, size_t length) -> std::optional<std::string> {
            if (data[0] == 'x') return std::nullopt;
            return std::string(reinterpret_cast<const char*>(data), length) + "!";
        };
        server_ = MessageServer::Start(path_, kMaxRequest, handler, &error);
        ASSERT_NE(server_, nullptr) << error;
    }

    std::unique_ptr<MessageClient> Connect() {
        auto client = MessageClient::Connect(path_);
        EXPECT_NE(client, nullptr);
        return client;
    }

    platform::test::TempFolder folder_;
    const std::string path_ = folder_.Utf8("message.socket");
    std::unique_ptr<MessageServer> server_;
};

TEST_F(MessageSocketTest, BadRequestEndsOnlyItsConnection) {
    struct Case {
        const char* name;
        std::string request;
    };
    for (const Case& c : {Case{"refused", "x"}, Case{"too long", "abcde"}}) {
        SCOPED_TRACE(c.name);
        auto client = Connect();
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(client->Exchange("ab", 8), std::optional<std::string>("ab!"));
        EXPECT_EQ(client->Exchange(c.request, 8), std::nullopt);
        EXPECT_EQ(client->Exchange("ab", 8), std::nullopt);
    }
    // The next connection is served as usual, a full-size request included.
    auto client = Connect();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->Exchange("abcd", 8), std::optional<std::string>("abcd!"));
    // A reply longer than the client takes is no reply.
    EXPECT_EQ(client->Exchange("abcd", 4), std::nullopt);
}

TEST_F(MessageSocketTest, StopEndsAnIdleConnectionAndRemovesTheSocket) {
    auto client = Connect();
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->Exchange("ab", 8), std::optional<std::string>("ab!"));
    server_->Stop();
    EXPECT_FALSE(std::filesystem::exists(platform::test::PathFromUtf8(path_)));
    EXPECT_EQ(client->Exchange("ab", 8), std::nullopt);
    EXPECT_EQ(MessageClient::Connect(path_), nullptr);
}

}  // namespace
}  // namespace qvsky::kernel
