// The command-line client against the fake agent service, as two separate processes; and each verb
// against the fake agent in this process, whose journal shows what reached it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/process/process.h"
#include "platform/testing/test_support.h"
#include "tools/fake_agent_service/fake_agent.h"

namespace qvsky::platform {
namespace {

// Upper bound for every WaitForProcessExit in this file; it is longer than the 20000 that each
// client is given with --wait.
constexpr uint32_t kPatienceMs = 60'000;

// The fake agent runs as its own process with a script, and two clients run against it, one after
// the other. Each client must exit with 0, and then the server must exit with 0 once its script
// has ended.
TEST(AgentPipeClientTest, PingAndStatusAreAnsweredByTheFakeAgent) {
    const std::string pipe = test::UniqueName("qvsky-client-tool");
    const test::TempFolder folder;
    // Ends after both requests; the pause lets the last answer be read before the pipe closes.
    std::ofstream(test::PathFromUtf8(folder.Utf8("script.txt"))) << "await 2\n+200 quit\n";
    // The server is given both a control pipe and an event pipe; the event pipe's name is the
    // control pipe's name with "-events" added.
    const test::OwnedHandle server(StartProcess(
        test::ProgramBesideThisOne(QVSKY_SERVER_NAME),
        {"--control-pipe", pipe, "--event-pipe", pipe + "-events", "--script", folder.Utf8("script.txt")}));
    ASSERT_TRUE(server);
    // Each client is started only after the one before it has exited, so the two requests reach
    // the server one at a time.
    for (const char* command : {"ping", "status"}) {
        SCOPED_TRACE(command);
        const test::OwnedHandle client(
            StartProcess(test::ProgramBesideThisOne(QVSKY_CLIENT_NAME), {"--pipe", pipe, "--wait", "20000", command}));
        ASSERT_TRUE(client);
        // In the verb table below, an agent's failure status makes the client exit with 1 and an
        // unknown verb with 2, so 0 here means the answer was accepted.
        EXPECT_EQ(WaitForProcessExit(client.get(), kPatienceMs), 0u);
    }
    // The server exits only after its script has seen both requests, so a request lost on the way
    // shows up here.
    EXPECT_EQ(WaitForProcessExit(server.get(), kPatienceMs), 0u);
}

using Type = agent_contract::windows_ipc::AgentMessageType;
using Status = agent_contract::windows_ipc::FrameStatus;

// One request as the fake journaled it: its message type and the fake's text for the payload,
// which is "" for a request without a payload.
struct Reached {
    Type type;
    std::string decoded;
};

// words follow the fixed "--pipe" and "--wait" options. exitCode is 0 on success, 1 when the fake
// answers with a failure status, and 2 when the words make no request.
struct VerbCase {
    const char* caseName;
    std::vector<std::string> words;
    std::optional<std::pair<Type, Status>> scripted;  // the fake's answer to this type, else its own
    uint32_t exitCode;
    std::vector<Reached> reached;  // the requests the fake journaled, in order
};

// The list verb without a count reaches the fake as "maxCount=1024", the default count. In
// SetConfiguration, "clientCredentialBytes=0" and "showBlockNotifications=true" come from the
// default FakeAgentState's answer, not from the words.
const VerbCase kVerbCases[] = {
    {"Status", {"status"}, std::nullopt, 0, {{Type::GetAgentStatus, ""}}},
    {"Configuration", {"configuration"}, std::nullopt, 0, {{Type::GetAgentConfiguration, ""}}},
    {"Statistics", {"statistics"}, std::nullopt, 0, {{Type::GetStatistics, ""}}},
    {"Diagnostics", {"diagnostics"}, std::nullopt, 0, {{Type::GetSupportDiagnostics, ""}}},
    {"Autostart", {"autostart"}, std::nullopt, 0, {{Type::GetServiceAutostart, ""}}},
    {"Sync", {"sync"}, std::nullopt, 0, {{Type::RequestSync, ""}}},
    {"RecentBlocks", {"recent-blocks", "5"}, std::nullopt, 0, {{Type::GetRecentBlockedConnections, "maxCount=5"}}},
    {"BlockHistory", {"block-history"}, std::nullopt, 0, {{Type::GetBlockHistory, "maxCount=1024"}}},
    {"LogEntries", {"log-entries", "3"}, std::nullopt, 0, {{Type::GetLogEntries, "maxCount=3"}}},
    {"Quarantines", {"quarantines", "2"}, std::nullopt, 0, {{Type::GetActiveQuarantines, "maxCount=2"}}},
    {"ProtectionOff", {"protection", "off"}, std::nullopt, 0, {{Type::SetProtectionEnabled, "enabled=false"}}},
    {"SetAutostart", {"set-autostart", "on"}, std::nullopt, 0, {{Type::SetServiceAutostart, "enabled=true"}}},
    {"PauseUntilResumed", {"pause", "-1"}, std::nullopt, 0, {{Type::SetProtectionPause, "deadline=-1"}}},
    {"DisplayPreferences",
     {"display-preferences", "sv_SE", "off"},
     std::nullopt,
     0,
     {{Type::SetDisplayPreferences, "languageCode=sv_SE showBlockNotifications=false"}}},
    // The configuration is read first; the fields not named keep what the agent answered.
    {"SetConfiguration",
     {"set-configuration", "language=sv_SE", "paused-until=-1"},
     std::nullopt,
     0,
     {{Type::GetAgentConfiguration, ""},
      {Type::SetAgentConfiguration,
       "clientCredentialBytes=0 languageCode=sv_SE showBlockNotifications=true "
       "localProtectionPausedUntilUnixSeconds=-1"}}},
    {"RefusedChange",
     {"protection", "on"},
     std::pair{Type::SetProtectionEnabled, Status::AccessDenied},
     1,
     {{Type::SetProtectionEnabled, "enabled=true"}}},
    {"FailedQuery", {"status"}, std::pair{Type::GetAgentStatus, Status::Failed}, 1, {{Type::GetAgentStatus, ""}}},
    // Nothing is sent for words that make no request.
    {"UnknownVerb", {"reboot"}, std::nullopt, 2, {}},
};

class AgentPipeClientVerbTest : public testing::TestWithParam<VerbCase> {};

// Hosts the fake agent in this process, optionally scripts one answer, runs the client as a
// separate process and, once it has exited, compares the fake's journal with the expected requests
// entry by entry.
TEST_P(AgentPipeClientVerbTest, RequestReachesTheAgent) {
    const VerbCase& c = GetParam();
    const std::string pipe = test::UniqueName("qvsky-client-verb");
    // A default state: its answer to GetAgentConfiguration is what set-configuration builds on.
    tools::FakeAgentService agent(tools::FakeAgentState{}, {pipe, pipe + "-events"});
    ASSERT_TRUE(agent.Open());
    if (c.scripted) {
        // The scripted answer carries only a status and an empty payload; that status alone must
        // decide the client's exit code.
        tools::ScriptedAnswer answer;
        answer.status = c.scripted->second;
        answer.payload = std::vector<uint8_t>{};
        agent.Script(c.scripted->first, answer);
    }
    std::vector<std::string> arguments = {"--pipe", pipe, "--wait", "20000"};
    arguments.insert(arguments.end(), c.words.begin(), c.words.end());
    const test::OwnedHandle client(StartProcess(test::ProgramBesideThisOne(QVSKY_CLIENT_NAME), arguments));
    ASSERT_TRUE(client);
    EXPECT_EQ(WaitForProcessExit(client.get(), kPatienceMs), c.exitCode);

    // The journal is read only after the client has exited, so every request it sent is already in
    // it.
    const auto journal = agent.Journal();
    // Stops here when the counts differ, so the loop below never indexes past the end of
    // c.reached.
    ASSERT_EQ(journal.size(), c.reached.size());
    for (size_t i = 0; i < journal.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(journal[i].type, c.reached[i].type);
        EXPECT_EQ(journal[i].decoded, c.reached[i].decoded);
    }
}

// Each case is named after caseName, so every caseName must be unique and usable as a test name.
INSTANTIATE_TEST_SUITE_P(Cases, AgentPipeClientVerbTest, testing::ValuesIn(kVerbCases),
                         [](const auto& param) { return std::string(param.param.caseName); });

// options follow "--events"; blocksPublished is the number of blocks the fake publishes; exitCode
// is the exit code the client must give.
struct EventsCase {
    const char* caseName;
    std::vector<std::string> options;
    uint32_t blocksPublished;
    uint32_t exitCode;
};

// Two blocks published for "--count 2" ends with 0; no events before a 300 time limit also ends
// with 0; one block where two are awaited within 1000 ends with 1.
const EventsCase kEventsCases[] = {
    {"CountReached", {"--count", "2"}, 2, 0},
    {"TimeLimitWithoutEvents", {"--time-limit", "300"}, 0, 0},
    {"CountMissedAtTheTimeLimit", {"--count", "2", "--time-limit", "1000"}, 1, 1},
};

class AgentPipeClientEventsTest : public testing::TestWithParam<EventsCase> {};

TEST_P(AgentPipeClientEventsTest, PrintsEventsUntilItsEnd) {
    const EventsCase& c = GetParam();
    const std::string pipe = test::UniqueName("qvsky-client-events");
    tools::FakeAgentService agent(tools::FakeAgentState{}, {pipe, pipe + "-events"});
    ASSERT_TRUE(agent.Open());
    // In events mode the client is given only the event pipe and no control pipe.
    std::vector<std::string> arguments = {"--events", "--event-pipe", pipe + "-events", "--wait", "20000"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const test::OwnedHandle client(StartProcess(test::ProgramBesideThisOne(QVSKY_CLIENT_NAME), arguments));
    ASSERT_TRUE(client);
    // When nothing is published there is nothing to wait for, since the client ends by its own
    // time limit.
    if (c.blocksPublished > 0) {
        // The time limit counts from the subscription: publish once the client holds it.
        for (int i = 0; i < 2000 && agent.SubscriberCount() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Exactly one subscriber, the client, must be holding the event pipe before anything is
        // published.
        ASSERT_EQ(agent.SubscriberCount(), 1u);
    }
    for (uint32_t i = 0; i < c.blocksPublished; ++i) {
        agent_contract::BlockedConnectionRecord block;
        // Each block gets its own hostname: blocked0.example, blocked1.example, and so on.
        block.hostname = "blocked" + std::to_string(i) + ".example";
        block.blockType = "Domain";
        EXPECT_TRUE(agent.PublishBlock(block));
    }
    // The exit code shows whether the count was reached before the time limit ran out.
    EXPECT_EQ(WaitForProcessExit(client.get(), kPatienceMs), c.exitCode);
}

INSTANTIATE_TEST_SUITE_P(Cases, AgentPipeClientEventsTest, testing::ValuesIn(kEventsCases),
                         [](const auto& param) { return std::string(param.param.caseName); });

}  // namespace
}  // namespace qvsky::platform
