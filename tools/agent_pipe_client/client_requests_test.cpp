// The client's words as requests: the bytes each verb puts on the pipe, and the words it refuses
// before anything is sent.
#include "tools/agent_pipe_client/client_requests.h"

#include <gtest/gtest.h>

#include "contract/payload_writer.h"
#include "contract/request_encoders.h"

namespace qvsky::tools {
namespace {

using Type = ipc::AgentMessageType;
// A fixed "now" makes the relative pause exact: "+600" must give 1700000600.
constexpr int64_t kNow = 1'700'000'000;

// The expected count payload is a plain u32 written with the payload writer, so
// EncodeMaxCountPayload must produce the same bytes.
std::vector<uint8_t> Count(uint32_t count) {
    std::vector<uint8_t> payload;
    agent_contract::WritePayloadU32(payload, count);
    return payload;
}

// The expected pause payload, one i64 as the pause verb writes it.
std::vector<uint8_t> Deadline(int64_t deadline) {
    std::vector<uint8_t> payload;
    agent_contract::WritePayloadI64(payload, deadline);
    return payload;
}

// payload is compared only when the words are accepted.
struct RequestCase {
    const char* caseName;
    std::vector<std::string> words;
    std::optional<Type> type;  // nothing: refused
    std::vector<uint8_t> payload;
};

// SetConfiguration expects an empty payload, because its bytes are made later from the agent's
// answer. RecentBlocksAboveTheLimit expects 5000 to come out as 1024, and CountNegative fails
// because the count is parsed as unsigned.
const RequestCase kCases[] = {
    {"Ping", {"ping"}, Type::Ping, {}},
    {"Status", {"status"}, Type::GetAgentStatus, {}},
    {"Configuration", {"configuration"}, Type::GetAgentConfiguration, {}},
    {"Statistics", {"statistics"}, Type::GetStatistics, {}},
    {"Diagnostics", {"diagnostics"}, Type::GetSupportDiagnostics, {}},
    {"Autostart", {"autostart"}, Type::GetServiceAutostart, {}},
    {"Sync", {"sync"}, Type::RequestSync, {}},
    {"StatusWithAWord", {"status", "now"}, std::nullopt, {}},
    {"RecentBlocksDefault", {"recent-blocks"}, Type::GetRecentBlockedConnections, Count(1024)},
    {"RecentBlocksAboveTheLimit", {"recent-blocks", "5000"}, Type::GetRecentBlockedConnections, Count(1024)},
    {"BlockHistory", {"block-history", "1000"}, Type::GetBlockHistory, Count(1000)},
    {"LogEntriesNone", {"log-entries", "0"}, Type::GetLogEntries, Count(0)},
    {"Quarantines", {"quarantines", "7"}, Type::GetActiveQuarantines, Count(7)},
    {"CountNotANumber", {"quarantines", "7x"}, std::nullopt, {}},
    {"CountNegative", {"recent-blocks", "-1"}, std::nullopt, {}},
    {"CountTwice", {"recent-blocks", "1", "2"}, std::nullopt, {}},
    {"ProtectionOff", {"protection", "off"}, Type::SetProtectionEnabled, {0}},
    {"ProtectionOn", {"protection", "on"}, Type::SetProtectionEnabled, {1}},
    {"ProtectionWithoutSwitch", {"protection"}, std::nullopt, {}},
    {"ProtectionOtherWord", {"protection", "maybe"}, std::nullopt, {}},
    {"SetAutostartOn", {"set-autostart", "on"}, Type::SetServiceAutostart, {1}},
    {"PauseUntilResumed", {"pause", "-1"}, Type::SetProtectionPause, Deadline(-1)},
    {"PauseResume", {"pause", "0"}, Type::SetProtectionPause, Deadline(0)},
    {"PauseAtATime", {"pause", "1700003600"}, Type::SetProtectionPause, Deadline(1'700'003'600)},
    {"PauseForAWhile", {"pause", "+600"}, Type::SetProtectionPause, Deadline(kNow + 600)},
    {"PauseForNegativeWhile", {"pause", "+-5"}, std::nullopt, {}},
    {"PauseWithoutDeadline", {"pause"}, std::nullopt, {}},
    {"DisplayPreferences",
     {"display-preferences", "sv_SE", "off"},
     Type::SetDisplayPreferences,
     agent_contract::EncodeDesktopDisplayPreferences({"sv_SE", false})},
    {"DisplayPreferencesWithoutSwitch", {"display-preferences", "sv_SE"}, std::nullopt, {}},
    {"SetConfiguration", {"set-configuration", "debug=on", "language=sv_SE"}, Type::SetAgentConfiguration, {}},
    {"SetConfigurationUnknownField", {"set-configuration", "colour=red"}, std::nullopt, {}},
    {"SetConfigurationBadSwitch", {"set-configuration", "verbose=maybe"}, std::nullopt, {}},
    {"SetConfigurationBadDeadline", {"set-configuration", "paused-until=soon"}, std::nullopt, {}},
    {"SetConfigurationWithoutEquals", {"set-configuration", "debug"}, std::nullopt, {}},
    {"SetConfigurationWithoutFields", {"set-configuration"}, std::nullopt, {}},
    {"UnknownVerb", {"reboot"}, std::nullopt, {}},
    {"NoVerb", {}, std::nullopt, {}},
};

class ClientRequestTest : public testing::TestWithParam<RequestCase> {};

// Whether a request was made must match the case, with the error shown when it does not; every
// refusal must also give a reason.
TEST_P(ClientRequestTest, WordsToRequest) {
    const RequestCase& c = GetParam();
    std::string error;
    const std::optional<ClientRequest> request = ParseClientRequest(c.words, kNow, error);
    ASSERT_EQ(request.has_value(), c.type.has_value()) << error;
    if (!request) {
        EXPECT_FALSE(error.empty());
        return;
    }
    EXPECT_EQ(request->type, *c.type);
    EXPECT_EQ(request->payload, c.payload);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientRequestTest, testing::ValuesIn(kCases),
                         [](const auto& param) { return std::string(param.param.caseName); });

// Only the named fields may change: clientCredential and showBlockNotifications are set beforehand
// and must keep those values.
TEST(ClientConfigurationFieldsTest, NamedFieldsChangeTheOthersStay) {
    agent_contract::AgentConfiguration configuration;
    configuration.clientCredential = "kept";
    configuration.showBlockNotifications = true;
    std::string error;
    ASSERT_TRUE(ApplyConfigurationFields(
        {{"debug", "on"}, {"verbose", "true"}, {"language", "sv_SE"}, {"paused-until", "-1"}}, configuration, error));
    EXPECT_TRUE(configuration.debugMode);
    EXPECT_TRUE(configuration.verboseMode);
    EXPECT_EQ(configuration.languageCode, "sv_SE");
    EXPECT_EQ(configuration.localProtectionPausedUntilUnixSeconds, -1);
    EXPECT_TRUE(configuration.showBlockNotifications);
    EXPECT_EQ(configuration.clientCredential, "kept");
}

// The reason contains a line break; the event must still come out as a single line that holds the
// kind and the block's fields.
TEST(ClientEventLineTest, OneLineWhateverTheTexts) {
    agent_contract::AgentEvent event;
    event.kind = agent_contract::AgentEventKind::ConnectionBlocked;
    agent_contract::BlockedConnectionRecord block;
    block.hostname = "bad.example";
    block.countryCode = "SE";
    block.reason = "listed\nby the cloud";
    event.blockNotice = block;
    const std::string line = DescribeEvent(event);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_NE(line.find("kind=ConnectionBlocked"), std::string::npos);
    EXPECT_NE(line.find("hostname=bad.example"), std::string::npos);
    EXPECT_NE(line.find("country=SE"), std::string::npos);
}

}  // namespace
}  // namespace qvsky::tools
