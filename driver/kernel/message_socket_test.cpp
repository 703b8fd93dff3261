// The one-message service between a server and its clients in one process: a refused or oversized
// request ends only its own connection, an idle client holds up no other, each connection's state
// ends with it, a stop does not wait for an idle client to leave, and a live server keeps its socket.
#include "driver/kernel/message_socket.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "driver/kernel/seqpacket_socket.h"
#include "platform/testing/test_support.h"

namespace qvsky::kernel {
namespace {

constexpr size_t kMaxRequest = 4;

class MessageSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // Echoes with a mark and the number of requests of the connection so far; refuses requests
        // that start with 'x'.
        const auto newConnection = [this]() -> MessageServer::Handler {
            auto requests = std::shared_ptr<int>(new int(0), [this](int* p) {
                --liveConnections_;
                delete p;
            });
            ++liveConnections_;
            return [requests](const uint8_t* data, size_t length) -> std::optional<std::string> {
                if (data[0] == 'x') return std::nullopt;
                return std::string(reinterpret_cast<const char*>(data), length) + "!" + std::to_string(++*requests);
            };
        };
        server_ = MessageServer::Start(path_, kMaxRequest, newConnection, &error);
        ASSERT_NE(server_, nullptr) << error;
    }

    std::unique_ptr<MessageClient> Connect() {
        auto client = MessageClient::Connect(path_);
        EXPECT_NE(client, nullptr);
        return client;
    }

    platform::test::TempFolder folder_;
    const std::string path_ = folder_.Utf8("message.socket");
    std::atomic<int> liveConnections_{0};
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
        EXPECT_EQ(client->Exchange("ab", 8), std::optional<std::string>("ab!1"));
        EXPECT_EQ(client->Exchange(c.request, 8), std::nullopt);
        EXPECT_EQ(client->Exchange("ab", 8), std::nullopt);
    }
    // The next connection is served as usual, a full-size request included.
    auto client = Connect();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->Exchange("abcd", 8), std::optional<std::string>("abcd!1"));
    // A reply longer than the client takes is no reply.
    EXPECT_EQ(client->Exchange("abcd", 5), std::nullopt);
}

TEST_F(MessageSocketTest, StopEndsAnIdleConnectionAndRemovesTheSocket) {
    auto client = Connect();
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->Exchange("ab", 8), std::optional<std::string>("ab!1"));
    server_->Stop();
    EXPECT_FALSE(std::filesystem::exists(platform::test::PathFromUtf8(path_)));
    EXPECT_EQ(client->Exchange("ab", 8), std::nullopt);
    EXPECT_EQ(MessageClient::Connect(path_), nullptr);
}

TEST_F(MessageSocketTest, IdleClientHoldsUpNoOther) {
    auto idle = Connect();
    ASSERT_NE(idle, nullptr);
    ASSERT_EQ(idle->Exchange("ab", 8), std::optional<std::string>("ab!1"));
    auto other = Connect();
    ASSERT_NE(other, nullptr);
    auto answer = std::async(std::launch::async, [&] { return other->Exchange("cd", 8); });
    const bool answered = answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(answered);
    if (!answered) server_.reset();  // ends the wait
    EXPECT_EQ(answer.get(), answered ? std::optional<std::string>("cd!1") : std::nullopt);
}

TEST_F(MessageSocketTest, EachConnectionHasStateOfItsOwnThatEndsWithIt) {
    auto first = Connect();
    auto second = Connect();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->Exchange("a", 8), std::optional<std::string>("a!1"));
    EXPECT_EQ(first->Exchange("a", 8), std::optional<std::string>("a!2"));
    EXPECT_EQ(second->Exchange("b", 8), std::optional<std::string>("b!1"));
    EXPECT_EQ(liveConnections_, 2);
    first.reset();
    second.reset();
    for (int i = 0; i < 500 && liveConnections_ != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(liveConnections_, 0);
}

// A second server on the same path is refused while the first answers, and the first keeps serving;
// a socket file nobody answers on is replaced, and a file that is no socket is left alone.
TEST_F(MessageSocketTest, LiveServerKeepsItsSocket) {
    const auto handlers = [] {
        return MessageServer::Handler([](const uint8_t*, size_t) { return std::string("2"); });
    };
    std::string error;
    EXPECT_EQ(MessageServer::Start(path_, kMaxRequest, handlers, &error), nullptr);
    EXPECT_NE(error.find("another server is listening"), std::string::npos) << error;
    auto client = Connect();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->Exchange("ab", 8), std::optional<std::string>("ab!1"));

    // A socket bound and never served: what a killed server leaves.
    const std::string stalePath = folder_.Utf8("stale.socket");
    const int stale = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address;
    ASSERT_TRUE(SocketAddressOf(stalePath, &address));
    ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    close(stale);
    auto replacing = MessageServer::Start(stalePath, kMaxRequest, handlers, &error);
    ASSERT_NE(replacing, nullptr) << error;
    auto staleClient = MessageClient::Connect(stalePath);
    ASSERT_NE(staleClient, nullptr);
    EXPECT_EQ(staleClient->Exchange("ab", 8), std::optional<std::string>("2"));

    const std::string plainPath = folder_.Utf8("plain.file");
    { std::ofstream(platform::test::PathFromUtf8(plainPath)) << "keep"; }
    EXPECT_EQ(MessageServer::Start(plainPath, kMaxRequest, handlers, &error), nullptr);
    EXPECT_TRUE(std::filesystem::is_regular_file(platform::test::PathFromUtf8(plainPath)));
}

}  // namespace
}  // namespace qvsky::kernel
