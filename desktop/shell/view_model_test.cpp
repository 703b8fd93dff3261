/*
 * Tests BuildPresentation and BuildNotificationPopupView through their outputs alone, since the
 * helpers they use are not reachable from outside. One table covers every protection state
 * combined with every update state. Further tables and single tests cover message classification,
 * pause limits, statistics grouping, computer ids, about texts, history row texts and popup
 * targets. Expected strings are the English texts unless a case sets Swedish, and a status with no
 * language set is expected to use the English catalog.
 */
#include "desktop/shell/view_model.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop/shell/status_texts.h"

namespace qvsky::desktop {
namespace {

using agent_contract::BlockDirection;
using agent_contract::BlockedConnectionRecord;
using agent_contract::DeviceIdentityState;
using agent_contract::ProtectionState;
using agent_contract::SyncState;
using agent_contract::UpdateState;

// One status card row. state and sync are raw values cast to the enums, so out-of-range values can
// be fed in; title, detail and tone are the expected card fields.
struct CardCase {
    const char* name;
    uint32_t state;
    uint32_t sync;
    std::string title;
    std::string detail;
    int32_t tone;
};

class StatusCardTest : public testing::TestWithParam<CardCase> {};

// Builds a default status with only the two states set, so the status text is empty and the detail
// comes from fixed texts alone.
TEST_P(StatusCardTest, TitleDetailAndTone) {
    DesktopShellStatus status;
    status.status.protectionState = static_cast<ProtectionState>(GetParam().state);
    status.status.syncState = static_cast<SyncState>(GetParam().sync);
    const StatusCard card = BuildPresentation(status).statusCard;
    EXPECT_EQ(card.statusTitle, GetParam().title);
    EXPECT_EQ(card.statusDetail, GetParam().detail);
    EXPECT_EQ(card.tone, GetParam().tone);
    // By the case names, raw values 1 and 3 are Protected and Starting, the only enabled states,
    // and 6 is Paused.
    EXPECT_EQ(card.protectionEnabled, GetParam().state == 1 || GetParam().state == 3);
    EXPECT_EQ(card.protectionPaused, GetParam().state == 6);
}

// The three update texts, shared by the rows below, where each is placed in front of the state's
// own detail.
const std::string kUpdating = "Updating protection.";
const std::string kUpdated = "Protection was updated successfully.";
const std::string kFailed = "Protection could not be updated.";

// Rows list protection states 0 to 6 by name, each with no update and with a running, succeeded
// and failed update. Protected's tone goes from 1 to 2 only for running or failed updates, and a
// tone of 3 stays 3. The detail is the update text alone where the state has no detail of its own,
// and otherwise the update text, a newline and the state text. The last row, 9 and 9, sends both
// out-of-range values to the default branches.
INSTANTIATE_TEST_SUITE_P(
    Table, StatusCardTest,
    testing::Values(
        CardCase{"Unknown", 0, 0, "Unknown", "", 3},
        CardCase{"UnknownUpdating", 0, 1, "Unknown | Updating", kUpdating, 3},
        CardCase{"UnknownUpdated", 0, 2, "Unknown | Updated", kUpdated, 3},
        CardCase{"UnknownUpdateFailed", 0, 3, "Unknown | Update Failed", kFailed, 3},
        CardCase{"Protected", 1, 0, "Protected", "", 1},
        CardCase{"ProtectedUpdating", 1, 1, "Protected | Updating", kUpdating, 2},
        CardCase{"ProtectedUpdated", 1, 2, "Protected | Updated", kUpdated, 1},
        CardCase{"ProtectedUpdateFailed", 1, 3, "Protected | Update Failed", kFailed, 2},
        CardCase{"NotProtected", 2, 0, "Not Protected", "Protection is not active.", 3},
        CardCase{"NotProtectedUpdating", 2, 1, "Not Protected | Updating", kUpdating, 3},
        CardCase{"NotProtectedUpdated", 2, 2, "Not Protected | Updated", kUpdated, 3},
        CardCase{"NotProtectedUpdateFailed", 2, 3, "Not Protected | Update Failed", kFailed, 3},
        CardCase{"Starting", 3, 0, "Starting", "Protection is starting.", 2},
        CardCase{"StartingUpdating", 3, 1, "Starting | Updating", kUpdating + "\nProtection is starting.", 2},
        CardCase{"StartingUpdated", 3, 2, "Starting | Updated", kUpdated + "\nProtection is starting.", 2},
        CardCase{"StartingUpdateFailed", 3, 3, "Starting | Update Failed", kFailed + "\nProtection is starting.", 2},
        CardCase{"Stopping", 4, 0, "Stopping", "Protection is stopping.", 3},
        CardCase{"StoppingUpdating", 4, 1, "Stopping | Updating", kUpdating + "\nProtection is stopping.", 3},
        CardCase{"StoppingUpdated", 4, 2, "Stopping | Updated", kUpdated + "\nProtection is stopping.", 3},
        CardCase{"StoppingUpdateFailed", 4, 3, "Stopping | Update Failed", kFailed + "\nProtection is stopping.", 3},
        CardCase{"Degraded", 5, 0, "Degraded", "Protection is operating with reduced capability.", 2},
        CardCase{"DegradedUpdating", 5, 1, "Degraded | Updating",
                 kUpdating + "\nProtection is operating with reduced capability.", 2},
        CardCase{"DegradedUpdated", 5, 2, "Degraded | Updated",
                 kUpdated + "\nProtection is operating with reduced capability.", 2},
        CardCase{"DegradedUpdateFailed", 5, 3, "Degraded | Update Failed",
                 kFailed + "\nProtection is operating with reduced capability.", 2},
        CardCase{"Paused", 6, 0, "Paused", "Protection is paused.", 2},
        CardCase{"PausedUpdating", 6, 1, "Paused | Updating", kUpdating + "\nProtection is paused.", 2},
        CardCase{"PausedUpdated", 6, 2, "Paused | Updated", kUpdated + "\nProtection is paused.", 2},
        CardCase{"PausedUpdateFailed", 6, 3, "Paused | Update Failed", kFailed + "\nProtection is paused.", 2},
        CardCase{"OutOfRangeStateAndSync", 9, 9, "Unknown", "", 3}),
    [](const testing::TestParamInfo<CardCase>& param) { return std::string(param.param.name); });

// Builds the card for one state and one agent status text, with sync left idle.
StatusCard CardFor(ProtectionState state, const std::string& statusText) {
    DesktopShellStatus status;
    status.status.protectionState = state;
    status.status.statusText = statusText;
    return BuildPresentation(status).statusCard;
}

// Known message kinds are replaced by desktop texts, and everything else is dropped. A state word
// gives an empty detail. An unrecognized driver message gives an empty detail under Protected but
// the fixed text under NotProtected, because that state fills in its text when nothing was
// classified.
TEST(ViewModelTest, AgentWordingIsOnlyClassified) {
    EXPECT_EQ(CardFor(ProtectionState::Protected, "Protected").statusDetail, "");
    EXPECT_EQ(CardFor(ProtectionState::Protected, " Agent control channel unavailable ").statusDetail,
              "QV Skyrampart could not communicate with the protection service.");
    EXPECT_EQ(CardFor(ProtectionState::Stopping, "Service manager not available").statusDetail,
              "The protection service is unavailable.");
    EXPECT_EQ(CardFor(ProtectionState::NotProtected, "Driver reported 0xC0000001").statusDetail,
              "Protection is not active.");
    EXPECT_EQ(CardFor(ProtectionState::Protected, "Driver reported 0xC0000001").statusDetail, "");
}

// A paused card with a failed update and an agent-unavailable message. The update text leads, and
// the communication text takes the place of the paused text.
TEST(ViewModelTest, CommunicationTextJoinsTheUpdateText) {
    DesktopShellStatus status;
    status.status.protectionState = ProtectionState::Paused;
    status.status.syncState = SyncState::Failed;
    status.status.statusText = "Cannot access service";
    EXPECT_EQ(BuildPresentation(status).statusCard.statusDetail,
              "Protection could not be updated.\nQV Skyrampart could not communicate with the protection service.");
}

// The maximum and the indefinite flag are set while pausing is forbidden, so both must come out
// cleared. Once pausing is allowed, the maximum passes through and the indefinite flag follows its
// own value.
TEST(ViewModelTest, PausingForbiddenHidesThePauseChoices) {
    DesktopShellStatus status;
    status.status.protectionPauseAllowed = false;
    status.status.protectionPauseMaxSeconds = 3600;
    status.status.protectionPauseIndefiniteAllowed = true;
    const StatusCard card = BuildPresentation(status).statusCard;
    EXPECT_FALSE(card.protectionPauseAllowed);
    EXPECT_EQ(card.protectionPauseMaxSeconds, 0u);
    EXPECT_FALSE(card.protectionPauseIndefiniteAllowed);

    status.status.protectionPauseAllowed = true;
    status.status.protectionPauseIndefiniteAllowed = false;
    const StatusCard allowed = BuildPresentation(status).statusCard;
    EXPECT_EQ(allowed.protectionPauseMaxSeconds, 3600u);
    EXPECT_FALSE(allowed.protectionPauseIndefiniteAllowed);
}

// A statistics row: the language picks the wording and the separator, and a fetchedAt at or below
// zero means never fetched.
struct StatisticsCase {
    const char* name;
    std::string language;
    int64_t fetchedAt;
    uint64_t count;
    std::string text;
};

class StatisticsLineTest : public testing::TestWithParam<StatisticsCase> {};

TEST_P(StatisticsLineTest, Line) {
    DesktopShellStatus status;
    status.configuration.languageCode = GetParam().language;
    // Designated initializers set only the count and the fetch time; every other statistics field
    // keeps its default.
    status.statistics = {.knownThreatCount = GetParam().count, .fetchedAtUnixSeconds = GetParam().fetchedAt};
    EXPECT_EQ(BuildPresentation(status).statisticsText, GetParam().text);
}

// Rows cover the unavailable text in both languages, comma and space groups, the step from three
// to four digits, zero, and the largest 64-bit count, which gets six separators.
INSTANTIATE_TEST_SUITE_P(
    Table, StatisticsLineTest,
    testing::Values(StatisticsCase{"NeverFetched", "en_GB", 0, 1234567, "Statistics unavailable"},
                    StatisticsCase{"NegativeFetchTime", "sv_SE", -1, 5, "Statistik otillgänglig"},
                    StatisticsCase{"EnglishGroups", "en_GB", 1, 1234567, "Known threats blocked: 1,234,567"},
                    StatisticsCase{"SwedishGroups", "sv_SE", 1, 1234567, "Kända hot som blockeras: 1 234 567"},
                    StatisticsCase{"ThreeDigits", "en_GB", 1, 999, "Known threats blocked: 999"},
                    StatisticsCase{"FourDigits", "en_GB", 1, 1000, "Known threats blocked: 1,000"},
                    StatisticsCase{"Zero", "en_GB", 1, 0, "Known threats blocked: 0"},
                    StatisticsCase{"Largest", "en_GB", 1, UINT64_MAX,
                                   "Known threats blocked: 18,446,744,073,709,551,615"}),
    [](const testing::TestParamInfo<StatisticsCase>& param) { return std::string(param.param.name); });

// Identity lengths around the 48-byte limit: exactly 48 is kept, and 49 is cut to 48 plus an
// ellipsis. Padding blanks are trimmed before counting, a failed computation shows the error even
// with an identity present, and an empty identity shows empty.
TEST(ViewModelTest, ComputerIdText) {
    const std::string id64(64, 'a');
    struct Case {
        std::string identity;
        DeviceIdentityState state;
        std::string shown;
    };
    const Case cases[] = {
        {std::string(48, 'b'), DeviceIdentityState::Present, std::string(48, 'b')},
        {std::string(49, 'c'), DeviceIdentityState::Present, std::string(48, 'c') + "\u2026"},
        {" " + id64 + " ", DeviceIdentityState::Present, std::string(48, 'a') + "\u2026"},
        {id64, DeviceIdentityState::ComputeFailed, "Error generating Computer ID"},
        {"", DeviceIdentityState::None, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identity);
        DesktopShellStatus status;
        status.status.deviceIdentity = c.identity;
        status.status.deviceIdentityState = c.state;
        const DesktopPresentation presentation = BuildPresentation(status);
        EXPECT_EQ(presentation.computerIdText, c.shown);
        // In each case the full id is the trimmed identity, even when the shown text is cut or
        // replaced by the error.
        EXPECT_EQ(presentation.fullComputerId, TrimmedCopy(c.identity));
    }
}

// Raw update states 0 to 6 are listed with their texts: 3 to 5 share the installing text, and 7,
// outside the enum, falls back to not checked. After that, a blank version in Swedish shows the
// unavailable word after the label.
TEST(ViewModelTest, AboutTexts) {
    const std::pair<uint32_t, std::string> updates[] = {
        {0, "Automatic updates have not been checked yet"},
        {1, "Checking for updates\u2026"},
        {2, "The program is up to date"},
        {3, "An update is being installed automatically"},
        {4, "An update is being installed automatically"},
        {5, "An update is being installed automatically"},
        {6, "Updates could not be checked"},
        {7, "Automatic updates have not been checked yet"},
    };
    for (const auto& [state, text] : updates) {
        DesktopShellStatus status;
        status.status.updateState = static_cast<UpdateState>(state);
        EXPECT_EQ(BuildPresentation(status).automaticUpdatesText, text) << state;
    }
    DesktopShellStatus status;
    status.status.agentVersion = " ";
    status.configuration.languageCode = "sv_SE";
    const DesktopPresentation swedish = BuildPresentation(status);
    EXPECT_EQ(swedish.versionLabel, "Version: Inte tillgänglig");
    EXPECT_EQ(swedish.agentLabel, "QV Skyrampart för Windows");
    EXPECT_EQ(swedish.textCatalog.language, "sv_SE");
}

// What the agent client holds when the service cannot be reached.
TEST(ViewModelTest, FallbackStatus) {
    // The status described above, with one history record and notifications turned off; the
    // assertions show how each part of the presentation falls back.
    DesktopShellStatus status;
    status.status.protectionState = ProtectionState::Unknown;
    status.status.statusText = "Agent control channel unavailable";
    status.status.agentVersion = "4.0.6.0";
    status.blockHistory.push_back({.unixTimestamp = 1'700'000'000, .address = "192.0.2.10"});
    status.configuration.showBlockNotifications = false;
    const DesktopPresentation presentation = BuildPresentation(status);
    EXPECT_EQ(presentation.statusCard.statusTitle, "Unknown");
    EXPECT_EQ(presentation.statusCard.statusDetail, "QV Skyrampart could not communicate with the protection service.");
    EXPECT_EQ(presentation.statusCard.tone, 3);
    EXPECT_EQ(presentation.statisticsText, "Statistics unavailable");
    EXPECT_EQ(presentation.versionLabel, "Version: 4.0.6.0");
    EXPECT_EQ(presentation.automaticUpdatesText, "Automatic updates have not been checked yet");
    EXPECT_EQ(presentation.historyRows.size(), 1u);
    EXPECT_FALSE(presentation.showBlockNotifications);
    // The presentation keeps the status it was built from; for this record, normalization leaves
    // it equal to the input.
    EXPECT_EQ(presentation.status, status);
    // No language was set, so the English catalog is expected.
    EXPECT_EQ(presentation.textCatalog, BuildTextCatalog("en_GB"));
}

// Builds the history row of a single record in the given language, English by default; at(0)
// throws, and so fails the test, if no row comes back.
BlockHistoryRow RowFor(const BlockedConnectionRecord& record, const std::string& language = "en_GB") {
    DesktopShellStatus status;
    status.configuration.languageCode = language;
    status.blockHistory.push_back(record);
    return BuildPresentation(status).historyRows.at(0);
}

// A country row: a code and a name go in, and the expected tooltip and flag path come out.
struct CountryCase {
    const char* name;
    std::string code;
    std::string countryName;
    std::string tooltip;
    std::string flag;
};

class CountryTest : public testing::TestWithParam<CountryCase> {};

// Also checks that the row keeps the trimmed code separately from the tooltip.
TEST_P(CountryTest, TooltipAndFlag) {
    const BlockHistoryRow row = RowFor({.countryCode = GetParam().code, .countryName = GetParam().countryName});
    EXPECT_EQ(row.countryTooltip, GetParam().tooltip);
    EXPECT_EQ(row.flagResourcePath, GetParam().flag);
    EXPECT_EQ(row.countryCode, TrimmedCopy(GetParam().code));
}

// "XX" overrides a name, and a code is upper-cased when no name is given. A trimmed name wins over
// the code, and a name of "UNKNOWN" gives the fallback while the flag still shows. An empty code
// gives no flag, with either the name or the fallback as the tooltip.
INSTANTIATE_TEST_SUITE_P(
    Table, CountryTest,
    testing::Values(CountryCase{"UnknownCountry", "XX", "Sweden", "Unknown", ""},
                    CountryCase{"CodeWithoutName", "se", "", "SE", ":/images/flags/se.png"},
                    CountryCase{"CodeWithName", " SE ", " Sweden ", "Sweden", ":/images/flags/se.png"},
                    CountryCase{"NameUnknown", "de", "UNKNOWN", "Unknown", ":/images/flags/de.png"},
                    CountryCase{"NoCode", "", "", "Unknown", ""},
                    CountryCase{"NoCodeWithName", "", "Norway", "Norway", ""}),
    [](const testing::TestParamInfo<CountryCase>& param) { return std::string(param.param.name); });

// A target row: an address and a host go in, and the expected target text comes out.
struct TargetCase {
    const char* name;
    std::string address;
    std::string hostname;
    std::string target;
};

class TargetTest : public testing::TestWithParam<TargetCase> {};

TEST_P(TargetTest, Text) {
    const BlockHistoryRow row = RowFor({.address = GetParam().address, .hostname = GetParam().hostname});
    EXPECT_EQ(row.targetText, GetParam().target);
    EXPECT_EQ(row.address, TrimmedCopy(GetParam().address));
}

// Rows cover a host of "unknown" being ignored, a host equal to the address apart from letter case
// giving the address as written, and trimming of both values. They also cover a host without an
// address, and blanks everywhere giving the unknown text.
INSTANTIATE_TEST_SUITE_P(
    Table, TargetTest,
    testing::Values(TargetCase{"AddressOnly", "192.0.2.10", "", "192.0.2.10"},
                    TargetCase{"HostUnknown", "192.0.2.10", " Unknown ", "192.0.2.10"},
                    TargetCase{"HostEqualsAddressIgnoringCase", "2001:DB8::1", "2001:db8::1", "2001:DB8::1"},
                    TargetCase{"HostAndAddress", " 192.0.2.10 ", " bad.example ", "bad.example (192.0.2.10)"},
                    TargetCase{"HostOnly", "", "bad.example", "bad.example"},
                    TargetCase{"Nothing", " ", "unknown", "Unknown"}),
    [](const testing::TestParamInfo<TargetCase>& param) { return std::string(param.param.name); });

// The record's own reason text is ignored, and the shown reason comes from the block type alone.
// The details text is the five caption lines in the fixed order of time, target, country, reason
// and direction.
TEST(ViewModelTest, HistoryRowTexts) {
    const BlockHistoryRow row = RowFor({.unixTimestamp = 1'700'000'000,
                                        .direction = BlockDirection::Outbound,
                                        .address = "192.0.2.10",
                                        .hostname = "bad.example",
                                        .reason = "Custom wording of the service",
                                        .countryCode = "se",
                                        .blockType = "domain"});
    EXPECT_EQ(row.timeText, FormatDateTime(1'700'000'000));
    EXPECT_EQ(row.reason, "Known threat domain");
    EXPECT_EQ(row.directionText, "Outbound");
    EXPECT_EQ(row.detailsText, "Time: " + row.timeText +
                                   "\nTarget: bad.example (192.0.2.10)\nCountry: SE\nReason: Known threat domain\n"
                                   "Direction: Outbound");

    // A zero timestamp with no address and no country, in Swedish: every detail line falls back,
    // while the reason still follows the type.
    const BlockHistoryRow swedish =
        RowFor({.unixTimestamp = 0, .direction = BlockDirection::Inbound, .blockType = "ip"}, "sv_SE");
    EXPECT_EQ(swedish.timeText, "-");
    EXPECT_EQ(swedish.directionText, "Inkommande");
    EXPECT_EQ(swedish.detailsText, "Tid: -\nMål: Okänd\nLand: Okänd\nOrsak: Känd hotadress\nRiktning: Inkommande");
    // Direction 7 lies outside the enum and falls to the unknown text.
    EXPECT_EQ(RowFor({.direction = static_cast<BlockDirection>(7)}).directionText, "Unknown");
}

// Timestamps decrease with the index, yet the rows come out in insertion order, so the records are
// not sorted by time.
TEST(ViewModelTest, HistoryRowsKeepTheHistoryOrder) {
    DesktopShellStatus status;
    for (int i = 0; i < 3; ++i) {
        status.blockHistory.push_back({.unixTimestamp = 100 - i, .address = "192.0.2." + std::to_string(i)});
    }
    const DesktopPresentation presentation = BuildPresentation(status);
    ASSERT_EQ(presentation.historyRows.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(presentation.historyRows[i].address, "192.0.2." + std::to_string(i));
}

// One block of the address type with an empty host. As the only popup, it allows neither
// navigation direction; as the middle of three, it allows both, and the counter follows position
// and count.
TEST(ViewModelTest, PopupPositions) {
    const BlockedConnectionRecord record{.unixTimestamp = 1'700'000'000,
                                         .address = " 192.0.2.10 ",
                                         .hostname = "",
                                         .countryCode = "SE",
                                         .blockType = "ip"};
    const NotificationPopupView only = BuildNotificationPopupView(record, 1, 1, "en_GB");
    EXPECT_TRUE(only.hasNotification);
    EXPECT_FALSE(only.canShowPrevious);
    EXPECT_FALSE(only.canShowNext);
    EXPECT_EQ(only.counterText, "1/1");
    // 5000 is the value the metrics table gives for the popup's hide delay.
    EXPECT_EQ(only.autoHideMilliseconds, 5000);
    EXPECT_EQ(only.titleText, "IP Blocked - QV Skyrampart");
    EXPECT_EQ(only.targetCaption, "IP Address:");
    EXPECT_EQ(only.targetText, "192.0.2.10");
    // The host line has its own fallback and shows it here, although the target uses the address.
    EXPECT_EQ(only.hostnameText, "Unknown");
    EXPECT_EQ(only.reasonText, "Known threat address");
    EXPECT_EQ(only.flagResourcePath, ":/images/flags/se.png");
    EXPECT_EQ(only.timeText, FormatTimeOfDay(1'700'000'000));

    const NotificationPopupView middle = BuildNotificationPopupView(record, 2, 3, "en_GB");
    EXPECT_TRUE(middle.canShowPrevious);
    EXPECT_TRUE(middle.canShowNext);
    EXPECT_EQ(middle.position, 2);
    EXPECT_EQ(middle.count, 3);
    EXPECT_EQ(middle.counterText, "2/3");
}

// The language "SV" is expected to give the Swedish texts. A domain type with spaces and mixed
// case still counts as a domain, a zero timestamp gives "-", and an empty country code gives no
// flag. As the last of three, it allows only the previous popup.
TEST(ViewModelTest, PopupOfADomainWithoutCountry) {
    const NotificationPopupView view = BuildNotificationPopupView(
        {.address = "unknown", .hostname = " bad.example ", .countryCode = "", .blockType = " Domain "}, 3, 3, "SV");
    EXPECT_EQ(view.titleText, "Domän blockerad - QV Skyrampart");
    EXPECT_EQ(view.targetCaption, "Domän:");
    EXPECT_EQ(view.targetText, "bad.example");
    EXPECT_EQ(view.hostnameText, "bad.example");
    EXPECT_EQ(view.flagResourcePath, "");
    EXPECT_EQ(view.reasonText, "Känd hotdomän");
    EXPECT_EQ(view.timeText, "-");
    EXPECT_TRUE(view.canShowPrevious);
    EXPECT_FALSE(view.canShowNext);
}

// A popup target row: the record, the language, and the expected caption and target text.
struct PopupTargetCase {
    const char* name;
    BlockedConnectionRecord record;
    const char* language;
    std::string caption;
    std::string target;
};

class PopupTargetTest : public testing::TestWithParam<PopupTargetCase> {};

// What the popup names under its caption, beside what the history row of the same block shows.
TEST_P(PopupTargetTest, NamesWhatWasBlocked) {
    const PopupTargetCase& c = GetParam();
    const NotificationPopupView view = BuildNotificationPopupView(c.record, 1, 1, c.language);
    EXPECT_EQ(view.targetCaption, c.caption);
    EXPECT_EQ(view.targetText, c.target);
}

// A domain prefers its host name even when an address is present. It falls back to the address
// when the host is "UNKNOWN", and to the unknown text when both are missing. An address block
// ignores the host name altogether.
INSTANTIATE_TEST_SUITE_P(
    Table, PopupTargetTest,
    testing::Values(
        // The service's record of a blocked name: the name in the host name, no address.
        PopupTargetCase{"DomainByHostName",
                        {.address = "", .hostname = " ads.example ", .blockType = "Domain"},
                        "en_GB",
                        "Domain:",
                        "ads.example"},
        PopupTargetCase{"DomainByHostNameSwedish",
                        {.hostname = "ads.example", .blockType = "domain"},
                        "sv_SE",
                        "Domän:",
                        "ads.example"},
        PopupTargetCase{"DomainWithAddressToo",
                        {.address = "192.0.2.10", .hostname = "ads.example", .blockType = "Domain"},
                        "en_GB",
                        "Domain:",
                        "ads.example"},
        PopupTargetCase{"DomainHostUnknownFallsBackToAddress",
                        {.address = " 192.0.2.10 ", .hostname = "UNKNOWN", .blockType = "Domain"},
                        "en_GB",
                        "Domain:",
                        "192.0.2.10"},
        PopupTargetCase{"DomainWithNothing",
                        {.address = "unknown", .hostname = " ", .blockType = "Domain"},
                        "sv_SE",
                        "Domän:",
                        "Okänd"},
        PopupTargetCase{"AddressIgnoresHostName",
                        {.address = "192.0.2.10", .hostname = "ads.example", .blockType = "IP"},
                        "en_GB",
                        "IP Address:",
                        "192.0.2.10"},
        PopupTargetCase{"AddressWithoutAddress",
                        {.hostname = "ads.example", .blockType = "IP"},
                        "en_GB",
                        "IP Address:",
                        "Unknown"}),
    [](const testing::TestParamInfo<PopupTargetCase>& param) { return std::string(param.param.name); });

// A domain block with only a host name: the popup target and the history target must give the same
// text, although separate helpers build them.
TEST(ViewModelTest, PopupAndHistoryRowNameTheSameDomain) {
    const BlockedConnectionRecord record{
        .unixTimestamp = 1'700'000'000, .hostname = "ads.example", .blockType = "Domain"};
    EXPECT_EQ(BuildNotificationPopupView(record, 1, 1, "en_GB").targetText, RowFor(record).targetText);
}

}  // namespace
}  // namespace qvsky::desktop
