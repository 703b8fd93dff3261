// Contract of the pipe facility on every backend: whole messages, the short-buffer error, the
// time-outs and the stop signal, a peer that goes away, and an instance that serves again.
#include "platform/pipe/pipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/process/process.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kPatienceMs = 10'000;

std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> values) { return values; }

class PipeTest : public testing::Test {
protected:
    void SetUp() override {
        uint32_t error = 0;
        server_ = CreatePipeInstance({name_, PipeDirection::Duplex, true, 65536}, error);
        ASSERT_TRUE(server_) << error;
    }

    // Connects a client to the instance, which listens first as a server's worker does (on Windows
    // a disconnected instance takes no client until it waits again).
    std::unique_ptr<PipeConnection> Connect() {
        uint32_t waited = 1;
        std::thread listener([&] { waited = server_->WaitForClient(nullptr); });
        uint32_t error = 0;
        auto client = ConnectToPipe(name_, PipeDirection::Duplex, kPatienceMs, error);
        EXPECT_TRUE(client) << error;
        listener.join();
        EXPECT_EQ(waited, 0u);
        return client;
    }

    const std::string name_ = test::UniqueName("qvsky-pipe-test");
    std::unique_ptr<PipeServerInstance> server_;
};

TEST_F(PipeTest, MessagesKeepTheirBoundariesBothWays) {
    const auto client = Connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Write(Bytes({1, 2, 3}), kPatienceMs, nullptr).Ok());
    ASSERT_TRUE(client->Write(Bytes({4}), kPatienceMs, nullptr).Ok());
    std::vector<uint8_t> buffer(16);
    PipeIoResult read = server_->Read(buffer, kPatienceMs, nullptr);
    ASSERT_TRUE(read.Ok());
    EXPECT_EQ(read.bytes, 3u);
    read = server_->Read(buffer, kPatienceMs, nullptr);
    ASSERT_TRUE(read.Ok());
    EXPECT_EQ(read.bytes, 1u);
    EXPECT_EQ(buffer[0], 4);

    ASSERT_TRUE(server_->Write(Bytes({9, 8}), kPatienceMs, nullptr).Ok());
    read = client->Read(buffer, kPatienceMs, nullptr);
    ASSERT_TRUE(read.Ok());
    EXPECT_EQ(read.bytes, 2u);
    EXPECT_EQ(buffer[1], 8);
}

TEST_F(PipeTest, AMessageLongerThanTheBufferFailsAsMoreData) {
    const auto client = Connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Write(std::vector<uint8_t>(30, 7), kPatienceMs, nullptr).Ok());
    std::vector<uint8_t> header(24);
    const PipeIoResult read = server_->Read(header, kPatienceMs, nullptr);
    EXPECT_EQ(read.error, kErrorMoreData);
    EXPECT_EQ(read.bytes, 24u);
}

TEST_F(PipeTest, ASilentPeerTimesOutAndAStopEndsTheWaitAtOnce) {
    const auto client = Connect();
    ASSERT_TRUE(client);
    std::vector<uint8_t> buffer(8);
    EXPECT_EQ(server_->Read(buffer, 50, nullptr).error, kErrorTimeout);

    PipeStopSignal stop;
    EXPECT_FALSE(stop.IsSet());
    std::thread stopper([&] {
        std::this_thread::sleep_for(milliseconds(50));
        stop.Set();
    });
    const auto start = Clock::now();
    EXPECT_EQ(server_->Read(buffer, kPatienceMs, &stop).error, kErrorOperationAborted);
    EXPECT_LT(Clock::now() - start, milliseconds(kPatienceMs / 2));
    stopper.join();
    EXPECT_TRUE(stop.IsSet());
    stop.Reset();
    EXPECT_FALSE(stop.IsSet());
    EXPECT_EQ(server_->Read(buffer, 20, &stop).error, kErrorTimeout) << "a reset signal no longer ends waits";
}

TEST_F(PipeTest, AStopEndsTheWaitForAClient) {
    PipeStopSignal stop;
    stop.Set();
    EXPECT_EQ(server_->WaitForClient(&stop), kErrorOperationAborted);
}

TEST_F(PipeTest, APeerThatClosesBreaksThePipe) {
    auto client = Connect();
    ASSERT_TRUE(client);
    client.reset();
    std::vector<uint8_t> buffer(8);
    EXPECT_EQ(server_->Read(buffer, kPatienceMs, nullptr).error, kErrorBrokenPipe);
}

TEST_F(PipeTest, AWriterToAPeerThatDoesNotReadTimesOut) {
    const auto client = Connect();
    ASSERT_TRUE(client);
    const std::vector<uint8_t> chunk(16384, 1);
    uint32_t error = 0;
    for (int i = 0; i < 1000 && error == 0; ++i) error = server_->Write(chunk, 100, nullptr).error;
    EXPECT_EQ(error, kErrorTimeout);
}

TEST_F(PipeTest, AnInstanceServesAgainAfterDisconnectAndKnowsBothEnds) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto client = Connect();
        ASSERT_TRUE(client);
        ASSERT_TRUE(server_->Write(Bytes({5}), kPatienceMs, nullptr).Ok());
        std::vector<uint8_t> buffer(4);
        EXPECT_TRUE(client->Read(buffer, kPatienceMs, nullptr).Ok());
        const auto serverSeen = client->PeerProcessId();
        const auto clientSeen = server_->PeerProcessId();
        ASSERT_TRUE(serverSeen && clientSeen);
        EXPECT_EQ(*serverSeen, *clientSeen) << "both ends live in this test process";
        EXPECT_TRUE(server_->PeerSessionId().has_value());
        std::thread closer([&client] {
            std::this_thread::sleep_for(milliseconds(20));
            std::vector<uint8_t> rest(4);
            client->Read(rest, 20, nullptr);
        });
        server_->Disconnect(200, nullptr);
        closer.join();
    }
}

TEST_F(PipeTest, AClientTalksOnlyToTheProcessItAccepts) {
    struct Case {
        const char* name;
        PipeServerProcessQuery accepted;
        bool connects;
    };
    const std::vector<Case> cases = {
        {"this process", [] { return std::optional<uint32_t>(CurrentProcessId()); }, true},
        {"another process", [] { return std::optional<uint32_t>(CurrentProcessId() + 1); }, false},
        {"no process known", [] { return std::optional<uint32_t>(); }, false},
        {"no query", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t waited = 1;
        std::thread listener([&] { waited = server_->WaitForClient(nullptr); });
        uint32_t error = 0;
        const auto client = ConnectToPipeServedBy(name_, PipeDirection::Duplex, kPatienceMs, c.accepted, error);
        listener.join();
        ASSERT_EQ(waited, 0u);
        EXPECT_EQ(client != nullptr, c.connects);
        EXPECT_EQ(error, c.connects ? 0u : kErrorAccessDenied);
        if (client) {
            ASSERT_TRUE(client->Write(Bytes({1}), kPatienceMs, nullptr).Ok());
        }
        // A refused server is left with a closed connection and nothing to read.
        std::vector<uint8_t> buffer(4);
        const PipeIoResult read = server_->Read(buffer, kPatienceMs, nullptr);
        EXPECT_EQ(read.Ok(), c.connects);
        EXPECT_EQ(read.error, c.connects ? 0u : kErrorBrokenPipe);
        server_->Disconnect(0, nullptr);
    }
}

TEST(PipeClientTest, AMissingPipeFailsAtOnce) {
    uint32_t error = 0;
    EXPECT_FALSE(ConnectToPipe(test::UniqueName("qvsky-no-pipe"), PipeDirection::Duplex, kPatienceMs, error));
    EXPECT_EQ(error, kErrorFileNotFound);
}

TEST(PipeOutboundTest, AReaderOfAnOutboundPipeGetsWholeMessages) {
    const std::string name = test::UniqueName("qvsky-pipe-out");
    uint32_t error = 0;
    const auto server = CreatePipeInstance({name, PipeDirection::Outbound, true, 65536}, error);
    ASSERT_TRUE(server) << error;
    const auto client = ConnectToPipe(name, PipeDirection::Outbound, kPatienceMs, error);
    ASSERT_TRUE(client) << error;
    ASSERT_EQ(server->WaitForClient(nullptr), 0u);
    ASSERT_TRUE(server->Write(std::vector<uint8_t>(100, 3), kPatienceMs, nullptr).Ok());
    std::vector<uint8_t> buffer(200);
    const PipeIoResult read = client->Read(buffer, kPatienceMs, nullptr);
    ASSERT_TRUE(read.Ok());
    EXPECT_EQ(read.bytes, 100u);
}

}  // namespace
}  // namespace qvsky::platform
