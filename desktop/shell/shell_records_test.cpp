/*
 * Checks the default values of the presentation and popup records, that a copy of a filled
 * presentation compares equal and a move empties its source, and that block records come back with
 * their texts trimmed.
 */
#include "desktop/shell/shell_records.h"

#include <gtest/gtest.h>

#include <utility>

namespace qvsky::desktop {
namespace {

// The status card and the cached configuration start from the same defaults: pausing allowed for
// up to 604800 seconds (7 × 86400, seven days), indefinite pauses allowed, block notifications
// shown and the language en_GB.
TEST(ShellRecordsTest, DefaultPresentation) {
    const DesktopPresentation presentation;
    EXPECT_TRUE(presentation.historyRows.empty());
    EXPECT_EQ(presentation.statusCard.tone, 0);
    EXPECT_TRUE(presentation.statusCard.protectionPauseAllowed);
    EXPECT_EQ(presentation.statusCard.protectionPauseMaxSeconds, 604800u);
    EXPECT_TRUE(presentation.statusCard.protectionPauseIndefiniteAllowed);
    EXPECT_TRUE(presentation.showBlockNotifications);
    EXPECT_EQ(presentation.status, DesktopShellStatus{});
    EXPECT_EQ(presentation.textCatalog.language, "en_GB");
    EXPECT_TRUE(presentation.status.configuration.showBlockNotifications);
    EXPECT_EQ(presentation.status.configuration.languageCode, "en_GB");
    EXPECT_TRUE(presentation.status.status.notificationsEnabled);
    EXPECT_EQ(presentation.status.status.protectionPauseMaxSeconds, 604800u);
}

TEST(ShellRecordsTest, DefaultPopupView) {
    const NotificationPopupView view;
    EXPECT_FALSE(view.hasNotification);
    EXPECT_EQ(view.count, 0);
    EXPECT_TRUE(view.titleText.empty() && view.counterText.empty() && view.timeText.empty());
}

// The long statistics text is longer than a short-string buffer holds, so it is moved rather than
// copied and the moved-from checks below can see it emptied.
TEST(ShellRecordsTest, CopyAndMove) {
    DesktopPresentation source;
    source.statisticsText = "Known threats blocked: 1,234,567 and more text than fits inline";
    source.historyRows.push_back(BlockHistoryRow{.timeText = "2024-01-01 00:00:00", .address = "192.0.2.10"});
    source.status.blockHistory.push_back({.address = "192.0.2.10"});
    source.textCatalog = BuildTextCatalog("sv_SE");

    const DesktopPresentation copy = source;
    EXPECT_EQ(copy, source);

    const DesktopPresentation moved = std::move(source);
    EXPECT_EQ(moved, copy);
    EXPECT_TRUE(source.statisticsText.empty());          // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(source.historyRows.empty());             // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(source.status.blockHistory.empty());     // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(source.textCatalog.navigation.empty());  // NOLINT(bugprone-use-after-move)
}

// Spaces, tabs and CR LF are removed at both ends of each text, and the timestamp passes through
// unchanged.
TEST(ShellRecordsTest, BlockRecordsAreKeptTrimmed) {
    const auto normal = NormalizeBlockRecord({.unixTimestamp = 5,
                                              .address = " 192.0.2.10\t",
                                              .hostname = "\r\nhost ",
                                              .countryCode = " SE ",
                                              .blockType = " ip"});
    EXPECT_EQ(normal.address, "192.0.2.10");
    EXPECT_EQ(normal.hostname, "host");
    EXPECT_EQ(normal.countryCode, "SE");
    EXPECT_EQ(normal.blockType, "ip");
    EXPECT_EQ(normal.unixTimestamp, 5);
}

}  // namespace
}  // namespace qvsky::desktop
