/*
 * Tests the block key and the notification queue. One table checks which differences between two
 * records change the key, and another checks that the history's rewritten texts still give the
 * event's key. Scenario tests drive the queue through polls and events, asserting both the redraw
 * result and what the popup shows. The helpers build outbound blocks at a given second and
 * address, wrap them as events or polls, and read back the queued addresses by walking the cursor.
 */
#include "desktop/shell/notification_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvsky::desktop {
namespace {

using agent_contract::AgentConfiguration;
using agent_contract::AgentEvent;
using agent_contract::AgentEventKind;
using agent_contract::BlockDirection;
using agent_contract::BlockedConnectionRecord;

// The queue limit for most tests is smaller than the 120-block backlogs, so trimming is visible.
constexpr uint32_t kLimit = 50;

// A reason of "Blocked" leaves the reason part of the key empty, so these blocks match records
// with no reason.
BlockedConnectionRecord Block(int64_t time, const std::string& address) {
    return {.unixTimestamp = time,
            .direction = BlockDirection::Outbound,
            .address = address,
            .reason = "Blocked",
            .countryCode = "se",
            .blockType = "ip"};
}

AgentEvent BlockEvent(const BlockedConnectionRecord& record) {
    return {.kind = AgentEventKind::ConnectionBlocked, .blockNotice = record};
}

DesktopShellStatus Poll(std::vector<BlockedConnectionRecord> recent) {
    DesktopShellStatus status;
    status.recentBlocks = std::move(recent);
    return status;
}

// The addresses in the queue, oldest first, by walking the cursor from the newest to the oldest.
std::vector<std::string> Queued(NotificationQueue queue) {
    // The queue arrives by value, so walking its cursor leaves the caller's queue untouched.
    std::vector<std::string> targets;
    // Rewinds to the oldest entry before reading forward.
    while (queue.Previous()) {
    }
    do {
        const NotificationPopupView view = queue.GetCurrentView();
        if (!view.hasNotification) break;
        targets.push_back(view.targetText);
    } while (queue.Next());
    return targets;
}

TEST(NotificationKeyTest, TheExampleBlock) {
    const BlockedConnectionRecord record{.unixTimestamp = 900,
                                         .direction = BlockDirection::Outbound,
                                         .address = " 192.0.2.10",
                                         .hostname = "Unknown",
                                         .reason = "Blocked",
                                         .countryCode = "SE"};
    // The leading space is trimmed, the "Unknown" host and "Blocked" reason drop out, and the
    // country is lower-cased.
    EXPECT_EQ(BuildNotificationKey(record), "900;2;10:192.0.2.10;0:;0:;2:se;");
    // With defaults the direction part is 0 and the country is empty, while the reason keeps its
    // text, only lower-cased.
    EXPECT_EQ(BuildNotificationKey({.unixTimestamp = -5, .address = "a", .hostname = "h", .reason = "Malware"}),
              "-5;0;1:a;1:h;7:malware;0:;");
}

struct KeyCase {
    const char* name;
    BlockedConnectionRecord other;  // compared with Block(900, "192.0.2.10")
    bool same;
};

class NotificationKeyEquivalenceTest : public testing::TestWithParam<KeyCase> {};

TEST_P(NotificationKeyEquivalenceTest, Compares) {
    EXPECT_EQ(BuildNotificationKey(Block(900, "192.0.2.10")) == BuildNotificationKey(GetParam().other),
              GetParam().same);
}

// The capture-free lambdas in the table convert to this function pointer.
BlockedConnectionRecord With(void (*change)(BlockedConnectionRecord&)) {
    BlockedConnectionRecord record = Block(900, "192.0.2.10");
    change(record);
    return record;
}

INSTANTIATE_TEST_SUITE_P(
    Table, NotificationKeyEquivalenceTest,
    testing::Values(KeyCase{"HostUnknown", With([](auto& r) { r.hostname = "Unknown"; }), true},
                    KeyCase{"HostUnknownCapitals", With([](auto& r) { r.hostname = " UNKNOWN "; }), true},
                    KeyCase{"ReasonEmpty", With([](auto& r) { r.reason = ""; }), true},
                    KeyCase{"ReasonUnknown", With([](auto& r) { r.reason = "unknown"; }), true},
                    KeyCase{"AddressInSpaces", With([](auto& r) { r.address = "  192.0.2.10\t"; }), true},
                    KeyCase{"CountryUpperCase", With([](auto& r) { r.countryCode = " SE"; }), true},
                    KeyCase{"OnlyNameTypeAndCountDiffer", With([](auto& r) {
                                r.countryName = "Sweden";
                                r.blockType = "domain";
                                r.count = 9;
                            }),
                            true},
                    KeyCase{"AddressLetterCase", With([](auto& r) { r.address = "2001:DB8::1"; }), false},
                    KeyCase{"HostGiven", With([](auto& r) { r.hostname = "bad.example"; }), false},
                    KeyCase{"OtherReason", With([](auto& r) { r.reason = "Malware"; }), false},
                    KeyCase{"OtherCountry", With([](auto& r) { r.countryCode = "no"; }), false},
                    KeyCase{"NoCountry", With([](auto& r) { r.countryCode = ""; }), false},
                    KeyCase{"OtherDirection", With([](auto& r) { r.direction = BlockDirection::Inbound; }), false},
                    KeyCase{"OtherSecond", With([](auto& r) { r.unixTimestamp = 901; }), false}),
    [](const testing::TestParamInfo<KeyCase>& param) { return std::string(param.param.name); });

TEST(NotificationQueueTest, EmptyViewCarriesOnlyTheCount) {
    const NotificationQueue queue;
    NotificationPopupView expected;
    EXPECT_EQ(queue.GetCurrentView(), expected);
}

TEST(NotificationQueueTest, BlockByEventThenInEveryPollIsAnnouncedOnce) {
    NotificationQueue queue;
    // An empty first poll sets the baseline, so the event below takes the later-event path.
    EXPECT_FALSE(queue.OnStatusPoll(Poll({}), kLimit, true));
    const auto block = Block(1000, "192.0.2.10");
    EXPECT_TRUE(queue.OnAgentEvent(BlockEvent(block), kLimit));
    EXPECT_EQ(queue.GetCurrentView().count, 1);
    // The same event a second time finds its key already seen.
    EXPECT_FALSE(queue.OnAgentEvent(BlockEvent(block), kLimit));

    // The service's own copy in the polls: trimmed differently, with a country name.
    auto polled = block;
    polled.address = " 192.0.2.10 ";
    polled.countryName = "Sweden";
    // The poll's copy builds the same key at the watermark second, so it is never fresh.
    for (int poll = 0; poll < 3; ++poll) EXPECT_FALSE(queue.OnStatusPoll(Poll({polled}), kLimit, false));
    EXPECT_EQ(queue.GetCurrentView().count, 1);
    // Dismissing a block does not forget it: the next poll does not bring it back.
    EXPECT_TRUE(queue.DismissAll());
    EXPECT_FALSE(queue.OnStatusPoll(Poll({polled}), kLimit, false));
    EXPECT_EQ(queue.GetCurrentView().count, 0);

    // Only the block at second 1001, past the watermark, is fresh.
    EXPECT_TRUE(queue.OnStatusPoll(Poll({Block(1001, "192.0.2.11"), polled}), kLimit, false));
    EXPECT_EQ(Queued(queue), std::vector<std::string>{"192.0.2.11"});
}

struct HistoryFormCase {
    const char* name;
    std::string BlockedConnectionRecord::*field;
    std::string eventText;    // as the cloud gave it to the service's event
    std::string historyText;  // as the block history gives it back to a poll
};

class NotificationHistoryFormTest : public testing::TestWithParam<HistoryFormCase> {};

// The service publishes the cloud's texts and keeps its history with separators and line breaks as
// spaces: the event and every later poll of the block are still one announcement.
TEST_P(NotificationHistoryFormTest, EventThenPollGiveOneCard) {
    const HistoryFormCase& c = GetParam();
    NotificationQueue queue;
    EXPECT_FALSE(queue.OnStatusPoll(Poll({}), kLimit, true));
    BlockedConnectionRecord event = Block(1000, "192.0.2.10");
    // Through the member pointer, each case writes the text into its own field.
    event.*c.field = c.eventText;
    BlockedConnectionRecord polled = event;
    polled.*c.field = c.historyText;
    EXPECT_TRUE(queue.OnAgentEvent(BlockEvent(event), kLimit));
    for (int poll = 0; poll < 2; ++poll) EXPECT_FALSE(queue.OnStatusPoll(Poll({polled}), kLimit, false));
    EXPECT_EQ(queue.GetCurrentView().count, 1);
    EXPECT_EQ(BuildNotificationKey(event), BuildNotificationKey(polled));
}

INSTANTIATE_TEST_SUITE_P(
    Table, NotificationHistoryFormTest,
    testing::Values(HistoryFormCase{"ReasonWithBar", &BlockedConnectionRecord::reason, "a|b", "a b"},
                    HistoryFormCase{"ReasonWithTab", &BlockedConnectionRecord::reason, "a\tb", "a b"},
                    HistoryFormCase{"ReasonWithLineFeed", &BlockedConnectionRecord::reason, "a\nb", "a b"},
                    HistoryFormCase{"ReasonWithLineEnd", &BlockedConnectionRecord::reason, "a\r\nb", "a  b"},
                    HistoryFormCase{"ReasonEndingInBars", &BlockedConnectionRecord::reason, "|Malware|", "Malware"},
                    HistoryFormCase{"ReasonWithControlByte", &BlockedConnectionRecord::reason,
                                    "a\x01"
                                    "b",
                                    "a b"},
                    HistoryFormCase{"HostWithBar", &BlockedConnectionRecord::hostname, "ads|example", "ads example"},
                    HistoryFormCase{"HostUnknownAfterALineBreak", &BlockedConnectionRecord::hostname, "unknown\n", ""},
                    HistoryFormCase{"AddressWithLineBreak", &BlockedConnectionRecord::address, "192.0.2.10\r\n",
                                    "192.0.2.10"}),
    [](const testing::TestParamInfo<HistoryFormCase>& param) { return std::string(param.param.name); });

TEST(NotificationQueueTest, TwoBlocksInOneSecondAreBothAnnounced) {
    NotificationQueue queue;
    // The suppressed first poll sets the watermark at second 10.
    queue.OnStatusPoll(Poll({Block(10, "192.0.2.1")}), kLimit, true);
    // Both blocks are at second 20, past the watermark, so both are fresh.
    EXPECT_TRUE(queue.OnStatusPoll(Poll({Block(20, "192.0.2.2"), Block(20, "192.0.2.3")}), kLimit, false));
    auto queued = Queued(queue);
    std::sort(queued.begin(), queued.end());
    EXPECT_EQ(queued, (std::vector<std::string>{"192.0.2.2", "192.0.2.3"}));
    // A third block in that same second comes with a later poll.
    EXPECT_TRUE(queue.OnStatusPoll(Poll({Block(20, "192.0.2.4"), Block(20, "192.0.2.2"), Block(20, "192.0.2.3")}),
                                   kLimit, false));
    // The fresh .4 is appended last, and Append puts the cursor on it.
    EXPECT_EQ(queue.GetCurrentView().count, 3);
    EXPECT_EQ(queue.GetCurrentView().targetText, "192.0.2.4");
}

std::vector<BlockedConnectionRecord> Backlog(int count) {
    std::vector<BlockedConnectionRecord> list;
    // Block i sits at second 1000 + i, so block 120 is the newest.
    for (int i = count; i >= 1; --i) list.push_back(Block(1000 + i, "198.51.100." + std::to_string(i)));
    return list;  // newest first, as the agent sends it
}

TEST(NotificationQueueTest, FirstPollAnnouncesTheNewestOfTheBacklog) {
    NotificationQueue queue;
    // An unsuppressed first poll hands all 120 blocks to Append, which keeps the newest 50 (71 to
    // 120) with the cursor on 120.
    EXPECT_TRUE(queue.OnStatusPoll(Poll(Backlog(120)), kLimit, false));
    const auto queued = Queued(queue);
    ASSERT_EQ(queued.size(), 50u);
    EXPECT_EQ(queued.front(), "198.51.100.71");
    EXPECT_EQ(queued.back(), "198.51.100.120");
    const NotificationPopupView view = queue.GetCurrentView();
    EXPECT_EQ(view.position, 50);
    EXPECT_EQ(view.targetText, "198.51.100.120");
}

TEST(NotificationQueueTest, FirstPollWithSuppressionOnlySetsTheWatermark) {
    NotificationQueue queue;
    // Suppression sets watermark 1120 and queues nothing.
    EXPECT_FALSE(queue.OnStatusPoll(Poll(Backlog(120)), kLimit, true));
    EXPECT_EQ(queue.GetCurrentView().count, 0);
    // The same list holds nothing past 1120, and the only block at 1120 is already a watermark
    // key.
    EXPECT_FALSE(queue.OnStatusPoll(Poll(Backlog(120)), kLimit, false));
    auto next = Backlog(121);
    // Only block 121 is past the watermark.
    EXPECT_TRUE(queue.OnStatusPoll(Poll(next), kLimit, false));
    EXPECT_EQ(Queued(queue), std::vector<std::string>{"198.51.100.121"});
}

TEST(NotificationQueueTest, BlocksBelowTheWatermarkAreNotAnnounced) {
    NotificationQueue queue;
    queue.OnStatusPoll(Poll({Block(500, "192.0.2.1")}), kLimit, true);
    // The newest second, 400, is below watermark 500, so nothing is added and the watermark stays.
    EXPECT_FALSE(queue.OnStatusPoll(Poll({Block(400, "192.0.2.2"), Block(300, "192.0.2.3")}), kLimit, false));
    EXPECT_EQ(queue.GetCurrentView().count, 0);
    // The watermark stayed at 500: a new block of that second is still announced.
    EXPECT_TRUE(queue.OnStatusPoll(Poll({Block(500, "192.0.2.4"), Block(500, "192.0.2.1")}), kLimit, false));
    EXPECT_EQ(Queued(queue), std::vector<std::string>{"192.0.2.4"});
}

TEST(NotificationQueueTest, EventBeforeTheFirstPollMakesItALaterPoll) {
    NotificationQueue queue;
    // The event arrives before any poll: MarkSeen sets initialized_ and watermark 500 with .5's
    // key, and the block is queued.
    EXPECT_TRUE(queue.OnAgentEvent(BlockEvent(Block(500, "192.0.2.5")), kLimit));
    // Initialized by the event, this poll ignores suppression. .6 is later and .7 is new at 500,
    // while .5 and .4 are not fresh; .7 and .6 are appended after .5, oldest first.
    EXPECT_TRUE(queue.OnStatusPoll(
        Poll({Block(600, "192.0.2.6"), Block(500, "192.0.2.5"), Block(500, "192.0.2.7"), Block(400, "192.0.2.4")}),
        kLimit, true));
    auto queued = Queued(queue);
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(queued.front(), "192.0.2.5");
    EXPECT_EQ(queued.back(), "192.0.2.6");
}

TEST(NotificationQueueTest, ForgottenKeyIsAnnouncedAgain) {
    NotificationQueue queue;
    const auto old = Block(1, "192.0.2.1");
    EXPECT_TRUE(queue.OnAgentEvent(BlockEvent(old), kLimit));
    queue.DismissAll();
    // Seconds 2 to 1024 keep raising the watermark, so the block at second 1 stays known only
    // through the seen set.
    for (int i = 0; i < 1023; ++i) queue.OnAgentEvent(BlockEvent(Block(2 + i, "198.51.100.1")), kLimit);
    EXPECT_FALSE(queue.OnAgentEvent(BlockEvent(old), kLimit));  // still among the newest 1024
    // A 1025th key pushes the oldest key out of the seen set, as this test expects.
    queue.OnAgentEvent(BlockEvent(Block(5000, "198.51.100.2")), kLimit);
    queue.DismissAll();
    // OnAgentEvent does not compare the second with the watermark, only the keys, so the forgotten
    // block at second 1 is queued again.
    EXPECT_TRUE(queue.OnAgentEvent(BlockEvent(old), kLimit));
    EXPECT_EQ(queue.GetCurrentView().targetText, "192.0.2.1");
}

TEST(NotificationQueueTest, QueueKeepsTheNewestWithinTheLimit) {
    NotificationQueue queue;
    // With limit 2, the third append drops the oldest entry.
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(queue.OnAgentEvent(BlockEvent(Block(i, std::to_string(i))), 2));
    EXPECT_EQ(Queued(queue), (std::vector<std::string>{"2", "3"}));
    // Limit 0 adds the block and then trims everything, yet still reports a change.
    EXPECT_TRUE(queue.OnAgentEvent(BlockEvent(Block(9, "9")), 0));
    EXPECT_EQ(queue.GetCurrentView().count, 0);
}

AgentEvent SettingsEvent(const std::string& language, bool notifications) {
    return {.kind = AgentEventKind::SettingsUpdated,
            .configuration = AgentConfiguration{.languageCode = language, .showBlockNotifications = notifications}};
}

TEST(NotificationQueueTest, DisablingEmptiesAndBlocksSeenMeanwhileStaySilent) {
    NotificationQueue queue;
    // Toggling with an empty queue needs no redraw.
    EXPECT_FALSE(queue.SetEnabled(false));  // nothing queued
    EXPECT_FALSE(queue.SetEnabled(true));
    queue.OnAgentEvent(BlockEvent(Block(10, "192.0.2.1")), kLimit);
    // Disabling through settings empties a visible queue, so a redraw is needed.
    EXPECT_TRUE(queue.OnAgentEvent(SettingsEvent("en_GB", false), kLimit));
    EXPECT_EQ(queue.GetCurrentView().count, 0);
    // While disabled, the block is marked seen but not queued.
    EXPECT_FALSE(queue.OnAgentEvent(BlockEvent(Block(11, "192.0.2.2")), kLimit));

    DesktopShellStatus disabled = Poll({Block(12, "192.0.2.3"), Block(11, "192.0.2.2")});
    disabled.configuration.showBlockNotifications = false;
    // The disabled poll rebaselines to second 12, so .3 is absorbed silently.
    EXPECT_FALSE(queue.OnStatusPoll(disabled, kLimit, false));

    DesktopShellStatus enabled = disabled;
    enabled.configuration.showBlockNotifications = true;
    // Enabling through the poll announces nothing: .3 is a watermark key at 12 and .2 is older.
    EXPECT_FALSE(queue.OnStatusPoll(enabled, kLimit, false));
    // Block .2 was already seen through the earlier event.
    EXPECT_FALSE(queue.OnAgentEvent(BlockEvent(Block(11, "192.0.2.2")), kLimit));
    EXPECT_EQ(queue.GetCurrentView().count, 0);
    // Second 13 is past everything seen, so it is announced.
    EXPECT_TRUE(queue.OnAgentEvent(BlockEvent(Block(13, "192.0.2.4")), kLimit));
}

TEST(NotificationQueueTest, FirstPollWhileDisabledOrChangingAnnouncesNothing) {
    NotificationQueue disabledQueue;
    DesktopShellStatus status = Poll(Backlog(3));
    status.configuration.showBlockNotifications = false;
    // A disabled first poll only sets the baseline.
    EXPECT_FALSE(disabledQueue.OnStatusPoll(status, kLimit, false));
    EXPECT_EQ(disabledQueue.GetCurrentView().count, 0);

    // A first poll that changes the language of a queued popup redraws it and announces nothing.
    NotificationQueue changing;
    // Append alone leaves the queue uninitialised, so the poll below is still a first poll.
    EXPECT_TRUE(changing.Append({Block(1, "192.0.2.1")}, kLimit));
    DesktopShellStatus swedish = Poll(Backlog(3));
    swedish.configuration.languageCode = "sv_SE";
    // The language change on a queued popup returns true before any backlog is appended.
    EXPECT_TRUE(changing.OnStatusPoll(swedish, kLimit, false));
    EXPECT_EQ(Queued(changing), std::vector<std::string>{"192.0.2.1"});
}

TEST(NotificationQueueTest, LanguageChanges) {
    NotificationQueue queue;
    // With nothing queued, no language change needs a redraw.
    EXPECT_FALSE(queue.SetLanguage("sv_SE"));  // nothing to redraw
    EXPECT_FALSE(queue.SetLanguage("svenska"));
    queue.OnAgentEvent(BlockEvent(Block(10, "192.0.2.1")), kLimit);
    // The popup's texts follow the language set before the block arrived.
    EXPECT_EQ(queue.GetCurrentView().titleText, "IP Blockerad - QV Skyrampart");
    // The test expects the English title for de_DE.
    EXPECT_TRUE(queue.SetLanguage("de_DE"));
    EXPECT_EQ(queue.GetCurrentView().titleText, "IP Blocked - QV Skyrampart");
    // The test expects "SV" and "sv_SE" to normalise alike, so only the first of these two
    // settings events changes anything.
    EXPECT_TRUE(queue.OnAgentEvent(SettingsEvent("SV", true), kLimit));
    EXPECT_FALSE(queue.OnAgentEvent(SettingsEvent("sv_SE", true), kLimit));
}

TEST(NotificationQueueTest, Navigation) {
    NotificationQueue queue;
    EXPECT_FALSE(queue.Next());
    EXPECT_FALSE(queue.Previous());
    EXPECT_FALSE(queue.DismissCurrent());
    EXPECT_FALSE(queue.DismissAll());
    for (int i = 1; i <= 3; ++i) queue.OnAgentEvent(BlockEvent(Block(i, std::to_string(i))), kLimit);
    // After each append the cursor rests on the newest entry.
    EXPECT_EQ(queue.GetCurrentView().position, 3);
    EXPECT_FALSE(queue.Next());
    EXPECT_EQ(queue.GetCurrentView().position, 3);

    EXPECT_TRUE(queue.DismissCurrent());  // the last of three
    NotificationPopupView view = queue.GetCurrentView();
    EXPECT_EQ(view.position, 2);
    EXPECT_EQ(view.count, 2);
    EXPECT_EQ(view.targetText, "2");

    EXPECT_TRUE(queue.Previous());
    EXPECT_FALSE(queue.Previous());
    EXPECT_EQ(queue.GetCurrentView().targetText, "1");
    EXPECT_TRUE(queue.DismissCurrent());  // the first: the cursor stays on index 0
    EXPECT_EQ(queue.GetCurrentView().targetText, "2");
    EXPECT_TRUE(queue.DismissCurrent());  // the only one
    view = queue.GetCurrentView();
    EXPECT_FALSE(view.hasNotification);
    EXPECT_EQ(view.count, 0);
    EXPECT_FALSE(queue.DismissCurrent());
}

TEST(NotificationQueueTest, Reset) {
    NotificationQueue queue;
    // A fresh queue has nothing to forget.
    EXPECT_FALSE(queue.Reset());
    queue.SetLanguage("sv_SE");
    EXPECT_FALSE(queue.Reset());  // the language alone is not a change
    queue.OnAgentEvent(BlockEvent(Block(10, "192.0.2.1")), kLimit);
    queue.SetLanguage("sv_SE");
    // Both the initialisation and the queued record count as a change.
    EXPECT_TRUE(queue.Reset());
    EXPECT_EQ(queue.GetCurrentView().count, 0);
    // Everything was forgotten: the same block is announced again, in English.
    EXPECT_TRUE(queue.OnAgentEvent(BlockEvent(Block(10, "192.0.2.1")), kLimit));
    EXPECT_EQ(queue.GetCurrentView().titleText, "IP Blocked - QV Skyrampart");
}

}  // namespace
}  // namespace qvsky::desktop
