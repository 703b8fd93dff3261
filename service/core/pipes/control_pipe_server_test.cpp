// The control pipe over real pipes, with the operations bound to fakes: every message type's answer
// and its malformed-payload answer, the administrator check, framing faults, list clamps, that
// stalled clients hold neither a worker nor Stop, that an answer nobody reads holds no worker, keeps
// its session's slot and survives the stop.
#include "service/core/pipes/control_pipe_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "contract/list_encoders.h"
#include "contract/little_endian.h"
#include "contract/payload_writer.h"
#include "contract/record_encoders.h"
#include "platform/pipe/pipe_fake.h"
#include "platform/testing/eventually.h"
#include "platform/testing/test_support.h"
#include "service/core/pipes/testing/control_exchange.h"
#include "service/core/pipes/testing/prompt_answers.h"

namespace qvsky::service {
namespace {

using namespace agent_contract;
using ipc::AgentMessageType;
using ipc::FrameStatus;
using Clock = std::chrono::steady_clock;

AgentStatus FakeStatus() {
    AgentStatus status;
    status.agentRunning = true;
    status.statusText = "all good";
    return status;
}

AgentConfiguration FakeConfiguration() {
    AgentConfiguration configuration;
    configuration.debugMode = true;
    configuration.languageCode = "sv_SE";
    return configuration;
}

BlockedConnectionRecord FakeBlock(int i) {
    BlockedConnectionRecord record;
    record.unixTimestamp = i;
    record.address = "10.0.0." + std::to_string(i % 250);
    return record;
}

ActiveQuarantineRecord FakeQuarantine() {
    ActiveQuarantineRecord record;
    record.remoteAddress = "192.0.2.1";
    return record;
}

// Four bytes, least significant first: U32(5) gives {5, 0, 0, 0}, which is why a five-byte {5, 0,
// 0, 0, 0} is malformed.
std::vector<uint8_t> U32(uint32_t value) {
    std::vector<uint8_t> bytes(4);
    StoreLittleEndian(bytes, value);
    return bytes;
}

// The cast keeps the two's-complement bits, so a negative value is sent as its eight raw bytes.
std::vector<uint8_t> I64(int64_t value) {
    std::vector<uint8_t> bytes(8);
    StoreLittleEndian(bytes, static_cast<uint64_t>(value));
    return bytes;
}

// Operations that answer fixed values and remember what reached them.
struct FakeOperations {
    // Each set operation counts its call; the pre-increment makes the comparison true, so every
    // change reports success.
    std::atomic<int> changes{0};
    std::atomic<uint32_t> lastMaximum{0};
    std::atomic<int64_t> lastPause{0};
    // The number of records the fake returns whatever maximum it gets; the clamp test raises it to
    // 1500.
    size_t blockCount = 2;
    std::string diagnostics = "report";

    ControlRequestHandlers Bind() {
        ControlRequestHandlers h;
        h.getAgentStatus = [] { return FakeStatus(); };
        h.getAgentConfiguration = [] { return FakeConfiguration(); };
        h.setAgentConfiguration = [this](const AgentConfiguration&) { return ++changes > 0; };
        h.setProtectionEnabled = [this](bool) { return ++changes > 0; };
        h.getServiceAutostart = [](bool& automatic) {
            automatic = true;
            return true;
        };
        h.setServiceAutostart = [this](bool) { return ++changes > 0; };
        // A refused sync, which the message table expects to be answered Failed.
        h.requestSync = [] { return false; };
        h.getStatistics = [] { return StatisticsSnapshot{5, 100}; };
        // Shared by both list operations; remembers the maximum that reached it, so a test can see
        // what the dispatcher passed on.
        const auto blocks = [this](uint32_t maximum) {
            lastMaximum = maximum;
            std::vector<BlockedConnectionRecord> records;
            for (size_t i = 0; i < blockCount; ++i) records.push_back(FakeBlock(static_cast<int>(i)));
            return records;
        };
        h.getRecentBlockedConnections = blocks;
        h.getBlockHistory = blocks;
        h.getLogEntries = [](uint32_t) { return std::vector<LogEntry>{{LogSeverity::Warning, 9, "Debug", "hello"}}; };
        h.getActiveQuarantines = [](uint32_t) { return std::vector<ActiveQuarantineRecord>{FakeQuarantine()}; };
        h.getSupportDiagnostics = [this] { return diagnostics; };
        h.setDisplayPreferences = [this](const DesktopDisplayPreferences&) { return ++changes > 0; };
        h.setProtectionPause = [this](int64_t deadline) {
            lastPause = deadline;
            return true;
        };
        return h;
    }
};

// Answers one session for every connection, the one the test set last.
class SwitchedSessionIdentity final : public platform::IPipePeerIdentity {
public:
    // Read on every connection, so a test can move new connections to another session while older
    // ones keep the count they were given.
    std::atomic<uint32_t> session{7};
    std::atomic<int> asked{0};  // connections whose session was learnt
    // Never an administrator; the tests that use this identity send only requests that need no
    // administrator.
    bool IsAdministrator(platform::PipeServerInstance&) override { return false; }
    std::optional<uint32_t> SessionId(platform::PipeServerInstance&) override {
        ++asked;
        return session.load();
    }
};

class ControlPipeServerTest : public testing::Test {
protected:
    // Over the fixture's identity unless another is given.
    void StartServer(ControlPipeSettings settings = {}, platform::IPipePeerIdentity* identity = nullptr) {
        // Each fixture uses its own name, so tests running side by side never meet on one pipe.
        settings.pipeName = name_;
        server_ = std::make_unique<AgentControlPipeServer>(
            [this, handlers = operations_.Bind()](const ipc::FrameHeader& header, std::span<const uint8_t> payload) {
                ++handled_;
                if (throwInHandler_) throw std::runtime_error("boom");
                return DispatchControlRequest(handlers, header, payload);
            },
            [this](const std::string& line) {
                const std::lock_guard lock(logMutex_);
                logged_ += line;
            },
            settings, identity != nullptr ? *identity : identity_);
        ASSERT_TRUE(server_->Start());
    }

    std::optional<test::ControlReply> Send(AgentMessageType type, const std::vector<uint8_t>& payload = {}) {
        return test::ExchangeControlRequest(name_, test::RequestHeader(type, payload.size()), payload);
    }

    const std::string name_ = platform::test::UniqueName("qvsky-control");
    FakeOperations operations_;
    platform::FakePipePeerIdentity identity_;
    SwitchedSessionIdentity switched_;
    std::atomic<bool> throwInHandler_{false};
    std::atomic<int> handled_{0};  // requests that reached the handler
    std::mutex logMutex_;          // workers may log side by side
    std::string logged_;
    std::unique_ptr<AgentControlPipeServer> server_;
};

struct MessageCase {
    std::string name;
    uint16_t type;
    std::vector<uint8_t> payload;
    FrameStatus status;
    std::vector<uint8_t> answer;
    // Null for the cases whose header stays well formed.
    std::function<void(ipc::FrameHeader&)> alter;  // makes the header malformed
};

std::vector<MessageCase> MessageCases() {
    const std::vector<uint8_t> none;
    // Three bytes, the wrong size for every fixed-size payload in the table.
    const std::vector<uint8_t> junk{1, 2, 3};
    // Raw numbers let the table also name types that have no enumerator, such as 0 and 22.
    const auto type = [](AgentMessageType t) { return static_cast<uint16_t>(t); };
    const auto ok = FrameStatus::Ok;
    const auto bad = FrameStatus::BadRequest;
    std::vector<MessageCase> cases = {
        {"Ping", type(AgentMessageType::Ping), none, ok, none, nullptr},
        {"PingWithPayload", type(AgentMessageType::Ping), {0}, bad, none, nullptr},
        {"GetAgentStatus", type(AgentMessageType::GetAgentStatus), none, ok, EncodeAgentStatus(FakeStatus()), nullptr},
        {"GetAgentStatusWithPayload", type(AgentMessageType::GetAgentStatus), junk, bad, none, nullptr},
        {"GetAgentConfiguration", type(AgentMessageType::GetAgentConfiguration), none, ok,
         EncodeAgentConfiguration(FakeConfiguration()), nullptr},
        {"GetAgentConfigurationWithPayload", type(AgentMessageType::GetAgentConfiguration), junk, bad, none, nullptr},
        {"SetAgentConfiguration", type(AgentMessageType::SetAgentConfiguration),
         EncodeAgentConfiguration(FakeConfiguration()), ok, none, nullptr},
        {"SetAgentConfigurationMalformed", type(AgentMessageType::SetAgentConfiguration), junk, bad, none, nullptr},
        {"SetProtectionEnabled", type(AgentMessageType::SetProtectionEnabled), {1}, ok, none, nullptr},
        {"SetProtectionEnabledNotABool", type(AgentMessageType::SetProtectionEnabled), {2}, bad, none, nullptr},
        {"GetServiceAutostart", type(AgentMessageType::GetServiceAutostart), none, ok, {1}, nullptr},
        {"GetServiceAutostartWithPayload", type(AgentMessageType::GetServiceAutostart), {0}, bad, none, nullptr},
        {"SetServiceAutostart", type(AgentMessageType::SetServiceAutostart), {0}, ok, none, nullptr},
        {"SetServiceAutostartTwoBytes", type(AgentMessageType::SetServiceAutostart), {0, 0}, bad, none, nullptr},
        {"RequestSyncRefused", type(AgentMessageType::RequestSync), none, FrameStatus::Failed, none, nullptr},
        {"RequestSyncWithPayload", type(AgentMessageType::RequestSync), {1}, bad, none, nullptr},
        {"GetStatistics", type(AgentMessageType::GetStatistics), none, ok, EncodeStatisticsSnapshot({5, 100}, 16),
         nullptr},
        {"GetStatisticsWithPayload", type(AgentMessageType::GetStatistics), {1}, bad, none, nullptr},
        {"GetRecentBlockedConnections", type(AgentMessageType::GetRecentBlockedConnections), U32(5), ok,
         EncodeBlockedConnectionList({FakeBlock(0), FakeBlock(1)}), nullptr},
        {"GetRecentBlockedConnectionsThreeBytes",
         type(AgentMessageType::GetRecentBlockedConnections),
         {5, 0, 0},
         bad,
         none,
         nullptr},
        {"GetBlockHistory", type(AgentMessageType::GetBlockHistory), U32(5), ok,
         EncodeBlockedConnectionList({FakeBlock(0), FakeBlock(1)}), nullptr},
        {"GetBlockHistoryFiveBytes", type(AgentMessageType::GetBlockHistory), {5, 0, 0, 0, 0}, bad, none, nullptr},
        {"GetLogEntries", type(AgentMessageType::GetLogEntries), U32(1), ok,
         EncodeLogEntryList({{LogSeverity::Warning, 9, "Debug", "hello"}}), nullptr},
        {"GetLogEntriesNoMaximum", type(AgentMessageType::GetLogEntries), none, bad, none, nullptr},
        {"GetActiveQuarantines", type(AgentMessageType::GetActiveQuarantines), U32(1), ok,
         EncodeActiveQuarantineList({FakeQuarantine()}, 65536), nullptr},
        {"GetActiveQuarantinesNoMaximum", type(AgentMessageType::GetActiveQuarantines), junk, bad, none, nullptr},
        {"GetSupportDiagnostics",
         type(AgentMessageType::GetSupportDiagnostics),
         none,
         ok,
         {'r', 'e', 'p', 'o', 'r', 't'},
         nullptr},
        {"GetSupportDiagnosticsWithPayload", type(AgentMessageType::GetSupportDiagnostics), {1}, bad, none, nullptr},
        {"SetDisplayPreferencesMalformed", type(AgentMessageType::SetDisplayPreferences), junk, bad, none, nullptr},
        {"SetProtectionPause", type(AgentMessageType::SetProtectionPause), I64(1000), ok, none, nullptr},
        {"SetProtectionPauseSevenBytes",
         type(AgentMessageType::SetProtectionPause),
         {1, 2, 3, 4, 5, 6, 7},
         bad,
         none,
         nullptr},
        {"MessageTypeZero", 0, none, bad, none, nullptr},
        {"MessageType22", 22, none, bad, none, nullptr},
        {"KindResponse", 1, none, bad, none, [](ipc::FrameHeader& h) { h.kind = ipc::FrameKind::Response; }},
        {"Status6", 1, none, bad, none, [](ipc::FrameHeader& h) { h.status = static_cast<FrameStatus>(6); }},
        {"WrongMagic", 1, none, bad, none, [](ipc::FrameHeader& h) { h.magic = 0x41535651; }},
        {"Version5", 1, none, bad, none, [](ipc::FrameHeader& h) { h.version = 5; }},
    };
    // Reserved types are answered NotSupported even with a junk payload, so no payload check is
    // reached for them.
    for (const uint16_t reserved : std::initializer_list<uint16_t>{5, 6, 14, 15, 21}) {
        cases.push_back(
            {"Reserved" + std::to_string(reserved), reserved, junk, FrameStatus::NotSupported, none, nullptr});
    }
    return cases;
}

class ControlMessageTest : public ControlPipeServerTest, public testing::WithParamInterface<MessageCase> {};

TEST_P(ControlMessageTest, AnswersAsTheTableSays) {
    StartServer();
    const MessageCase& c = GetParam();
    // A distinct requestId and reserved1 value that the answer must echo.
    ipc::FrameHeader header = test::RequestHeader(static_cast<AgentMessageType>(c.type), c.payload.size(), 0xABCD);
    header.reserved1 = 3;
    // Applied last, so each malformed case differs from a good request only in that field.
    if (c.alter) c.alter(header);
    const auto reply = test::ExchangeControlRequest(name_, header, c.payload);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.status, c.status);
    EXPECT_EQ(reply->payload, c.answer);
    // Checks that the answer header is a well-formed Response that echoes the type, reserved1 and
    // requestId of the request, that its length matches the payload actually sent, and that
    // reserved2 is zeroed.
    EXPECT_EQ(reply->header.magic, ipc::kFrameMagic);
    EXPECT_EQ(reply->header.version, ipc::kFrameVersion);
    EXPECT_EQ(reply->header.kind, ipc::FrameKind::Response);
    EXPECT_EQ(static_cast<uint16_t>(reply->header.messageType), c.type);
    EXPECT_EQ(reply->header.reserved1, 3);
    EXPECT_EQ(reply->header.requestId, 0xABCDu);
    EXPECT_EQ(reply->header.payloadLength, c.answer.size());
    EXPECT_EQ(reply->header.reserved2, 0);
}

INSTANTIATE_TEST_SUITE_P(EveryMessage, ControlMessageTest, testing::ValuesIn(MessageCases()),
                         [](const testing::TestParamInfo<MessageCase>& c) { return c.param.name; });

TEST_F(ControlPipeServerTest, ANonAdministratorIsRefusedTheChangesBeforeThePayloadIsRead) {
    // Both payloads, a well-formed {1} and a malformed {9, 9, 9}, must be refused alike. That
    // shows the administrator check in Answer runs before the handler decodes anything.
    identity_.administrator = false;
    StartServer();
    for (const auto type : {AgentMessageType::SetAgentConfiguration, AgentMessageType::SetProtectionEnabled,
                            AgentMessageType::SetServiceAutostart}) {
        SCOPED_TRACE(static_cast<int>(type));
        for (const std::vector<uint8_t>& payload : {std::vector<uint8_t>{1}, std::vector<uint8_t>{9, 9, 9}}) {
            const auto reply = Send(type, payload);
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->header.status, FrameStatus::AccessDenied);
            EXPECT_TRUE(reply->payload.empty());
        }
    }
    EXPECT_EQ(operations_.changes, 0);
    // SetDisplayPreferences is not among the three types that need an administrator, so its
    // malformed payload reaches the handler and gets BadRequest.
    const auto reply = Send(AgentMessageType::SetDisplayPreferences, {9});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.status, FrameStatus::BadRequest) << "other changes need no administrator";
}

TEST_F(ControlPipeServerTest, HeaderAndPayloadInOneMessageGetNoAnswer) {
    StartServer();
    const std::vector<uint8_t> payload{1};
    // The reception asks only for the header's bytes; a message that carries more is a broken
    // request, and the connection is dropped without an answer.
    EXPECT_FALSE(test::ExchangeControlRequest(
        name_, test::RequestHeader(AgentMessageType::SetProtectionEnabled, payload.size()), payload, true));
    EXPECT_EQ(operations_.changes, 0);
    // The drop happens in the reception, so the workers stay free.
    EXPECT_TRUE(Send(AgentMessageType::Ping)) << "the worker goes on";
}

TEST_F(ControlPipeServerTest, APayloadOver64KiBIsRefusedWithoutBeingRead) {
    StartServer();
    // The client announces more than it ever sends: an answer proves nothing was waited for.
    const auto reply =
        test::ExchangeControlRequest(name_, test::RequestHeader(AgentMessageType::SetAgentConfiguration, 65537), {});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.status, FrameStatus::BadRequest);
    // A refusal is a header alone.
    EXPECT_EQ(reply->header.payloadLength, 0u);
}

TEST_F(ControlPipeServerTest, APayloadOver64KiBThatIsSentStillGetsItsAnswer) {
    StartServer();
    // After the refusal the reception reads and drops what follows in pieces of up to 4096 bytes:
    // 70,000 bytes make 17 full pieces and one of 368. Once the payload is consumed, the client's
    // close no longer takes the answer with it.
    const std::vector<uint8_t> payload(70'000, 0x5A);
    const auto reply = test::ExchangeControlRequest(
        name_, test::RequestHeader(AgentMessageType::SetAgentConfiguration, payload.size()), payload);
    ASSERT_TRUE(reply) << "the answer was thrown away with the unread payload";
    EXPECT_EQ(reply->header.status, FrameStatus::BadRequest);
    // Refused by its length alone, before any handler runs.
    EXPECT_EQ(operations_.changes, 0);
}

TEST_F(ControlPipeServerTest, ListMaximumsAreClamped) {
    // More records than any clamp allows, so the count in the answer shows the clamp.
    operations_.blockCount = 1500;
    StartServer();
    struct Case {
        uint32_t asked;
        uint32_t reachesOperation;
        uint32_t answered;
    };
    // A maximum of 5000 reaches the operation as 1024 and 1024 records are answered; 0 and 3 pass
    // unchanged.
    for (const Case c : {Case{5000, 1024, 1024}, Case{0, 0, 0}, Case{3, 3, 3}}) {
        SCOPED_TRACE(c.asked);
        const auto reply = Send(AgentMessageType::GetBlockHistory, U32(c.asked));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->header.status, FrameStatus::Ok);
        EXPECT_EQ(operations_.lastMaximum, c.reachesOperation);
        ASSERT_GE(reply->payload.size(), 4u);
        // The first four bytes of a list answer hold its record count, little-endian.
        EXPECT_EQ(LoadLittleEndian(std::span(reply->payload).first(4)), c.answered);
    }
}

TEST_F(ControlPipeServerTest, AnOperationThatThrowsAnswersFailed) {
    // Answer catches the exception, logs its text and answers Failed, so the worker lives on.
    throwInHandler_ = true;
    StartServer();
    const auto reply = Send(AgentMessageType::Ping);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.status, FrameStatus::Failed);
    const std::lock_guard lock(logMutex_);
    EXPECT_NE(logged_.find("boom"), std::string::npos);
}

TEST_F(ControlPipeServerTest, WithoutAHandlerEveryWellFormedRequestIsNotSupported) {
    // With a null handler, every request whose header is well formed reaches the NotSupported
    // branch in Answer.
    AgentControlPipeServer server(nullptr, nullptr, {.pipeName = name_});
    ASSERT_TRUE(server.Start());
    const auto reply = Send(AgentMessageType::Ping);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.status, FrameStatus::NotSupported);
}

TEST_F(ControlPipeServerTest, ClientsThatConnectAndStallHoldNoWorker) {
    // Eight silent connections, one per worker. If each one held a worker, the Ping would wait
    // until the 200 ms time-out dropped them.
    StartServer({.requestTimeoutMs = 200});
    std::vector<std::unique_ptr<platform::PipeConnection>> stalled;
    for (size_t i = 0; i < AgentControlPipeServer::kWorkerCount; ++i) {
        uint32_t error = 0;
        stalled.push_back(platform::ConnectToPipe(name_, platform::PipeDirection::Duplex, 10'000, error));
        ASSERT_TRUE(stalled.back()) << error;
    }
    const auto reply = Send(AgentMessageType::Ping);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.status, FrameStatus::Ok);
}

// True when the server has closed the connection; false while it holds it.
bool ClosedByServer(platform::PipeConnection& pipe) {
    // A 20 ms wait that ends in a time-out means the connection is still held.
    std::array<uint8_t, 1> byte{};
    const platform::PipeIoResult result = pipe.Read(byte, 20, nullptr);
    return !result.Ok() && result.error != platform::kErrorTimeout;
}

// 64 connections of one session that send nothing: 16 are held until their time-out, the rest are
// closed at once, and another session's requests are answered at once meanwhile.
TEST_F(ControlPipeServerTest, ASessionHoldsAtMost16IdleConnectionsAndOthersAreAnsweredAtOnce) {
    // Every connection counts as session 7 until the test switches it.
    StartServer({}, &switched_);
    std::vector<std::unique_ptr<platform::PipeConnection>> idle;
    for (int i = 0; i < 64; ++i) {
        uint32_t error = 0;
        idle.push_back(platform::ConnectToPipe(name_, platform::PipeDirection::Duplex, 10'000, error));
        ASSERT_TRUE(idle.back()) << error;
    }
    size_t held = 0;
    // The 16 admitted connections are dropped only at the default 5000 ms request time-out, so
    // ending the wait at 4000 ms checks them while they are still held.
    const auto until = Clock::now() + std::chrono::milliseconds(4000);
    do {
        held = static_cast<size_t>(
            std::count_if(idle.begin(), idle.end(), [](const auto& pipe) { return !ClosedByServer(*pipe); }));
    } while (held > 16 && Clock::now() < until);
    EXPECT_EQ(held, 16u);

    // A fresh session has its own count, so its connections are admitted even though session 7 is
    // full.
    switched_.session = 8;
    test::ExpectPromptAnswers(name_, 5);
}

// One session's 16 whole requests whose answers it never reads nor closes: the workers are free
// once the answers are written, so another session's requests are answered at once.
TEST_F(ControlPipeServerTest, ASessionsUnreadAnswersDelayNoOtherSession) {
    StartServer({}, &switched_);
    // Sixteen whole requests fill session 7's slots, and each connection keeps its slot after its
    // answer is written.
    const auto unread = test::OpenUnreadRequests(name_, AgentMessageType::Ping, 16);
    ASSERT_EQ(unread.size(), 16u);
    // Every one of them counted as the first session's before the session changes.
    ASSERT_TRUE(platform::test::Eventually([&] { return switched_.asked.load() == 16; }));

    switched_.session = 8;
    test::ExpectPromptAnswers(name_, 5);
}

// What the connections whose requests were sent hold: an answer, or a close by the server.
struct Holding {
    size_t answers = 0;
    size_t closed = 0;
};

Holding WhatTheyHold(const std::vector<std::unique_ptr<platform::PipeConnection>>& pipes) {
    // Reading a header consumes the answer. A time-out counts as neither an answer nor a close, so
    // the two sums can fall short of the number of pipes.
    Holding holding;
    for (const auto& pipe : pipes) {
        std::array<uint8_t, ipc::kFrameHeaderSize> header{};
        const platform::PipeIoResult got = pipe->Read(header, 2000, nullptr);
        if (got.Ok()) {
            ++holding.answers;
        } else if (got.error != platform::kErrorTimeout) {
            ++holding.closed;
        }
    }
    return holding;
}

struct UnreadCase {
    std::string name;
    uint32_t answerTimeoutMs;
    bool moreAfterTheTimeOut;  // 40 more connections once the first ones' answer time-out has passed
};

class UnreadAnswersTest : public ControlPipeServerTest, public testing::WithParamInterface<UnreadCase> {};

// Session A's connections with whole requests whose answers it never reads: no more than 16 hold an
// answer at once, also past the answer time-out (the answers of the first ones are thrown away by
// then where a disconnect can, else those connections are still held), the others are refused;
// session B is answered at once throughout, and A's slots come back when it closes its connections.
TEST_P(UnreadAnswersTest, ASessionHoldsAtMost16UnreadAnswers) {
    constexpr uint32_t kSessionA = 7;
    constexpr uint32_t kSessionB = 8;
    const UnreadCase& c = GetParam();
    StartServer({.answerTimeoutMs = c.answerTimeoutMs}, &switched_);
    int seen = 0;  // connections whose session the server learnt
    std::vector<std::unique_ptr<platform::PipeConnection>> unread;
    const auto openAsA = [&] {
        // The true flag is passed through to OpenUnreadRequests as it stands; its effect is
        // decided there.
        switched_.session = kSessionA;
        for (auto& pipe : test::OpenUnreadRequests(name_, AgentMessageType::Ping, 40, true)) {
            unread.push_back(std::move(pipe));
        }
        // The server is expected to have learnt the session of all 40 before the switch to B, or
        // some of them would be counted against B.
        seen += 40;
        // Every one of them counted as A's before the session changes.
        ASSERT_TRUE(platform::test::Eventually([&] { return switched_.asked.load() == seen; }));
    };
    const auto expectBAnsweredAtOnce = [&] {
        switched_.session = kSessionB;
        test::ExpectPromptAnswers(name_, 1);
        // Takes in B's connection too, so the next batch's wait counts from the right total.
        seen = switched_.asked.load();
    };

    openAsA();
    expectBAnsweredAtOnce();
    if (c.moreAfterTheTimeOut) {
        // Twice the answer time-out: with 200 ms, 400 ms pass, so the first answers' deadlines are
        // gone. The reception then disconnects those connections where it can and frees their
        // slots, or keeps them until their clients close.
        std::this_thread::sleep_for(std::chrono::milliseconds(c.answerTimeoutMs * 2));
        openAsA();
        expectBAnsweredAtOnce();
    }
    const Holding holding = WhatTheyHold(unread);
    // A disconnected connection reads as closed, so even with 80 connections and freed slots, no
    // more than 16 ever hold an answer.
    EXPECT_LE(holding.answers, 16u);
    // With no time-out passed, exactly the first 16 are answered and the other 24 are closed at
    // once.
    if (!c.moreAfterTheTimeOut) EXPECT_EQ(holding.answers, 16u);
    EXPECT_EQ(holding.answers + holding.closed, unread.size()) << "the others are refused";

    // Closing A's connections lets the reception see each close, drop the connection and return
    // its slot. This happens asynchronously, so the next check retries. The temporaries from each
    // retry close again right after they are counted.
    unread.clear();
    switched_.session = kSessionA;
    EXPECT_TRUE(platform::test::Eventually([&] {
        return WhatTheyHold(test::OpenUnreadRequests(name_, AgentMessageType::Ping, 16, true)).answers == 16;
    })) << "A's slots came back";
}

INSTANTIATE_TEST_SUITE_P(UnreadAnswers, UnreadAnswersTest,
                         testing::ValuesIn(std::vector<UnreadCase>{{"HeldUntilClosed", 5000, false},
                                                                   {"PastTheAnswerTimeOut", 200, true}}),
                         [](const testing::TestParamInfo<UnreadCase>& c) { return c.param.name; });

// Unread answers of nearly the largest size, one per worker: with its header each passes 65,536
// bytes, yet fits the pipe, so no worker waits for its client to read and another is answered at
// once.
TEST_F(ControlPipeServerTest, UnreadAnswersOfNearlyTheLargestSizeHoldNoWorker) {
    // Together with its header, such an answer fits the pipe's buffer, which Start sized for a
    // header plus the largest payload.
    operations_.diagnostics = std::string(65'520, 'd');
    StartServer();
    const auto unread =
        test::OpenUnreadRequests(name_, AgentMessageType::GetSupportDiagnostics, AgentControlPipeServer::kWorkerCount);
    ASSERT_EQ(unread.size(), AgentControlPipeServer::kWorkerCount);
    // Every worker has taken one of these requests before the prompt answer is asked for.
    ASSERT_TRUE(platform::test::Eventually(
        [&] { return handled_.load() == static_cast<int>(AgentControlPipeServer::kWorkerCount); }));
    test::ExpectPromptAnswers(name_, 1);
}

// A request answered while the server stops: its answer still reaches the client that reads it
// only after the stop.
TEST_F(ControlPipeServerTest, AnAnswerUnreadAtTheStopIsReadAfterIt) {
    StartServer();
    uint32_t error = 0;
    const auto pipe = platform::ConnectToPipe(name_, platform::PipeDirection::Duplex, 10'000, error);
    ASSERT_TRUE(pipe) << error;
    // A zero-length Ping is whole once its header is read.
    ASSERT_TRUE(
        pipe->Write(ipc::EncodeFrameHeader(test::RequestHeader(AgentMessageType::Ping, 0, 0x51)), 1000, nullptr).Ok());
    ASSERT_TRUE(platform::test::Eventually([&] { return handled_.load() == 1; }));
    // Stop lets the worker finish writing the answer, and then the connection is closed rather
    // than disconnected, so the client can still read it.
    server_->Stop();

    std::array<uint8_t, ipc::kFrameHeaderSize> answer{};
    const platform::PipeIoResult got = pipe->Read(answer, 1000, nullptr);
    // Reading after the stop returns the whole header as one piece, echoing requestId 0x51.
    ASSERT_TRUE(got.Ok()) << got.error;
    ASSERT_EQ(got.bytes, answer.size());
    ipc::FrameHeader header;
    ASSERT_TRUE(DecodeFrameHeader(answer, header));
    EXPECT_EQ(header.status, FrameStatus::Ok);
    EXPECT_EQ(header.requestId, 0x51u);
}

TEST_F(ControlPipeServerTest, StopReturnsWithinASecondWhileASilentClientIsConnected) {
    // Many rounds, because the stop racing the connection is timing-dependent.
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        StartServer();
        uint32_t error = 0;
        const auto silent = platform::ConnectToPipe(name_, platform::PipeDirection::Duplex, 10'000, error);
        ASSERT_TRUE(silent) << error;
        const auto start = Clock::now();
        // Stop sets the signal that the reception waits on, so it ends without waiting for the
        // silent client's 5000 ms request time-out.
        server_->Stop();
        ASSERT_LT(Clock::now() - start, std::chrono::seconds(1));
        // Frees the pipe's name before the next round's Start, which fails when the name is taken.
        server_.reset();
    }
}

}  // namespace
}  // namespace qvsky::service
