// What only Linux can show here: another, unprivileged user (a child process as nobody) floods the
// control pipe with idle and trickling connections, reconnecting as they are dropped, or leaves the
// answers to 16 whole requests unread, while root's requests are answered within a second every time.
#include <gtest/gtest.h>

#include <atomic>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/testing/as_unprivileged_user_linux.h"
#include "platform/testing/eventually.h"
#include "platform/testing/test_support.h"
#include "service/core/pipes/control_pipe_server.h"
#include "service/core/pipes/testing/control_exchange.h"
#include "service/core/pipes/testing/prompt_answers.h"

namespace qvsky::service {
namespace {

using ipc::AgentMessageType;
using ipc::FrameStatus;
using Clock = std::chrono::steady_clock;

// The child test runs only when both this marker and the pipe's name are in its environment, so an
// ordinary run of the suite skips it.
constexpr char kChildMarker[] = "QVSKY_TEST_CONTROL_FLOOD_CHILD";
constexpr char kPipeVariable[] = "QVSKY_TEST_CONTROL_FLOOD_PIPE";
// Four times the default limit of 16 connections per session, so the server has to close at least
// 48 of them at any moment.
constexpr int kFloodConnections = 64;
// Bounds the child's loop; the parent keeps checking for prompt answers for as long as the child
// runs.
constexpr auto kFloodTime = std::chrono::milliseconds(2500);

// The child: 64 connections, the even ones silent, the odd ones sending a header byte by byte; any
// that the server closes is opened again at once.
TEST(ControlPipeFloodAsUserTest, HoldsSixtyFourConnections) {
    const char* name = std::getenv(kPipeVariable);
    if (std::getenv(kChildMarker) == nullptr || name == nullptr)
        GTEST_SKIP() << "started by AnotherUsersFloodDelaysNoAnswer";
    // A null entry is a connection not yet open, or one being reopened after a failed connect.
    std::vector<std::unique_ptr<platform::PipeConnection>> pipes(kFloodConnections);
    std::vector<size_t> sent(kFloodConnections, 0);
    // A Ping with no payload; the odd connections send it one byte per pass.
    const auto header = ipc::EncodeFrameHeader(test::RequestHeader(AgentMessageType::Ping, 0));
    const auto end = Clock::now() + kFloodTime;
    size_t opened = 0;
    while (Clock::now() < end) {
        for (size_t i = 0; i < pipes.size(); ++i) {
            if (pipes[i]) {
                std::array<uint8_t, 32> answer{};
                // A wait of 0 only polls: a time-out means the server still holds the connection,
                // and any other failure means it was closed.
                const platform::PipeIoResult result = pipes[i]->Read(answer, 0, nullptr);
                bool closed = !result.Ok() && result.error != platform::kErrorTimeout;
                // Stops one byte short of the whole header, so the request is never whole and
                // never reaches a worker; it only ages towards its request time-out in the
                // reception.
                const bool trickle = i % 2 == 1 && sent[i] + 1 < header.size();
                if (!closed && trickle) {
                    // The post-increment picks the next unsent byte. A failed write also counts as
                    // a close.
                    closed = !pipes[i]->Write(std::span(header).subspan(sent[i]++, 1), 100, nullptr).Ok();
                }
                if (!closed) continue;
            }
            uint32_t error = 0;
            // Reconnects without waiting. A refused connect leaves the entry null, and it is tried
            // again on the next pass; the byte count restarts with the new connection.
            pipes[i] = platform::ConnectToPipe(name, platform::PipeDirection::Duplex, 0, error);
            sent[i] = 0;
            if (pipes[i]) ++opened;
        }
        // 20 ms per pass over 2500 ms allows at most about 125 passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Counts every successful connect, reconnects included; at least 64 shows that the flood
    // really reached the server.
    EXPECT_GE(opened, static_cast<size_t>(kFloodConnections));
}

TEST(ControlPipeFloodTest, AnotherUsersFloodDelaysNoAnswer) {
    if (!platform::test::IsRoot()) GTEST_SKIP() << "needs root to act as another user";
    const std::string name = platform::test::UniqueName("qvsky-control-flood");
    AgentControlPipeServer server(
        [](const ipc::FrameHeader& header, std::span<const uint8_t> payload) {
            return DispatchControlRequest(WithMissingComponentDefaults({}), header, payload);
        },
        nullptr, {.pipeName = name});
    ASSERT_TRUE(server.Start());
    // The child learns the pipe's name through this variable.
    ASSERT_EQ(setenv(kPipeVariable, name.c_str(), 1), 0);

    std::atomic<bool> flooding{true};
    // Runs the child as nobody and ends the parent's loop when it exits; an exit code of 0 means
    // the child's own checks passed.
    std::thread flood([&] {
        EXPECT_EQ(platform::test::RunTestsAsNobody("ControlPipeFloodAsUserTest.*", kChildMarker), 0);
        flooding = false;
    });
    int answered = 0;
    while (flooding.load()) {
        // Root's session is counted apart from nobody's, so the flood must not delay this answer.
        test::ExpectPromptAnswers(name, 1);
        answered += 2;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    flood.join();
    unsetenv(kPipeVariable);
    // Each pass adds 2, so more than 10 needs at least 6 passes to complete while the child ran.
    EXPECT_GT(answered, 10);
}

constexpr char kUnreadChildMarker[] = "QVSKY_TEST_CONTROL_UNREAD_CHILD";
// Names a file that the parent creates to tell the child to let go of its connections.
constexpr char kDoneVariable[] = "QVSKY_TEST_CONTROL_UNREAD_DONE";

// The child: 16 connections, each with a whole Ping whose answer it never reads, all held open until
// the parent has made its file.
TEST(ControlPipeUnreadAsUserTest, HoldsSixteenUnreadAnswers) {
    const char* name = std::getenv(kPipeVariable);
    const char* done = std::getenv(kDoneVariable);
    if (std::getenv(kUnreadChildMarker) == nullptr || name == nullptr || done == nullptr) {
        GTEST_SKIP() << "started by AnotherUsersUnreadAnswersDelayNoAnswer";
    }
    // Sixteen requests fill the default per-session limit exactly, and every slot stays taken by
    // an answer that nobody reads.
    const auto pipes = test::OpenUnreadRequests(name, AgentMessageType::Ping, 16);
    ASSERT_EQ(pipes.size(), 16u);
    // Keeps the pipes open, and so the answers unread, for up to 60 seconds while the parent
    // checks root's answers.
    EXPECT_TRUE(platform::test::Eventually([done] { return std::filesystem::exists(done); }, std::chrono::seconds(60)));
}

// Learns sessions from the system and counts the connections of nobody.
class NobodyCountingIdentity final : public platform::IPipePeerIdentity {
public:
    // The connections whose learnt session is nobody's id.
    std::atomic<int> fromNobody{0};
    bool IsAdministrator(platform::PipeServerInstance& connection) override {
        return platform::SystemPipePeerIdentity().IsAdministrator(connection);
    }
    std::optional<uint32_t> SessionId(platform::PipeServerInstance& connection) override {
        const std::optional<uint32_t> session = platform::SystemPipePeerIdentity().SessionId(connection);
        // On Linux the session is the user, so this matches nobody's connections.
        if (session == platform::test::kNobodyId) ++fromNobody;
        return session;
    }
};

TEST(ControlPipeFloodTest, AnotherUsersUnreadAnswersDelayNoAnswer) {
    if (!platform::test::IsRoot()) GTEST_SKIP() << "needs root to act as another user";
    const std::string name = platform::test::UniqueName("qvsky-control-unread");
    NobodyCountingIdentity identity;
    AgentControlPipeServer server(
        [](const ipc::FrameHeader& header, std::span<const uint8_t> payload) {
            return DispatchControlRequest(WithMissingComponentDefaults({}), header, payload);
        },
        nullptr, {.pipeName = name}, identity);
    ASSERT_TRUE(server.Start());
    platform::test::TempFolder folder;
    const std::string done = folder.Utf8("done");
    ASSERT_EQ(setenv(kPipeVariable, name.c_str(), 1), 0);
    ASSERT_EQ(setenv(kDoneVariable, done.c_str(), 1), 0);

    std::thread child(
        [] { EXPECT_EQ(platform::test::RunTestsAsNobody("ControlPipeUnreadAsUserTest.*", kUnreadChildMarker), 0); });
    // Waits until all 16 of nobody's connections are counted, so that its slots are full before
    // root is checked.
    EXPECT_TRUE(platform::test::Eventually([&] { return identity.fromNobody.load() == 16; }));
    test::ExpectPromptAnswers(name, 5);
    // Creating the file releases the child.
    std::ofstream(done).flush();
    // Joined only after the release; before it, the child would keep waiting for the file.
    child.join();
    unsetenv(kPipeVariable);
    unsetenv(kDoneVariable);
}

}  // namespace
}  // namespace qvsky::service
