// The fake agent's command lines: what each accepted command changes, and why a line is refused.
#include "tools/fake_agent_service/fake_agent_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contract/record_decoders.h"
#include "platform/testing/test_support.h"
#include "service/core/pipes/testing/control_exchange.h"

namespace qvsky::tools {
namespace {

// Each test gets its own agent on pipes named from a unique name; name_, pipes_ and agent_ must
// stay in this order, since each is built from the one before.
class FakeAgentCommandsTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(agent_.Open()); }

    CommandResult Run(std::string_view line) { return RunFakeAgentCommand(agent_, line, error_); }
    // Sends one request of the given type with an empty payload over the control pipe; the result
    // is checked before each use below.
    std::optional<service::test::ControlReply> Ask(ipc::AgentMessageType type) {
        return service::test::ExchangeControlRequest(pipes_.control, service::test::RequestHeader(type, 0), {});
    }

    const std::string name_ = platform::test::UniqueName("qvsky-fake-commands");
    const FakeAgentPipes pipes_{name_ + ".Control", name_ + ".Events"};
    FakeAgentService agent_{FakeAgentState{}, pipes_};
    std::string error_;
};

TEST_F(FakeAgentCommandsTest, ScriptedAnswersStatusAndBlocksReachThePipe) {
    // The two literals join into one 32-digit hex word, so the scripted answer has 16 bytes, the
    // first being 0x09.
    ASSERT_EQ(Run("answer 11 0 0900000000000000"
                  "0700000000000000"),
              CommandResult::Done)
        << error_;
    auto reply = Ask(ipc::AgentMessageType::GetStatistics);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload.size(), 16u);
    EXPECT_EQ(reply->payload[0], 9);

    // The "+5" prefix only delays; protectionState 5 is within the accepted range of 0 to 6.
    ASSERT_EQ(Run("+5 status {\"statusText\": \"Degraded\", \"protectionState\": 5}"), CommandResult::Done) << error_;
    reply = Ask(ipc::AgentMessageType::GetAgentStatus);
    ASSERT_TRUE(reply);
    agent_contract::AgentStatus status;
    ASSERT_TRUE(agent_contract::DecodeAgentStatus(reply->payload, status));
    EXPECT_EQ(status.statusText, "Degraded");

    // Without a hostname the block type falls back to "IP", and the record appears in both lists.
    ASSERT_EQ(Run("block 198.51.100.3"), CommandResult::Done) << error_;
    ASSERT_EQ(agent_.State().blockHistory.size(), 1u);
    EXPECT_EQ(agent_.State().blockHistory[0].blockType, "IP");
    EXPECT_EQ(agent_.State().recentBlockedConnections[0].address, "198.51.100.3");

    // Frame status 3 comes back as AccessDenied; after clear, the same request gets the service's
    // normal Ok answer.
    ASSERT_EQ(Run("answer 2 3"), CommandResult::Done);
    reply = Ask(ipc::AgentMessageType::GetAgentStatus);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.status, ipc::FrameStatus::AccessDenied);
    ASSERT_EQ(Run("clear"), CommandResult::Done);
    reply = Ask(ipc::AgentMessageType::GetAgentStatus);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.status, ipc::FrameStatus::Ok);

    // The four Ask calls made four journal entries, so "await 4" returns at once and "await 5"
    // gives up after 10 ms.
    EXPECT_EQ(agent_.Journal().size(), 4u);
    EXPECT_EQ(Run("await 4 10"), CommandResult::Done) << error_;
    EXPECT_EQ(Run("await 5 10"), CommandResult::Refused);
    EXPECT_EQ(Run("quit"), CommandResult::Quit);
}

TEST_F(FakeAgentCommandsTest, RefusedLinesSayWhy) {
    struct Case {
        const char* line;
        const char* error;
    };
    // One case per refusal path; the last message comes from the state parser, which caps
    // syncState at 3.
    const std::vector<Case> cases = {
        {"jump", "unknown command"},
        {"+x status {}", "bad delay"},
        {"answer 22 0", "bad message type"},
        {"answer 2 6", "bad status"},
        {"answer 2 0 0g", "bad payload bytes"},
        {"stall 2 soon", "bad stall time"},
        {"raw maybe", "raw on or raw off"},
        {"block", "a block needs an address"},
        {"status {\"syncState\": 9}", "syncState: out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        error_.clear();
        EXPECT_EQ(Run(c.line), CommandResult::Refused);
        EXPECT_EQ(error_, c.error);
    }
    // Leading blanks are trimmed before the '#' check, so an indented comment is still skipped.
    EXPECT_EQ(Run("  # a comment"), CommandResult::Done);
    EXPECT_EQ(Run(""), CommandResult::Done);
}

}  // namespace
}  // namespace qvsky::tools
