// The health wait on the fake manager in virtual time, the probe's transfers over a scripted
// connection, and the probe's checks against a server in this process on the real pipes.
#include "service/update/service_health.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "contract/frame.h"
#include "contract/normalizers.h"
#include "contract/record_encoders.h"
#include "platform/clock/clock_fake.h"
#include "platform/process/process.h"
#include "platform/service_control/service_control_fake.h"
#include "platform/testing/test_support.h"

namespace qvsky::service {
namespace {

using std::chrono::milliseconds;
namespace ipc = agent_contract::windows_ipc;

// The version that the record expects and that a healthy try reports.
constexpr char kExpectedVersion[] = "4.0.7.0";

// One try of the health wait: the service's process then, and what its probe answers.
struct Try {
    // 0 makes the fake manager report the service as stopped for that try.
    uint32_t processId;
    // The injected probe's return value for this try.
    bool answers = true;
    bool agentRunning = true;
    const char* version = kExpectedVersion;
};

struct HealthCase {
    const char* name;
    // The index is clamped, so the last try repeats for as long as the wait keeps going.
    std::vector<Try> tries;  // the last one repeats
    bool signedProgram = true;
    // The driver service's state in the fake manager; 0 adds no driver service at all.
    uint32_t driverState = platform::kServiceRunning;  // 0: no driver service
    bool driverWasRunning = true;
    bool driverFileVerified = true;
    bool healthy;
    // How many probes the wait is expected to make.
    size_t probes;
};

class WaitForHealthyServiceTest : public testing::TestWithParam<HealthCase> {};

platform::FakeServiceRecord Service(uint32_t state, uint32_t processId) {
    platform::FakeServiceRecord record;
    record.type = platform::kServiceWin32OwnProcess;
    record.state = state;
    record.processId = processId;
    return record;
}

TEST_P(WaitForHealthyServiceTest, CountsHealthyTriesOfOneProcess) {
    const HealthCase& c = GetParam();
    platform::FakeServiceControl control;
    platform::FakeClock clock;
    // Replaces the agent service's record with the one for the given try; the index is clamped to
    // the last entry.
    const auto setTry = [&](size_t index) {
        const Try& next = c.tries[std::min(index, c.tries.size() - 1)];
        control.Add(
            kAgentServiceName,
            Service(next.processId == 0 ? platform::kServiceStopped : platform::kServiceRunning, next.processId));
    };
    // The first try is in place before the wait queries the manager.
    setTry(0);
    if (c.driverState != 0) control.Add(kDriverServiceName, Service(c.driverState, 0));
    size_t probes = 0;
    std::vector<milliseconds> probedAt;
    ServiceHealthSystem system{{control, clock}, {}, {}, {}};
    // The probe checks that it was asked about its own try's process and records the virtual time.
    // It then moves the fake manager to the next try before answering, so the next query sees the
    // new state.
    system.probe = [&](uint32_t processId, agent_contract::AgentStatus& status) {
        const Try& now = c.tries[std::min(probes, c.tries.size() - 1)];
        EXPECT_EQ(processId, now.processId) << "the probe asks for the process of its own try";
        probedAt.push_back(clock.Monotonic());
        setTry(++probes);
        status.agentRunning = now.agentRunning;
        status.agentVersion = now.version;
        return now.answers;
    };
    system.serviceProgramSigned = [&](const std::string& directory) {
        EXPECT_EQ(directory, "install");
        return c.signedProgram;
    };
    system.driverFileVerified = [&](const std::string&) { return c.driverFileVerified; };
    UpdateTransactionRecord record;
    record.expected_version = kExpectedVersion;
    record.driver_was_running = c.driverWasRunning;

    EXPECT_EQ(WaitForHealthyService("install", record, system), c.healthy);
    EXPECT_EQ(probes, c.probes);
    // Only SleepFor moves the fake clock, so consecutive probes are exactly one try interval
    // apart.
    for (size_t i = 1; i < probedAt.size(); ++i) EXPECT_EQ(probedAt[i] - probedAt[i - 1], milliseconds(3000));
    // Waits that end unhealthy after more than three probes must have run until the 90,000 ms
    // time-out. The unsigned case and the driver-check failures end sooner.
    if (!c.healthy && c.signedProgram && c.probes > 3) {
        EXPECT_GE(clock.Monotonic(), milliseconds(90'000));
    }
}

// Counts traced: a failed third try gives 1, 2, 0, 1, 2, 3, so six probes; a restart gives 1, 2,
// 1, 2, 3, so five. A never-healthy agent is probed 30 times before the time-out. NoDriverService
// fails even though the driver did not run before, because the driver query itself fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaitForHealthyServiceTest,
    testing::Values(
        HealthCase{"ThreeHealthyTries", {{100}}, true, platform::kServiceRunning, true, true, true, 3},
        HealthCase{"ARestartBeforeTheThirdStartsTheCountAgain",
                   {{100}, {100}, {200}, {200}, {200}},
                   true,
                   platform::kServiceRunning,
                   true,
                   true,
                   true,
                   5},
        HealthCase{"AFailedTryStartsTheCountAgain",
                   {{100}, {100}, {100, false}, {100}, {100}, {100}},
                   true,
                   platform::kServiceRunning,
                   true,
                   true,
                   true,
                   6},
        HealthCase{"AgentNotRunningIsUnhealthyUntilTimeOut",
                   {{100, true, false}},
                   true,
                   platform::kServiceRunning,
                   true,
                   true,
                   false,
                   30},
        HealthCase{"AnotherVersionIsUnhealthy",
                   {{100, true, true, "4.0.6.0"}},
                   true,
                   platform::kServiceRunning,
                   true,
                   true,
                   false,
                   30},
        HealthCase{"AnUnsignedProgramIsNeverProbed", {{100}}, false, platform::kServiceRunning, true, true, false, 0},
        HealthCase{"ADriverThatRanMustRun", {{100}}, true, platform::kServiceStopped, true, true, false, 3},
        HealthCase{"ADriverThatDidNotRunMayBeStopped", {{100}}, true, platform::kServiceStopped, false, true, true, 3},
        HealthCase{"NoDriverService", {{100}}, true, 0, false, true, false, 3},
        HealthCase{"AnotherDriverFile", {{100}}, true, platform::kServiceRunning, true, false, false, 3}),
    [](const testing::TestParamInfo<HealthCase>& param) { return std::string(param.param.name); });

// A connection that answers each transfer from a script.
class ScriptedConnection final : public platform::PipeConnection {
public:
    // Reads and writes ignore their buffers; each call only takes the next scripted result.
    explicit ScriptedConnection(std::deque<platform::PipeIoResult> answers) : answers_(std::move(answers)) {}
    platform::PipeIoResult Read(std::span<uint8_t>, uint32_t timeoutMs, const platform::PipeStopSignal*) override {
        return Next(timeoutMs);
    }
    platform::PipeIoResult Write(std::span<const uint8_t>, uint32_t timeoutMs,
                                 const platform::PipeStopSignal*) override {
        return Next(timeoutMs);
    }
    // No peer process is known; TransferProbeBytes does not ask for one.
    std::optional<uint32_t> PeerProcessId() override { return std::nullopt; }
    size_t Calls() const { return calls_; }

private:
    // Checks the 5000 ms limit on every call and counts the call. Once the script runs out, it
    // answers with a time-out that moved nothing.
    platform::PipeIoResult Next(uint32_t timeoutMs) {
        EXPECT_EQ(timeoutMs, 5000u) << "each message within 5000 ms";
        ++calls_;
        if (answers_.empty()) return {platform::kErrorTimeout, 0};
        const platform::PipeIoResult answer = answers_.front();
        answers_.pop_front();
        return answer;
    }
    std::deque<platform::PipeIoResult> answers_;
    size_t calls_ = 0;
};

struct TransferCase {
    const char* name;
    std::deque<platform::PipeIoResult> answers;
    bool moved;
    size_t calls;
};

class TransferProbeBytesTest : public testing::TestWithParam<TransferCase> {};

TEST_P(TransferProbeBytesTest, MovesExactlyTheCount) {
    const TransferCase& c = GetParam();
    for (const ProbeTransfer direction : {ProbeTransfer::Send, ProbeTransfer::Receive}) {
        SCOPED_TRACE(direction == ProbeTransfer::Send ? "send" : "receive");
        ScriptedConnection connection(c.answers);
        // 24 bytes are moved, in both directions, for each case.
        std::vector<uint8_t> bytes(24);
        EXPECT_EQ(TransferProbeBytes(connection, bytes, direction), c.moved);
        EXPECT_EQ(connection.Calls(), c.calls);
    }
}

// Against the 24-byte buffer: 10 + 14 completes in two calls. A second call that moves 0, moves 15
// when only 14 remain, or times out fails. A broken pipe fails on the first call.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransferProbeBytesTest,
    testing::Values(TransferCase{"AtOnce", {{0, 24}}, true, 1}, TransferCase{"InPieces", {{0, 10}, {0, 14}}, true, 2},
                    TransferCase{"NothingMovedFails", {{0, 10}, {0, 0}}, false, 2},
                    TransferCase{"MoreThanAskedFails", {{0, 10}, {0, 15}}, false, 2},
                    TransferCase{"ATimeOutFails", {{0, 10}, {platform::kErrorTimeout, 0}}, false, 2},
                    TransferCase{"AFailureFails", {{platform::kErrorBrokenPipe, 0}}, false, 1}),
    [](const testing::TestParamInfo<TransferCase>& param) { return std::string(param.param.name); });

// An empty span needs no call at all and succeeds.
TEST(TransferProbeBytesTest, NothingToMoveSucceeds) {
    ScriptedConnection connection({});
    EXPECT_TRUE(TransferProbeBytes(connection, {}, ProbeTransfer::Receive));
    EXPECT_EQ(connection.Calls(), 0u);
}

agent_contract::AgentStatus HealthyStatus() {
    agent_contract::AgentStatus status;
    status.agentRunning = true;
    status.agentVersion = kExpectedVersion;
    status.statusText = "Protected";
    return status;
}

// What the server in this process answers: a header and a payload, each as one message.
struct ProbeReply {
    ipc::FrameHeader header;
    std::vector<uint8_t> payload;
};

// Only kind, type, id and length are set; magic, version and status keep their defaults, so the
// unchanged reply passes IsStatusAnswer.
ProbeReply GoodReply() {
    ProbeReply reply;
    reply.payload = agent_contract::EncodeAgentStatus(HealthyStatus());
    reply.header.kind = ipc::FrameKind::Response;
    reply.header.messageType = ipc::AgentMessageType::GetAgentStatus;
    reply.header.requestId = 1;
    // The length matches the encoded payload, so the reply is well formed until a case changes it.
    reply.header.payloadLength = static_cast<uint32_t>(reply.payload.size());
    return reply;
}

struct ProbeCase {
    const char* name;
    // Changes the good reply before it is served; nullptr serves it unchanged.
    void (*change)(ProbeReply&);
    bool servedByTheService;  // the server is the process the probe was told of
    bool probed;
};

class ProbeServiceStatusTest : public testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeServiceStatusTest, AcceptsOnlyTheServicesWellFormedAnswer) {
    const ProbeCase& c = GetParam();
    ProbeReply reply = GoodReply();
    if (c.change != nullptr) c.change(reply);
    const std::string name = platform::test::UniqueName("QVSkyProbe");
    uint32_t error = 0;
    // A pipe server in this process, so for the probe the serving process is this test's own.
    const std::unique_ptr<platform::PipeServerInstance> server =
        platform::CreatePipeInstance({.name = name, .firstInstance = true}, error);
    ASSERT_TRUE(server) << error;
    std::vector<uint8_t> request(64);
    // Starts as a failure, so a probe that never sent anything leaves received unsuccessful.
    platform::PipeIoResult received{platform::kErrorBrokenPipe, 0};  // nothing received yet
    // Serves one client: reads the request into a 64-byte buffer, writes the header and then any
    // payload as separate messages, then disconnects with a 2000 ms limit.
    std::thread serving([&] {
        if (server->WaitForClient(nullptr) != 0) return;
        received = server->Read(request, 10'000, nullptr);
        if (received.Ok()) {
            const auto header = ipc::EncodeFrameHeader(reply.header);
            if (server->Write(header, 10'000, nullptr).Ok() && !reply.payload.empty()) {
                server->Write(reply.payload, 10'000, nullptr);
            }
        }
        server->Disconnect(2000, nullptr);
    });
    const uint32_t self = platform::CurrentProcessId();
    agent_contract::AgentStatus status;
    // self + 1 names a process other than the server, so the probe must refuse before sending
    // anything.
    const bool probed = ProbeServiceStatus(c.servedByTheService ? self : self + 1, status, name);
    // Joined before received is read, so the server thread's write to it is complete.
    serving.join();
    EXPECT_EQ(probed, c.probed);
    if (!c.servedByTheService) {
        EXPECT_FALSE(received.Ok()) << "nothing was sent to another process";
    }
    if (c.probed) {
        // The decoded status must equal the normalised form of what the server encoded.
        EXPECT_EQ(status, agent_contract::NormalizeAgentStatus(HealthyStatus()));
        ASSERT_TRUE(received.Ok());
        ipc::FrameHeader asked;
        // Only the bytes actually received are decoded as the request header.
        ASSERT_TRUE(ipc::DecodeFrameHeader(std::span(request).first(received.bytes), asked));
        // The request must carry frame version 6, and the Version5 case shows that an answer with
        // version 5 is refused.
        EXPECT_EQ(asked.version, 6);
        EXPECT_EQ(asked.kind, ipc::FrameKind::Request);
        EXPECT_EQ(asked.messageType, ipc::AgentMessageType::GetAgentStatus);
        EXPECT_EQ(asked.requestId, 1u);
        EXPECT_EQ(asked.payloadLength, 0u);
        EXPECT_EQ(asked.status, ipc::FrameStatus::Ok);
    }
}

// OneExtraByte grows the payload and its length together, so the header passes and the decode
// refuses the trailing byte. PayloadAboveTheLimit is refused by the header check before any
// payload read. NoPayload passes the header but fails to decode an empty payload.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeServiceStatusTest,
    testing::Values(
        ProbeCase{"Healthy", nullptr, true, true}, ProbeCase{"ServedByAnotherProcess", nullptr, false, false},
        ProbeCase{"UpdateState7", [](ProbeReply& r) { r.payload[8] = 7; }, true, false},
        ProbeCase{"OneExtraByte",
                  [](ProbeReply& r) {
                      r.payload.push_back(0);
                      ++r.header.payloadLength;
                  },
                  true, false},
        ProbeCase{"Status1", [](ProbeReply& r) { r.header.status = ipc::FrameStatus::NotSupported; }, true, false},
        ProbeCase{"OtherMagic", [](ProbeReply& r) { r.header.magic ^= 1; }, true, false},
        ProbeCase{"Version5", [](ProbeReply& r) { r.header.version = 5; }, true, false},
        ProbeCase{"ARequestFrame", [](ProbeReply& r) { r.header.kind = ipc::FrameKind::Request; }, true, false},
        ProbeCase{"OtherType", [](ProbeReply& r) { r.header.messageType = ipc::AgentMessageType::Ping; }, true, false},
        ProbeCase{"OtherRequestId", [](ProbeReply& r) { r.header.requestId = 2; }, true, false},
        ProbeCase{"PayloadAboveTheLimit", [](ProbeReply& r) { r.header.payloadLength = 65'537; }, true, false},
        ProbeCase{"NoPayload",
                  [](ProbeReply& r) {
                      r.payload.clear();
                      r.header.payloadLength = 0;
                  },
                  true, false}),
    [](const testing::TestParamInfo<ProbeCase>& param) { return std::string(param.param.name); });

TEST(ProbeServiceStatusTest, NoPipeOrNoProcessFails) {
    agent_contract::AgentStatus status;
    // No pipe by that name exists, so the connection fails.
    EXPECT_FALSE(ProbeServiceStatus(platform::CurrentProcessId(), status, platform::test::UniqueName("QVSkyNoPipe")));
    // Process id 0 fails before any connection is tried.
    EXPECT_FALSE(ProbeServiceStatus(0, status, platform::test::UniqueName("QVSkyNoPipe")));
}

}  // namespace
}  // namespace qvsky::service
