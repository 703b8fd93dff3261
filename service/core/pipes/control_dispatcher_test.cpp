// What the dispatcher decides beyond the pipe table: missing operations, the list failure rule, the
// diagnostics size bound, the pause's answers, and the payload-length check.
#include "service/core/pipes/control_dispatcher.h"

#include <gtest/gtest.h>

#include "contract/little_endian.h"
#include "contract/record_decoders.h"
#include "contract/record_encoders.h"

namespace qvsky::service {
namespace {

using namespace agent_contract;
using ipc::AgentMessageType;
using ipc::FrameStatus;

// Only type and length are set. The other fields keep FrameHeader's defaults, which must pass the
// header check for the Ok expectations below to hold.
ipc::FrameHeader Request(AgentMessageType type, size_t payloadSize) {
    ipc::FrameHeader header;
    header.messageType = type;
    header.payloadLength = static_cast<uint32_t>(payloadSize);
    return header;
}

// The header's length always agrees with the payload here; only the last test builds a
// disagreement.
ipc::ControlResponse Dispatch(const ControlRequestHandlers& handlers, AgentMessageType type,
                              const std::vector<uint8_t>& payload = {}) {
    return DispatchControlRequest(handlers, Request(type, payload.size()), payload);
}

// Four-byte little-endian maximum of 10, the only payload shape ListMaximum accepts.
const std::vector<uint8_t> kMaximumTen{10, 0, 0, 0};

// Every function in `none` is empty. The list request needs a valid maximum, or BadRequest would
// come before Failed.
TEST(ControlDispatcherTest, AMissingOperationAnswersFailed) {
    const ControlRequestHandlers none;
    for (const auto type : {AgentMessageType::GetAgentStatus, AgentMessageType::GetServiceAutostart,
                            AgentMessageType::RequestSync, AgentMessageType::GetSupportDiagnostics}) {
        SCOPED_TRACE(static_cast<int>(type));
        EXPECT_EQ(Dispatch(none, type).status, FrameStatus::Failed);
    }
    EXPECT_EQ(Dispatch(none, AgentMessageType::GetLogEntries, kMaximumTen).status, FrameStatus::Failed);
}

// Traced: status encodes a default record, a refused protection change is Failed, a refused pause
// is AccessDenied, and an empty quarantine list encodes to four zero bytes (count 0).
TEST(ControlDispatcherTest, MissingComponentsAnswerTheirDefaults) {
    const ControlRequestHandlers defaults = WithMissingComponentDefaults({});
    const auto status = Dispatch(defaults, AgentMessageType::GetAgentStatus);
    EXPECT_EQ(status.status, FrameStatus::Ok);
    EXPECT_EQ(status.payload, EncodeAgentStatus(AgentStatus{}));
    EXPECT_EQ(Dispatch(defaults, AgentMessageType::SetProtectionEnabled, {1}).status, FrameStatus::Failed);
    EXPECT_EQ(Dispatch(defaults, AgentMessageType::SetProtectionPause, std::vector<uint8_t>(8)).status,
              FrameStatus::AccessDenied);
    const auto list = Dispatch(defaults, AgentMessageType::GetActiveQuarantines, kMaximumTen);
    EXPECT_EQ(list.status, FrameStatus::Ok);
    EXPECT_EQ(list.payload, std::vector<uint8_t>(4, 0));
    EXPECT_FALSE(defaults.getServiceAutostart) << "autostart has no neutral answer";
    EXPECT_FALSE(defaults.getSupportDiagnostics);
}

// The operation returns one record that encodes to none, so the answer is Failed with an empty
// payload, not a count of zero.
TEST(ControlDispatcherTest, RecordsThatDoNotEncodeAreAFailureNotAnEmptyList) {
    ControlRequestHandlers handlers;
    LogEntry huge;
    huge.message.assign(70000, 'x');  // beyond every bound of the list
    handlers.getLogEntries = [&](uint32_t) { return std::vector<LogEntry>{huge}; };
    const auto answer = Dispatch(handlers, AgentMessageType::GetLogEntries, kMaximumTen);
    EXPECT_EQ(answer.status, FrameStatus::Failed);
    EXPECT_TRUE(answer.payload.empty());
}

// The sizes sit on both sides of each end of the allowed 1 to 65536 range.
TEST(ControlDispatcherTest, DiagnosticsMustBeOneTo64KiBBytes) {
    ControlRequestHandlers handlers;
    for (const size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{65537}}) {
        SCOPED_TRACE(size);
        handlers.getSupportDiagnostics = [size] { return std::string(size, 'd'); };
        const auto answer = Dispatch(handlers, AgentMessageType::GetSupportDiagnostics);
        const bool fits = size >= 1 && size <= 65536;
        EXPECT_EQ(answer.status, fits ? FrameStatus::Ok : FrameStatus::Failed);
        EXPECT_EQ(answer.payload.size(), fits ? size : 0);
        EXPECT_EQ(answer.header.payloadLength, answer.payload.size());
    }
}

// -5 reaches the operation as -1. The second store rewrites the same eight bytes as 77, which the
// operation refuses, giving AccessDenied.
TEST(ControlDispatcherTest, APauseDeadlineBelowZeroMeansUntilResumedAndARefusalIsAccessDenied) {
    ControlRequestHandlers handlers;
    int64_t seen = 0;
    handlers.setProtectionPause = [&](int64_t deadline) {
        seen = deadline;
        return deadline != 77;
    };
    std::vector<uint8_t> payload(8);
    StoreLittleEndian(payload, static_cast<uint64_t>(int64_t{-5}));
    EXPECT_EQ(Dispatch(handlers, AgentMessageType::SetProtectionPause, payload).status, FrameStatus::Ok);
    EXPECT_EQ(seen, -1);
    StoreLittleEndian(payload, 77);
    EXPECT_EQ(Dispatch(handlers, AgentMessageType::SetProtectionPause, payload).status, FrameStatus::AccessDenied);
}

TEST(ControlDispatcherTest, TheConfigurationAnswerNeverCarriesTheCredential) {
    ControlRequestHandlers handlers;
    handlers.getAgentConfiguration = [] {
        AgentConfiguration configuration;
        configuration.clientCredential = "secret-client-key";
        configuration.debugMode = true;
        return configuration;
    };
    const auto answer = Dispatch(handlers, AgentMessageType::GetAgentConfiguration);
    ASSERT_EQ(answer.status, FrameStatus::Ok);
    AgentConfiguration sent;
    ASSERT_TRUE(DecodeAgentConfiguration(answer.payload, sent));
    EXPECT_TRUE(sent.clientCredential.empty());
    EXPECT_TRUE(sent.debugMode);
    // Searching the raw bytes also shows the credential appears in no other encoded field.
    const std::string bytes(answer.payload.begin(), answer.payload.end());
    EXPECT_EQ(bytes.find("secret-client-key"), std::string::npos);
}

// The header claims two bytes but one arrives, so the answer is BadRequest before decoding, in
// both the response and its header.
TEST(ControlDispatcherTest, APayloadThatDisagreesWithItsHeaderIsABadRequest) {
    const ControlRequestHandlers defaults = WithMissingComponentDefaults({});
    const std::vector<uint8_t> payload{1};
    const auto answer = DispatchControlRequest(defaults, Request(AgentMessageType::SetProtectionEnabled, 2), payload);
    EXPECT_EQ(answer.status, FrameStatus::BadRequest);
    EXPECT_EQ(answer.header.status, FrameStatus::BadRequest);
}

}  // namespace
}  // namespace qvsky::service
