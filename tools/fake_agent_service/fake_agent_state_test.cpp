// The fake agent's state file: members over the defaults, and a refusal that names the member.
#include "tools/fake_agent_service/fake_agent_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvsky::tools {
namespace {

TEST(FakeAgentStateTest, MissingMembersKeepTheDefaults) {
    FakeAgentState state;
    std::string error;
    // The file sets two status members, the autostart flag and one block; everything else must
    // keep FakeAgentState's values.
    ASSERT_TRUE(ParseFakeAgentState(R"({"status": {"statusText": "From the file", "syncState": 3},
                                        "autostart": true,
                                        "blockHistory": [{"address": "203.0.113.1", "direction": 1}]})",
                                    state, error))
        << error;
    EXPECT_EQ(state.status.statusText, "From the file");
    // 3 is the highest syncState accepted and maps to Failed.
    EXPECT_EQ(state.status.syncState, agent_contract::SyncState::Failed);
    EXPECT_EQ(state.status.agentVersion, "4.0.6.0") << "untouched members keep the default";
    EXPECT_TRUE(state.autostart);
    ASSERT_EQ(state.blockHistory.size(), 1u);
    EXPECT_EQ(state.blockHistory[0].direction, agent_contract::BlockDirection::Inbound);
    // count was not in the file, so 1 comes from the record's own default, since list elements
    // start fresh.
    EXPECT_EQ(state.blockHistory[0].count, 1u);
    EXPECT_TRUE(state.recentBlockedConnections.empty());
    // Absent objects leave their record equal to a default-built one.
    EXPECT_EQ(state.configuration, agent_contract::AgentConfiguration{});
}

TEST(FakeAgentStateTest, ABadFileIsRefusedNamingTheMember) {
    struct Case {
        const char* document;
        const char* error;
    };
    // Each case fails at a different step: syntax, top-level type, nested type, enum cap, sign,
    // flag type, list element path and list type; the empty first log entry passes, so the index
    // names the second.
    const std::vector<Case> cases = {
        {"not json", "document: not JSON"},
        {"[]", "document: expected an object"},
        {R"({"status": 5})", "status: expected an object"},
        {R"({"status": {"protectionState": 7}})", "status.protectionState: out of range"},
        {R"({"status": {"activeQuarantineCount": -1}})",
         "status.activeQuarantineCount: expected an unsigned number in range"},
        {R"({"configuration": {"debugMode": 1}})", "configuration.debugMode: expected true or false"},
        {R"({"logEntries": [{}, {"message": 4}]})", "logEntries[1].message: expected a text"},
        {R"({"activeQuarantines": {}})", "activeQuarantines: expected a list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        FakeAgentState state;
        // A marker that a refused parse must leave unchanged, because Parse only assigns after a
        // full read.
        state.status.statusText = "unchanged";
        std::string error;
        EXPECT_FALSE(ParseFakeAgentState(c.document, state, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(state.status.statusText, "unchanged") << "a refused file changes nothing";
    }
}

}  // namespace
}  // namespace qvsky::tools
