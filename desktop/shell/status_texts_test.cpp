/*
 * Tests the pure text functions against their rules. Time texts are checked against references
 * built from the platform's local-time conversion, so they hold in any zone. Flag paths and
 * message classification are checked through parameterised tables. One test runs only when the
 * environment fixes the zone, because only then are the exact texts known.
 */
#include "desktop/shell/status_texts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/local_time/local_time.h"

namespace qvsky::desktop {
namespace {

// Builds the reference text from the broken-down local time that the platform conversion returns,
// with the same field order and zero padding as the two formats in the header; withDate picks the
// date-and-time form. It calls value() without a check, so it is only used with times the
// conversion handles.
std::string Expected(int64_t unixSeconds, bool withDate) {
    const auto local = platform::LocalTimeFromUnix(unixSeconds).value();
    // Forty bytes hold the nineteen characters of a date and time with a four-digit year plus the
    // terminator; snprintf truncates rather than writing past the buffer.
    char text[40];
    if (withDate) {
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.year, local.month, local.day,
                      local.hour, local.minute, local.second);
    } else {
        std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.hour, local.minute, local.second);
    }
    return text;
}

TEST(StatusTextsTest, TimeTexts) {
    // Zero, a negative time and the smallest value must all give "-", as the header states for 0
    // and for negative times.
    for (int64_t time : {int64_t{0}, int64_t{-5}, INT64_MIN}) {
        EXPECT_EQ(FormatTimeOfDay(time), "-") << time;
        EXPECT_EQ(FormatDateTime(time), "-") << time;
    }
    // The first second of 1970 in the local zone (whole-hour or half-hour offsets keep the second).
    const std::string first = FormatTimeOfDay(1);
    // Eight characters is the "HH:MM:SS" shape. The last three are checked on their own because
    // whole-hour and half-hour offsets leave the seconds unchanged.
    ASSERT_EQ(first.size(), 8u);
    EXPECT_EQ(first.substr(5), ":01");
    // Comparing with the reference then checks the hours and minutes in whatever zone the run
    // uses.
    EXPECT_EQ(first, Expected(1, false));
    EXPECT_EQ(FormatDateTime(1'700'000'000), Expected(1'700'000'000, true));
    // A summer time, when the zone has one.
    EXPECT_EQ(FormatDateTime(1'719'835'200), Expected(1'719'835'200, true));
    // Beyond what a calendar year of four digits holds.
    EXPECT_EQ(FormatDateTime(INT64_MAX), "-");
}

// The test scripts fix the zone to one with daylight saving; the texts then have known values.
TEST(StatusTextsTest, TimeTextsInBerlin) {
    // Skips rather than fails when the variable is absent or names another zone, so the suite
    // still passes on machines not run through the test scripts.
    const char* zone = std::getenv("TZ");
    if (zone == nullptr || std::string(zone) != "Europe/Berlin") GTEST_SKIP() << "zone is not Europe/Berlin";
    // At the first second, the zone's winter offset of one hour gives the hour 01.
    EXPECT_EQ(FormatTimeOfDay(1), "01:00:01");
    EXPECT_EQ(FormatDateTime(1'719'835'200), "2024-07-01 14:00:00");  // summer time, UTC+2
    EXPECT_EQ(FormatDateTime(1'704'067'199), "2024-01-01 00:59:59");  // winter time, UTC+1
}

// One row of the flag table: name becomes the gtest case name, code is the input, and path is the
// expected result, empty where no flag is shown.
struct FlagCase {
    const char* name;
    std::string code;
    std::string path;
};

class FlagPathTest : public testing::TestWithParam<FlagCase> {};

TEST_P(FlagPathTest, Path) { EXPECT_EQ(CountryFlagResourcePath(GetParam().code), GetParam().path); }

// The rows cover trimming and lower-casing (" SE " gives se.png), "xx" in either case giving no
// path, and empty or blank-only codes, which trim to nothing and also give no path.
INSTANTIATE_TEST_SUITE_P(Table, FlagPathTest,
                         testing::Values(FlagCase{"UpperInBlanks", " SE ", ":/images/flags/se.png"},
                                         FlagCase{"Lower", "de", ":/images/flags/de.png"},
                                         FlagCase{"UnknownCountry", "XX", ""}, FlagCase{"UnknownLower", "xx", ""},
                                         FlagCase{"Empty", "", ""}, FlagCase{"BlanksOnly", " \t ", ""}),
                         [](const testing::TestParamInfo<FlagCase>& param) { return std::string(param.param.name); });

// "unknown" is matched only as the whole trimmed value in any letter case, so " UNKNOWN " falls
// back while "unknown-host" is kept. Blank input trims to empty and falls back too.
TEST(StatusTextsTest, TextOrFallback) {
    EXPECT_EQ(TextOrFallback(" UNKNOWN ", "fallback"), "fallback");
    EXPECT_EQ(TextOrFallback("", "fallback"), "fallback");
    EXPECT_EQ(TextOrFallback(" \t", "fallback"), "fallback");
    EXPECT_EQ(TextOrFallback(" host.example ", "fallback"), "host.example");
    EXPECT_EQ(TextOrFallback("unknown-host", "fallback"), "unknown-host");
}

// Characters outside A to Z, here multibyte letters, pass through unchanged. ToLowerTrimmed also
// strips carriage return, line feed and tab from both ends.
TEST(StatusTextsTest, LowerCaseTouchesOnlyAsciiLetters) {
    EXPECT_EQ(ToLowerAscii("ÅÄÖ Abc-Z"), "ÅÄÖ abc-z");
    EXPECT_EQ(ToLowerTrimmed("\r\n MiXeD \t"), "mixed");
}

// The block type is trimmed and compared without regard to case, so " Domain " and "IP" reach
// their kinds. An empty type gives the general text, and the language selects the wording.
TEST(StatusTextsTest, BlockReasonText) {
    EXPECT_EQ(BlockReasonText(" Domain ", "en_GB"), "Known threat domain");
    EXPECT_EQ(BlockReasonText("IP", "en_GB"), "Known threat address");
    EXPECT_EQ(BlockReasonText("", "en_GB"), "Known threat");
    EXPECT_EQ(BlockReasonText("domain", "sv_SE"), "Känd hotdomän");
}

// Which test accepts a message: U agent unavailable, C control channel, O manager open failure,
// M manager unavailable, A agent control failure, S state word, W configuration write, L too large.
struct MessageCase {
    // name is the gtest case name, message is the input, and accepted holds the letters of every
    // test that returned true, in the order Accepting runs them.
    const char* name;
    std::string message;
    std::string accepted;
};

// Runs all eight tests on one message and appends the letter of each test that accepts it, always
// in the same order. One expected string therefore pins down both which tests accept and that all
// the others reject.
std::string Accepting(std::string_view message) {
    std::string tests;
    if (IsAgentUnavailableMessage(message)) tests += 'U';
    if (IsControlChannelUnavailableMessage(message)) tests += 'C';
    if (IsAgentManagerOpenFailureMessage(message)) tests += 'O';
    if (IsAgentManagerUnavailableMessage(message)) tests += 'M';
    if (IsAgentControlFailureMessage(message)) tests += 'A';
    if (IsProtectionStateWord(message)) tests += 'S';
    if (IsConfigurationWriteFailureMessage(message)) tests += 'W';
    if (IsConfigurationTooLargeMessage(message)) tests += 'L';
    return tests;
}

class MessageTestsTest : public testing::TestWithParam<MessageCase> {};

TEST_P(MessageTestsTest, Classifies) { EXPECT_EQ(Accepting(GetParam().message), GetParam().accepted); }

// Each row expects at most one letter, so for these inputs the tests never overlap. Rows pair an
// exact or prefix form with a near miss: extra trailing words, the key phrase appearing later in
// the message, or a missing "(error" or colon suffix all give "".
INSTANTIATE_TEST_SUITE_P(
    Table, MessageTestsTest,
    testing::Values(
        MessageCase{"ClientChannelInBlanks", "  Agent control channel unavailable \r\n", "C"},
        MessageCase{"ServicePipe", "SERVICE CONTROL PIPE UNAVAILABLE", "C"},
        MessageCase{"ChannelWithMore", "Agent control channel unavailable now", ""},
        MessageCase{"ServiceNotInstalled", "Service not installed or not accessible", "U"},
        MessageCase{"AgentNotInstalled", "Platform agent not installed or not accessible", "U"},
        MessageCase{"AccessDeniedQuery", "Access denied querying service status", "U"},
        MessageCase{"FailedQuery", "Failed to query platform agent status", "U"},
        MessageCase{"CannotAccessPrefix", "Cannot access service: the pipe is busy", "U"},
        MessageCase{"CannotAccessAgentPrefix", "cannot access platform agent (5)", "U"},
        MessageCase{"CannotAccessLater", "Error: cannot access service", ""},
        MessageCase{"ManagerOpen", "Failed to open service control manager", "O"},
        MessageCase{"ManagerOpenWithError", "Failed to open platform agent manager (error 5)", "O"},
        MessageCase{"ManagerOpenOtherSuffix", "Failed to open service control manager: 5", ""},
        MessageCase{"ManagerUnavailable", "Service manager not available", "M"},
        MessageCase{"AgentManagerUnavailable", "platform agent manager not available", "M"},
        MessageCase{"StopServiceWithError", "Failed to stop service (error 5)", "A"},
        MessageCase{"StopServiceWithoutError", "Failed to stop service", ""},
        MessageCase{"StartAgentWithError", "Failed to start platform agent (error 1053)", "A"},
        MessageCase{"AutostartWithError", "failed to change autostart for service (error 87)", "A"},
        MessageCase{"LaunchSettingWithError", "Failed to change launch-at-startup setting (error 2)", "A"},
        MessageCase{"OpenServiceWithError", "Failed to open service (error 1060)", "A"},
        MessageCase{"ErrorPrefixLater", "Warning: failed to stop service (error 5)", ""},
        MessageCase{"StateWordProtected", "Protected", "S"},
        MessageCase{"StateWordNotProtected", " not PROTECTED ", "S"}, MessageCase{"StateWordUnknown", "unknown", "S"},
        MessageCase{"StateWordPaused", "Paused", "S"}, MessageCase{"NotAStateWord", "Protected by policy", ""},
        MessageCase{"ConfigurationWrite", "Failed to open configuration file for writing: C:\\QVSky\\config.json", "W"},
        MessageCase{"ConfigurationWriteUpper", "FAILED TO OPEN CONFIGURATION FILE FOR WRITING:", "W"},
        MessageCase{"ConfigurationWriteNoColon", "Failed to open configuration file for writing", ""},
        MessageCase{"TooLarge", "Configuration exceeds shared agent IPC bounds", "L"}, MessageCase{"Empty", "", ""}),
    [](const testing::TestParamInfo<MessageCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace qvsky::desktop
