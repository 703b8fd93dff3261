/*
 * Covers the normalisers with tables of cases and single scenarios. The cases span language tags,
 * configuration, the clamping of status times and the pause policy. They also cover the device
 * identity state, the trimming of every record text and the normalisation of each event section.
 */
#include "contract/normalizers.h"

#include <gtest/gtest.h>

#include <string>

namespace qvsky::agent_contract {
namespace {

// name becomes the generated test name through the lambda given to the instantiation, so in gtest
// it must be unique and made only of letters, digits and underscores.
struct LanguageCase {
    const char* name;
    std::string tag;
    std::string expected;
};

class LanguageTagTest : public testing::TestWithParam<LanguageCase> {};

// Each row passes its raw tag to the normaliser and compares the result with the row's expected
// tag.
TEST_P(LanguageTagTest, Normalises) { EXPECT_EQ(NormalizeLanguageTag(GetParam().tag), GetParam().expected); }

// MixedCaseAfterBlanks shows that all six ASCII blanks are trimmed before the two letters are
// compared in either case. SvInside shows that only the start counts, and OnlyBlanks trims down to
// an empty tag.
INSTANTIATE_TEST_SUITE_P(
    Table, LanguageTagTest,
    testing::Values(LanguageCase{"Swedish", "sv_SE", "sv_SE"}, LanguageCase{"SwedishUpperCase", "SV_SE", "sv_SE"},
                    LanguageCase{"MixedCaseAfterBlanks", " \t\r\n\v\fsV", "sv_SE"},
                    LanguageCase{"LongerWordBeginningWithSv", "svenska", "sv_SE"}, LanguageCase{"Empty", "", "en_GB"},
                    LanguageCase{"SingleS", "s", "en_GB"}, LanguageCase{"English", "en_GB", "en_GB"},
                    LanguageCase{"German", "de_DE", "en_GB"}, LanguageCase{"SvInside", "xsv", "en_GB"},
                    LanguageCase{"OnlyBlanks", "   ", "en_GB"}),
    [](const testing::TestParamInfo<LanguageCase>& param) { return std::string(param.param.name); });

TEST(NormalizersTest, Configuration) {
    AgentConfiguration configuration;
    // Vertical tab and form feed count as whitespace too, so only "secret" remains.
    configuration.clientCredential = "\v secret \f";
    configuration.languageCode = "SV";
    // INT64_MIN must become -1. debugMode is set so the test can show that fields the normaliser
    // does not handle pass through.
    configuration.localProtectionPausedUntilUnixSeconds = INT64_MIN;
    configuration.debugMode = true;
    const AgentConfiguration normal = NormalizeAgentConfiguration(configuration);
    EXPECT_EQ(normal.clientCredential, "secret");
    EXPECT_EQ(normal.languageCode, "sv_SE");
    EXPECT_EQ(normal.localProtectionPausedUntilUnixSeconds, -1);
    EXPECT_TRUE(normal.debugMode);

    // A positive pause end stays as it is.
    configuration.localProtectionPausedUntilUnixSeconds = 1700000000;
    EXPECT_EQ(NormalizeAgentConfiguration(configuration).localProtectionPausedUntilUnixSeconds, 1700000000);
}

TEST(NormalizersTest, StatusTimes) {
    AgentStatus status;
    status.protectionPausedUntilUnixSeconds = -30;
    status.lastUpdateCheckAtUnixSeconds = -5;
    status.lastSuccessfulUpdateCheckAtUnixSeconds = 10;  // later than the corrected last check (0)
    // -30 becomes -1 and -5 becomes 0. The success time of 10 is then later than that 0, so it is
    // reset.
    AgentStatus normal = NormalizeAgentStatus(status);
    EXPECT_EQ(normal.protectionPausedUntilUnixSeconds, -1);
    EXPECT_EQ(normal.lastUpdateCheckAtUnixSeconds, 0);
    EXPECT_EQ(normal.lastSuccessfulUpdateCheckAtUnixSeconds, 0);

    // Equal times are kept because only a strictly later success is reset. A negative success time
    // of -1 becomes 0.
    status.lastUpdateCheckAtUnixSeconds = 100;
    status.lastSuccessfulUpdateCheckAtUnixSeconds = 100;
    normal = NormalizeAgentStatus(status);
    EXPECT_EQ(normal.lastSuccessfulUpdateCheckAtUnixSeconds, 100);
    status.lastSuccessfulUpdateCheckAtUnixSeconds = -1;
    EXPECT_EQ(NormalizeAgentStatus(status).lastSuccessfulUpdateCheckAtUnixSeconds, 0);
}

TEST(NormalizersTest, StatusPausePolicyAndTexts) {
    AgentStatus status;
    // With pausing disallowed, the result must report a maximum of 0 and no indefinite pause.
    status.protectionPauseAllowed = false;
    // CR, LF and tab are trimmed from the ends, while the dots inside the version stay.
    status.statusText = " Protected\r\n";
    status.availableUpdateVersion = "\t4.0.7.0";
    const AgentStatus normal = NormalizeAgentStatus(status);
    EXPECT_EQ(normal.protectionPauseMaxSeconds, 0u);
    EXPECT_FALSE(normal.protectionPauseIndefiniteAllowed);
    EXPECT_EQ(normal.statusText, "Protected");
    EXPECT_EQ(normal.availableUpdateVersion, "4.0.7.0");
}

// Each row gives a raw identity and state together with the state expected after normalisation.
struct IdentityCase {
    const char* name;
    std::string identity;
    DeviceIdentityState state;
    DeviceIdentityState expected;
};

class IdentityStateTest : public testing::TestWithParam<IdentityCase> {};

TEST_P(IdentityStateTest, FollowsTheTrimmedIdentity) {
    AgentStatus status;
    status.deviceIdentity = GetParam().identity;
    status.deviceIdentityState = GetParam().state;
    EXPECT_EQ(NormalizeAgentStatus(status).deviceIdentityState, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, IdentityStateTest,
    testing::Values(
        IdentityCase{"IdentityMakesPresent", "ab", DeviceIdentityState::None, DeviceIdentityState::Present},
        IdentityCase{"IdentityOverridesFailed", "ab", DeviceIdentityState::ComputeFailed, DeviceIdentityState::Present},
        IdentityCase{"EmptyKeepsFailed", "", DeviceIdentityState::ComputeFailed, DeviceIdentityState::ComputeFailed},
        IdentityCase{"BlankIsEmpty", " \t", DeviceIdentityState::Present, DeviceIdentityState::None},
        IdentityCase{"EmptyClearsOutOfRange", "", static_cast<DeviceIdentityState>(7), DeviceIdentityState::None}),
    [](const testing::TestParamInfo<IdentityCase>& param) { return std::string(param.param.name); });

TEST(NormalizersTest, BlockedConnectionRecordTrimsEveryText) {
    BlockedConnectionRecord record;
    // Each text carries a different blank at one or both ends. The timestamp of 5 and count of 9
    // check that the numeric fields stay the same.
    record.address = " 10.0.0.1 ";
    record.hostname = "\thost\t";
    record.reason = "\nreason\n";
    record.countryCode = " SE";
    record.countryName = "Sweden ";
    record.blockType = "\vIP\f";
    record.unixTimestamp = 5;
    record.count = 9;
    const BlockedConnectionRecord normal = NormalizeBlockedConnectionRecord(record);
    EXPECT_EQ(normal.address, "10.0.0.1");
    EXPECT_EQ(normal.hostname, "host");
    EXPECT_EQ(normal.reason, "reason");
    EXPECT_EQ(normal.countryCode, "SE");
    EXPECT_EQ(normal.countryName, "Sweden");
    EXPECT_EQ(normal.blockType, "IP");
    EXPECT_EQ(normal.unixTimestamp, 5);
    EXPECT_EQ(normal.count, 9u);
}

TEST(NormalizersTest, LogEntryTrimsBothTexts) {
    // Severity and timestamp go in with values that are not defaults, so the comparison of whole
    // entries shows that only the texts change.
    const LogEntry normal = NormalizeLogEntry(
        {.severity = LogSeverity::Error, .unixTimestamp = 3, .category = " Debug ", .message = "\r\nfailed\r\n"});
    EXPECT_EQ(normal,
              (LogEntry{.severity = LogSeverity::Error, .unixTimestamp = 3, .category = "Debug", .message = "failed"}));
}

TEST(NormalizersTest, QuarantineRecordTrimsItsFourTexts) {
    ActiveQuarantineRecord record;
    // The numeric fields reach expected by copying the record, so the only difference between the
    // two lies in the four trimmed texts.
    record.remoteAddress = " 192.0.2.7\t";
    record.reasonCode = "\nrdp_bruteforce ";
    record.reason = " Repeated failed remote interactive logons\r";
    record.source = "\fWindows Security Event Log\v";
    record.observedFailureCount = 11;
    record.ruleId = 42;
    ActiveQuarantineRecord expected = record;
    expected.remoteAddress = "192.0.2.7";
    expected.reasonCode = "rdp_bruteforce";
    expected.reason = "Repeated failed remote interactive logons";
    expected.source = "Windows Security Event Log";
    EXPECT_EQ(NormalizeActiveQuarantineRecord(record), expected);
}

TEST(NormalizersTest, EventNormalisesEverySectionButKeepsKindAndStatistics) {
    AgentEvent event;
    // Every optional section gets a value that needs normalising. The negative
    // fetchedAtUnixSeconds in statistics shows that this section is not clamped.
    event.kind = AgentEventKind::SettingsUpdated;
    event.message = "  settings \n";
    event.status.emplace().statusText = " Protected ";
    event.configuration.emplace().languageCode = "sv";
    event.statistics = StatisticsSnapshot{.knownThreatCount = 7, .fetchedAtUnixSeconds = -3};
    event.blockNotice.emplace().address = " a.example ";
    event.logEntry.emplace().message = " line ";
    const AgentEvent normal = NormalizeAgentEvent(event);
    EXPECT_EQ(normal.kind, AgentEventKind::SettingsUpdated);
    EXPECT_EQ(normal.message, "settings");
    EXPECT_EQ(normal.status->statusText, "Protected");
    EXPECT_EQ(normal.configuration->languageCode, "sv_SE");
    EXPECT_EQ(normal.statistics, event.statistics);
    EXPECT_EQ(normal.blockNotice->address, "a.example");
    EXPECT_EQ(normal.logEntry->message, "line");

    // An event that carries only a kind must come back with every section still absent.
    AgentEvent stopping;
    stopping.kind = AgentEventKind::ServiceStopping;
    const AgentEvent bare = NormalizeAgentEvent(stopping);
    EXPECT_FALSE(bare.status || bare.configuration || bare.statistics || bare.blockNotice || bare.logEntry);
}

}  // namespace
}  // namespace qvsky::agent_contract
