// WindowsAgentClient against the fake agent service in this process: one row per operation and per
// way an answer can fail, each checking what the client returned or raised and what the fake saw.
#include "desktop/shell/agent_client.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "contract/list_encoders.h"
#include "desktop/shell/status_texts.h"
#include "platform/process/process.h"
#include "platform/testing/test_support.h"
#include "tools/fake_agent_service/fake_agent.h"

namespace qvsky::agent_contract {
namespace {

using tools::FakeAgentService;
using tools::ScriptedAnswer;
using Type = windows_ipc::AgentMessageType;
using Status = windows_ipc::FrameStatus;

// The identity every client in this file reports; ExpectFallbackStatus requires it even when the
// service gives no answer.
constexpr char kIdentity[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The text GetSupportDiagnostics returns both when no service answers and when the answer is
// empty.
constexpr char kFallbackDiagnostics[] =
    "QV Skyrampart Support Diagnostics\nagent.available=false\nstatusText=Agent control channel unavailable\n";

// A unique name per call keeps tests that run side by side off each other's pipes.
tools::FakeAgentPipes UniquePipes() {
    const std::string name = platform::test::UniqueName("qvsky-agent-client");
    return {name + ".Control", name + ".Events"};
}

// Without accepted, the check names this process and so passes for the fake here; a test passes
// another query to make it fail.
AgentClientSeams SeamsFor(const tools::FakeAgentPipes& pipes, platform::PipeServerProcessQuery accepted = {}) {
    AgentClientSeams seams;
    seams.controlPipeName = pipes.control;
    seams.eventPipeName = pipes.events;
    seams.acceptedServer =
        accepted ? std::move(accepted) : [] { return std::optional<uint32_t>(platform::CurrentProcessId()); };
    seams.identityProvider = [] { return std::string(kIdentity); };
    return seams;
}

// The text a change raised, or "" when it returned.
std::string Raised(const std::function<void()>& change) {
    try {
        change();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

// What GetStatus returns when the control channel yields no usable answer, whether through no
// service, a rejected server, a wrong request id or type, or silence.
void ExpectFallbackStatus(const AgentStatus& status) {
    EXPECT_EQ(status.statusText, "Agent control channel unavailable");
    EXPECT_EQ(status.platformAgentName, "QVSkyAPI");
    EXPECT_EQ(status.agentVersion, "4.0.6.0");
    EXPECT_EQ(status.deviceIdentity, kIdentity);
    EXPECT_EQ(status.deviceIdentityState, DeviceIdentityState::Present);
    EXPECT_EQ(status.protectionState, ProtectionState::Unknown);
    EXPECT_TRUE(status.notificationsEnabled);
    EXPECT_EQ(status.protectionPauseMaxSeconds, 604800u);
}

// Turns a braced byte list into a vector for WithPayload.
std::vector<uint8_t> Hex(std::initializer_list<uint8_t> bytes) { return bytes; }

// Each of these builders sets one field of ScriptedAnswer and leaves the rest at its defaults.
ScriptedAnswer WithStatus(Status status) {
    ScriptedAnswer answer;
    answer.status = status;
    return answer;
}

ScriptedAnswer WithPayload(std::vector<uint8_t> payload) {
    ScriptedAnswer answer;
    answer.payload = std::move(payload);
    return answer;
}

ScriptedAnswer Raw(ScriptedAnswer::Kind kind) {
    ScriptedAnswer answer;
    answer.kind = kind;
    return answer;
}

// 1025 blocked-connection records: one more than a list may hold.
std::vector<uint8_t> OverlongList() {
    std::vector<uint8_t> payload = EncodeBlockedConnectionList(std::vector<BlockedConnectionRecord>(1024));
    payload[0] = 0x01;
    payload[1] = 0x04;
    const std::vector<uint8_t> record(payload.begin() + 4, payload.begin() + 4 + (payload.size() - 4) / 1024);
    payload.insert(payload.end(), record.begin(), record.end());
    return payload;
}

// One journal entry as the fake decoded it; an empty text means no arguments.
struct Expected {
    Type type;
    std::string decoded;
};

// arrange may be null. journal is compared entry by entry, after everything arrange sent has been
// cleared.
struct ClientCase {
    const char* name;
    std::function<void(FakeAgentService&)> arrange;
    std::function<void(WindowsAgentClient&)> act;
    std::vector<Expected> journal;  // what the fake saw, in order
};

// Built once as a static, so the parameters ValuesIn takes stay valid for the whole run.
const std::vector<ClientCase>& Cases() {
    static const std::vector<ClientCase> cases = {
        {"StatusIsTheServicesOwn",
         nullptr,
         [](WindowsAgentClient& client) {
             const AgentStatus status = client.GetStatus();
             EXPECT_EQ(status.statusText, "Protected");
             EXPECT_EQ(status.protectionState, ProtectionState::Protected);
             EXPECT_TRUE(status.agentRunning);
         },
         {{Type::GetAgentStatus, ""}}},
        {"StatusOfAnotherRequestIdFallsBack",
         [](FakeAgentService& fake) {
             fake.SetRawMode(true);
             fake.Script(Type::GetAgentStatus, Raw(ScriptedAnswer::Kind::OtherRequestId));
         },
         [](WindowsAgentClient& client) { ExpectFallbackStatus(client.GetStatus()); },
         {{Type::GetAgentStatus, ""}}},
        {"StatusOfAnotherTypeFallsBack",
         [](FakeAgentService& fake) {
             fake.SetRawMode(true);
             fake.Script(Type::GetAgentStatus, Raw(ScriptedAnswer::Kind::OtherType));
         },
         [](WindowsAgentClient& client) { ExpectFallbackStatus(client.GetStatus()); },
         {{Type::GetAgentStatus, ""}}},
        {"StatusWithoutAnswerFallsBack",
         [](FakeAgentService& fake) {
             fake.SetRawMode(true);
             fake.Script(Type::GetAgentStatus, Raw(ScriptedAnswer::Kind::NoAnswer));
         },
         [](WindowsAgentClient& client) { ExpectFallbackStatus(client.GetStatus()); },
         {{Type::GetAgentStatus, ""}}},
        {"StatisticsAfterAPartialHeaderAreZero",
         [](FakeAgentService& fake) {
             fake.SetRawMode(true);
             ScriptedAnswer partial = Raw(ScriptedAnswer::Kind::Partial);
             // The fake sends only 10 bytes of the answer, and the client reports all-zero
             // statistics instead of waiting for the rest.
             partial.partialBytes = 10;
             fake.Script(Type::GetStatistics, partial);
         },
         [](WindowsAgentClient& client) { EXPECT_EQ(client.GetStatistics(), StatisticsSnapshot{}); },
         {{Type::GetStatistics, ""}}},
        {"ConfigurationAnsweredIsNormalised",
         [](FakeAgentService& fake) {
             AgentConfiguration configuration;
             configuration.languageCode = "sv_SE";
             // -1 is set here and expected back from QueryConfiguration below.
             configuration.localProtectionPausedUntilUnixSeconds = -1;
             fake.ReplaceConfiguration(configuration);
         },
         [](WindowsAgentClient& client) {
             EXPECT_EQ(client.GetConfiguration().languageCode, "sv_SE");
             const auto answered = client.QueryConfiguration();
             ASSERT_TRUE(answered);
             EXPECT_EQ(answered->localProtectionPausedUntilUnixSeconds, -1);
         },
         {{Type::GetAgentConfiguration, ""}, {Type::GetAgentConfiguration, ""}}},
        {"ConfigurationFailedFallsBackOrTellsTheFailure",
         [](FakeAgentService& fake) { fake.Script(Type::GetAgentConfiguration, WithStatus(Status::Failed)); },
         [](WindowsAgentClient& client) {
             EXPECT_EQ(client.GetConfiguration(), AgentConfiguration{});
             // On a failed answer, GetConfiguration gives defaults while QueryConfiguration tells
             // the failure with nullopt; each asks the fake, hence two journal entries.
             EXPECT_EQ(client.QueryConfiguration(), std::nullopt);
         },
         {{Type::GetAgentConfiguration, ""}, {Type::GetAgentConfiguration, ""}}},
        {"AccessDeniedIsARefusalNotALostConnection",
         [](FakeAgentService& fake) { fake.Script(Type::SetServiceAutostart, WithStatus(Status::AccessDenied)); },
         [](WindowsAgentClient& client) {
             EXPECT_EQ(Raised([&] { client.SetServiceAutostart(true); }), kAgentRefusedChange);
         },
         {{Type::SetServiceAutostart, "enabled=true"}}},
        {"FailedIsAChangeNotApplied",
         [](FakeAgentService& fake) { fake.Script(Type::SetDisplayPreferences, WithStatus(Status::Failed)); },
         [](WindowsAgentClient& client) {
             // "sv" is sent as languageCode=sv_SE, so the client normalizes the language before
             // sending.
             EXPECT_EQ(Raised([&] { client.SetDisplayPreferences({"sv", false}); }), kAgentChangeNotApplied);
         },
         {{Type::SetDisplayPreferences, "languageCode=sv_SE showBlockNotifications=false"}}},
        {"NotSupportedIsTheUnavailableChannel",
         [](FakeAgentService& fake) { fake.Script(Type::RequestSync, WithStatus(Status::NotSupported)); },
         [](WindowsAgentClient& client) {
             EXPECT_EQ(Raised([&] { client.RequestSync(); }), kAgentControlChannelUnavailable);
         },
         {{Type::RequestSync, ""}}},
        {"BadRequestIsTheUnavailableChannel",
         [](FakeAgentService& fake) { fake.Script(Type::SetProtectionEnabled, WithStatus(Status::BadRequest)); },
         [](WindowsAgentClient& client) {
             EXPECT_EQ(Raised([&] { client.SetProtectionEnabled(false); }), kAgentControlChannelUnavailable);
         },
         {{Type::SetProtectionEnabled, "enabled=false"}}},
        {"ChangesThatSucceedReturn",
         nullptr,
         [](WindowsAgentClient& client) {
             EXPECT_EQ(Raised([&] { client.SetProtectionEnabled(true); }), "");
             EXPECT_EQ(Raised([&] { client.SetServiceAutostart(false); }), "");
             EXPECT_EQ(Raised([&] { client.RequestSync(); }), "");
         },
         {{Type::SetProtectionEnabled, "enabled=true"},
          {Type::SetServiceAutostart, "enabled=false"},
          {Type::RequestSync, ""}}},
        {"StatisticsOf15BytesAreZero",
         [](FakeAgentService& fake) { fake.Script(Type::GetStatistics, WithPayload(std::vector<uint8_t>(15, 1))); },
         [](WindowsAgentClient& client) { EXPECT_EQ(client.GetStatistics(), StatisticsSnapshot{}); },
         {{Type::GetStatistics, ""}}},
        {"StatisticsOf17BytesAreZero",
         [](FakeAgentService& fake) { fake.Script(Type::GetStatistics, WithPayload(std::vector<uint8_t>(17, 1))); },
         [](WindowsAgentClient& client) { EXPECT_EQ(client.GetStatistics(), StatisticsSnapshot{}); },
         {{Type::GetStatistics, ""}}},
        {"StatisticsOf16Bytes",
         [](FakeAgentService& fake) {
             // Two little-endian u64 values: bytes 0 to 7 hold 9, which becomes
             // fetchedAtUnixSeconds, and bytes 8 to 15 hold 7, which becomes knownThreatCount. The
             // 15 and 17 byte rows show that only exactly 16 bytes decode.
             fake.Script(Type::GetStatistics, WithPayload(Hex({9, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0})));
         },
         [](WindowsAgentClient& client) {
             EXPECT_EQ(client.GetStatistics(), (StatisticsSnapshot{.knownThreatCount = 7, .fetchedAtUnixSeconds = 9}));
         },
         {{Type::GetStatistics, ""}}},
        {"AutostartByte2IsFalse",
         [](FakeAgentService& fake) { fake.Script(Type::GetServiceAutostart, WithPayload(Hex({2}))); },
         [](WindowsAgentClient& client) { EXPECT_FALSE(client.IsServiceAutostartEnabled()); },
         {{Type::GetServiceAutostart, ""}}},
        {"AutostartByte1IsTrue",
         [](FakeAgentService& fake) { fake.Script(Type::GetServiceAutostart, WithPayload(Hex({1}))); },
         [](WindowsAgentClient& client) { EXPECT_TRUE(client.IsServiceAutostartEnabled()); },
         {{Type::GetServiceAutostart, ""}}},
        {"ListOf1025RecordsIsEmpty",
         [](FakeAgentService& fake) { fake.Script(Type::GetBlockHistory, WithPayload(OverlongList())); },
         [](WindowsAgentClient& client) { EXPECT_TRUE(client.GetBlockHistory(1000).empty()); },
         {{Type::GetBlockHistory, "maxCount=1000"}}},
        {"ListWithATrailingByteIsEmpty",
         [](FakeAgentService& fake) {
             std::vector<uint8_t> payload = EncodeBlockedConnectionList({BlockedConnectionRecord{}});
             // One extra byte after a valid list makes the client drop the whole list.
             payload.push_back(0);
             fake.Script(Type::GetRecentBlockedConnections, WithPayload(payload));
         },
         [](WindowsAgentClient& client) { EXPECT_TRUE(client.GetRecentBlockedConnections(50).empty()); },
         {{Type::GetRecentBlockedConnections, "maxCount=50"}}},
        {"ListsAreNormalised",
         [](FakeAgentService& fake) {
             BlockedConnectionRecord record;
             record.address = " 203.0.113.5 ";
             // The record reaches the fake as a published block; the client returns its address
             // trimmed.
             fake.PublishBlock(record);
         },
         [](WindowsAgentClient& client) {
             const auto records = client.GetRecentBlockedConnections(50);
             ASSERT_EQ(records.size(), 1u);
             EXPECT_EQ(records[0].address, "203.0.113.5");
         },
         {{Type::GetRecentBlockedConnections, "maxCount=50"}}},
        {"QuarantinesAreNormalised",
         [](FakeAgentService& fake) {
             ActiveQuarantineRecord record;
             record.remoteAddress = "\t198.51.100.4 ";
             fake.Script(Type::GetActiveQuarantines, WithPayload(EncodeActiveQuarantineList({record}, 65536)));
         },
         [](WindowsAgentClient& client) {
             const auto records = client.GetActiveQuarantines(10);
             ASSERT_EQ(records.size(), 1u);
             EXPECT_EQ(records[0].remoteAddress, "198.51.100.4");
         },
         {{Type::GetActiveQuarantines, "maxCount=10"}}},
        {"LogEntriesAskFor1024At5000",
         nullptr,
         [](WindowsAgentClient& client) { EXPECT_TRUE(client.GetLogEntries(5000).empty()); },
         {{Type::GetLogEntries, "maxCount=1024"}}},
        {"EmptyDiagnosticsFallBack",
         [](FakeAgentService& fake) { fake.Script(Type::GetSupportDiagnostics, WithPayload({})); },
         [](WindowsAgentClient& client) { EXPECT_EQ(client.GetSupportDiagnostics(), kFallbackDiagnostics); },
         {{Type::GetSupportDiagnostics, ""}}},
        {"DiagnosticsAreTakenWhole",
         nullptr,
         [](WindowsAgentClient& client) {
             EXPECT_EQ(client.GetSupportDiagnostics(), "QV Skyrampart Support Diagnostics\nagent.available=true\n");
         },
         {{Type::GetSupportDiagnostics, ""}}},
        {"CredentialOf4096BytesIsSent",
         nullptr,
         [](WindowsAgentClient& client) {
             AgentConfiguration configuration;
             // 4098 bytes with the spaces, 4096 without; the journal shows
             // clientCredentialBytes=4096, so trimming happens before the 4096 bound is checked.
             configuration.clientCredential = " " + std::string(4096, 'k') + " ";
             EXPECT_EQ(Raised([&] { client.SetConfiguration(configuration); }), "");
         },
         {{Type::SetAgentConfiguration,
           "clientCredentialBytes=4096 languageCode=en_GB showBlockNotifications=true "
           "localProtectionPausedUntilUnixSeconds=0"}}},
        {"CredentialOf4097BytesIsRefusedBeforeSending",
         nullptr,
         [](WindowsAgentClient& client) {
             AgentConfiguration configuration;
             configuration.clientCredential = std::string(4097, 'k');
             // 4097 bytes fail the bound in the client, which is why this row's journal is empty.
             EXPECT_EQ(Raised([&] { client.SetConfiguration(configuration); }), kConfigurationExceedsIpcBounds);
         },
         {}},
        {"NegativePauseIsSentAsUntilResumed",
         nullptr,
         [](WindowsAgentClient& client) { EXPECT_EQ(Raised([&] { client.SetProtectionPause(-5); }), ""); },
         {{Type::SetProtectionPause, "deadline=-1"}}},
        {"PauseOutsideThePolicyIsRefused",
         nullptr,
         [](WindowsAgentClient& client) {
             // One hour past 604800 s from now, beyond the protectionPauseMaxSeconds that the
             // fallback status reports. The request still reaches the fake, and its refusal comes
             // back as kAgentRefusedChange.
             const int64_t tooLate = static_cast<int64_t>(std::time(nullptr)) + 604800 + 3600;
             EXPECT_EQ(Raised([&] { client.SetProtectionPause(tooLate); }), kAgentRefusedChange);
         },
         {{Type::SetProtectionPause, ""}}},
    };
    return cases;
}

class AgentClientTableTest : public testing::TestWithParam<ClientCase> {};

// arrange runs before ClearJournal, so its own traffic is not compared. The client lives in an
// inner scope and is destroyed before the journal is read.
TEST_P(AgentClientTableTest, AnswersAndSends) {
    const ClientCase& row = GetParam();
    const tools::FakeAgentPipes pipes = UniquePipes();
    FakeAgentService fake(tools::FakeAgentState{}, pipes);
    ASSERT_TRUE(fake.Open());
    if (row.arrange) row.arrange(fake);
    fake.ClearJournal();
    {
        WindowsAgentClient client(u"QVSkyAPI", SeamsFor(pipes));
        row.act(client);
    }
    const std::vector<tools::JournalEntry> journal = fake.Journal();
    ASSERT_EQ(journal.size(), row.journal.size());
    for (size_t i = 0; i < journal.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(journal[i].type, row.journal[i].type);
        // A refused pause's deadline depends on the clock: only its type is compared.
        if (!row.journal[i].decoded.empty() || journal[i].type != Type::SetProtectionPause) {
            EXPECT_EQ(journal[i].decoded, row.journal[i].decoded);
        }
    }
}

// Each row becomes a test named after its name field.
INSTANTIATE_TEST_SUITE_P(Table, AgentClientTableTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<ClientCase>& param) { return std::string(param.param.name); });

// A refused or failed change must reach the window as a failed action, not as a lost connection or
// any other known kind of message.
TEST(AgentClientTest, TheRefusalTextsMatchNoMessageTest) {
    // Each classifier must reject both refusal texts, while the two checks after the loop show
    // that the unavailable-channel and too-large texts are still recognized.
    for (const char* text : {kAgentRefusedChange, kAgentChangeNotApplied}) {
        SCOPED_TRACE(text);
        for (bool (*test)(std::string_view) :
             {&desktop::IsAgentUnavailableMessage, &desktop::IsControlChannelUnavailableMessage,
              &desktop::IsAgentManagerOpenFailureMessage, &desktop::IsAgentManagerUnavailableMessage,
              &desktop::IsAgentControlFailureMessage, &desktop::IsProtectionStateWord,
              &desktop::IsConfigurationWriteFailureMessage, &desktop::IsConfigurationTooLargeMessage}) {
            EXPECT_FALSE(test(text));
        }
    }
    EXPECT_TRUE(desktop::IsControlChannelUnavailableMessage(kAgentControlChannelUnavailable));
    EXPECT_TRUE(desktop::IsConfigurationTooLargeMessage(kConfigurationExceedsIpcBounds));
}

// No fake is opened on these pipes, so every query must fall back and every change must raise.
TEST(AgentClientTest, WithoutAServiceQueriesFallBackAndChangesThrow) {
    const tools::FakeAgentPipes pipes = UniquePipes();
    WindowsAgentClient client(u"QVSkyAPI", SeamsFor(pipes));
    ExpectFallbackStatus(client.GetStatus());
    EXPECT_EQ(client.GetSupportDiagnostics(), kFallbackDiagnostics);
    EXPECT_EQ(client.GetConfiguration(), AgentConfiguration{});
    EXPECT_FALSE(client.IsServiceAutostartEnabled());
    EXPECT_TRUE(client.GetLogEntries(10).empty());
    EXPECT_EQ(Raised([&] { client.SetProtectionEnabled(true); }), kAgentControlChannelUnavailable);
    EXPECT_FALSE(client.IsEventChannelConnected());
}

TEST(AgentClientTest, AnIdentityThatCannotBeComputedIsReportedAsFailed) {
    AgentClientSeams seams = SeamsFor(UniquePipes());
    // A throwing identity provider yields an empty identity marked ComputeFailed, not an exception
    // from GetStatus.
    seams.identityProvider = []() -> std::string { throw std::runtime_error("no firmware table"); };
    WindowsAgentClient client(u"QVSkyAPI", seams);
    const AgentStatus status = client.GetStatus();
    EXPECT_EQ(status.deviceIdentity, "");
    EXPECT_EQ(status.deviceIdentityState, DeviceIdentityState::ComputeFailed);
}

TEST(AgentClientTest, AServerThatIsNotTheServiceGetsNothingWritten) {
    const tools::FakeAgentPipes pipes = UniquePipes();
    FakeAgentService fake(tools::FakeAgentState{}, pipes);
    ASSERT_TRUE(fake.Open());
    struct Case {
        const char* name;
        platform::PipeServerProcessQuery accepted;
    };
    // Once the server is another process id (this one + 1), and once no service process is known
    // (nullopt).
    const std::vector<Case> cases = {
        {"another process", [] { return std::optional<uint32_t>(platform::CurrentProcessId() + 1); }},
        {"a stopped service", [] { return std::optional<uint32_t>(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WindowsAgentClient client(u"QVSkyAPI", SeamsFor(pipes, c.accepted));
        ExpectFallbackStatus(client.GetStatus());
        EXPECT_EQ(Raised([&] { client.SetProtectionPause(0); }), kAgentControlChannelUnavailable);
    }
    // After both cases the fake has journaled nothing, so no request was written to a server the
    // check rejected.
    EXPECT_TRUE(fake.Journal().empty());
}

TEST(AgentClientTest, RequestIdsSkipZeroAfterTheCounterWraps) {
    const tools::FakeAgentPipes pipes = UniquePipes();
    FakeAgentService fake(tools::FakeAgentState{}, pipes);
    ASSERT_TRUE(fake.Open());
    WindowsAgentClient client(u"QVSkyAPI", SeamsFor(pipes));
    // The first request gets id 1.
    client.GetStatus();
    client.SetNextRequestIdForTest(UINT32_MAX);
    // Uses UINT32_MAX. The next id would wrap to 0, which is skipped, so the following request
    // gets 1.
    client.GetStatus();
    client.GetStatus();
    const auto journal = fake.Journal();
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[0].requestId, 1u);
    EXPECT_EQ(journal[1].requestId, UINT32_MAX);
    EXPECT_EQ(journal[2].requestId, 1u);
}

}  // namespace
}  // namespace qvsky::agent_contract
