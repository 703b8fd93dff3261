// The support report as a golden text: layout, key names, enumeration texts, redaction of text
// values, and the sections of empty lists.
#include "service/core/pipes/support_diagnostics.h"

#include <gtest/gtest.h>

namespace qvsky::service {
namespace {

using namespace agent_contract;

// Most fields get values whose text form or redaction the golden text pins down. The fields left
// unset appear there with the values the records start with, for example
// enforcementAvailable=false and protectionPauseMaxSeconds=604800.
SupportDiagnosticsInput SampleInput() {
    SupportDiagnosticsInput input;
    input.generatedAtUnixSeconds = 1700000000;
    input.status.platformAgentName = "QVSkyAPI";
    input.status.agentVersion = "4.0.6.0";
    // The golden text expects these sixty-four characters to be replaced whole by
    // <redacted-token>.
    input.status.deviceIdentity = std::string(64, 'b');
    input.status.agentRunning = true;
    // Numbers cast to the enumerations: for these the golden text expects protectionState=Unknown
    // for 9 and syncState=Idle for 7.
    input.status.protectionState = static_cast<ProtectionState>(9);
    input.status.syncState = static_cast<SyncState>(7);
    input.status.updateState = UpdateState::Available;
    input.status.availableUpdateVersion = "4.1.0.0";
    // The report turns the CR and the LF each into a space ("Ready  forged=1"), so a value cannot
    // begin a line of its own that looks like a key.
    input.status.statusText = "Ready\r\nforged=1";
    input.status.activeQuarantineCount = 1;
    // A negative deadline is written signed, as -1.
    input.status.protectionPausedUntilUnixSeconds = -1;
    // This text never appears in the report, which writes clientCredential=configured instead.
    input.configuration.clientCredential = "never-shown";
    input.configuration.languageCode = "sv_SE";
    // The golden text shows the first value as knownThreatCount and the second as
    // fetchedAtUnixSeconds. The count goes past 32 bits and is still printed whole.
    input.statistics = {123456789012ull, 1700000100};
    // The pairs keep their order in the report, and a value's own '=' is written as it is
    // ("api.key=k=v").
    input.metadata = {{"cloud.endpoint", "cloud.example"}, {"api.key", "k=v"}};
    // The golden text expects severity 5 as "Info". In the message, only the text after "token: "
    // and up to the comma is redacted.
    input.logEntries = {{static_cast<LogSeverity>(5), 42, "Debug", "token: abc, def"}};
    BlockedConnectionRecord block;
    block.unixTimestamp = 1700000050;
    block.direction = BlockDirection::Outbound;
    block.address = "198.51.100.7";
    block.hostname = "bad.example";
    block.reason = "Malware";
    block.countryCode = "";
    block.blockType = "domain";
    block.count = 3;
    // Absent from the golden text: the report writes no countryName line.
    block.countryName = "never written";
    input.recentBlocks = {block};
    // An empty list still gets its section header and count=0, with no record lines.
    input.blockedConnectionLog = {};
    ActiveQuarantineRecord quarantine;
    quarantine.remoteAddress = "203.0.113.9";
    quarantine.reasonCode = "rdp";
    quarantine.reason = "Failed logons";
    quarantine.source = "Security";
    quarantine.observedFailureCount = 10;
    quarantine.failureThreshold = 10;
    quarantine.enforcementApplied = true;
    quarantine.expiresAtUnixSeconds = 1700001800;
    quarantine.ruleId = 77;
    input.activeQuarantines = {quarantine};
    return input;
}

TEST(SupportDiagnosticsTest, ReportMatchesTheGoldenText) {
    const std::string expected =
        "QV Skyrampart Support Diagnostics\n"
        "generatedAtUnixSeconds=1700000000\n"
        "[agent]\n"
        "platformAgentName=QVSkyAPI\n"
        "agentVersion=4.0.6.0\n"
        "deviceIdentity=<redacted-token>\n"
        "agentRunning=true\n"
        "enforcementAvailable=false\n"
        "protectionState=Unknown\n"
        "syncState=Idle\n"
        "updateState=Available\n"
        "lastUpdateCheckAtUnixSeconds=0\n"
        "lastSuccessfulUpdateCheckAtUnixSeconds=0\n"
        "availableUpdateVersion=4.1.0.0\n"
        "statusText=Ready  forged=1\n"
        "notificationsEnabled=true\n"
        "launchAtStartupSupported=false\n"
        "launchAtStartupEnabled=false\n"
        "activeQuarantineCount=1\n"
        "pendingQuarantineCount=0\n"
        "rdpBruteForceQuarantineCount=0\n"
        "protectionPausedUntilUnixSeconds=-1\n"
        "protectionPauseAllowed=true\n"
        "protectionPauseMaxSeconds=604800\n"
        "protectionPauseIndefiniteAllowed=true\n"
        "[configuration]\n"
        "debugMode=false\n"
        "verboseMode=false\n"
        "languageCode=sv_SE\n"
        "showBlockNotifications=true\n"
        "localProtectionPausedUntilUnixSeconds=0\n"
        "clientCredential=configured\n"
        "[statistics]\n"
        "fetchedAtUnixSeconds=1700000100\n"
        "knownThreatCount=123456789012\n"
        "[metadata]\n"
        "cloud.endpoint=cloud.example\n"
        "api.key=k=v\n"
        "[logs]\n"
        "count=1\n"
        "entry.0.unixTimestamp=42\n"
        "entry.0.severity=Info\n"
        "entry.0.category=Debug\n"
        "entry.0.message=token: <redacted-secret>, def\n"
        "[recentBlocks]\n"
        "count=1\n"
        "record.0.unixTimestamp=1700000050\n"
        "record.0.direction=Outbound\n"
        "record.0.address=198.51.100.7\n"
        "record.0.hostname=bad.example\n"
        "record.0.reason=Malware\n"
        "record.0.countryCode=\n"
        "record.0.blockType=domain\n"
        "record.0.count=3\n"
        "[blockedConnectionLog]\n"
        "count=0\n"
        "[activeQuarantines]\n"
        "count=1\n"
        "record.0.remoteAddress=203.0.113.9\n"
        "record.0.reasonCode=rdp\n"
        "record.0.reason=Failed logons\n"
        "record.0.source=Security\n"
        "record.0.observedFailureCount=10\n"
        "record.0.failureThreshold=10\n"
        "record.0.enforcementApplied=true\n"
        "record.0.expiresAtUnixSeconds=1700001800\n";
    // Any difference in layout, key order or enumeration text fails this one comparison.
    EXPECT_EQ(BuildSupportDiagnosticsReport(SampleInput()), expected);
}

// The credential field shows only whether a credential is configured, never what it holds.
TEST(SupportDiagnosticsTest, CredentialShowsOnlyAsConfigured) {
    // name labels the iteration through SCOPED_TRACE, and line is the exact report line the case
    // expects.
    struct Case {
        const char* name;
        std::string credential;
        const char* line;
    };
    // An empty credential gives an empty value. Both a literal "configured" and a real secret give
    // "configured".
    const Case cases[] = {
        {"absent", "", "clientCredential=\n"},
        {"configured", "configured", "clientCredential=configured\n"},
        {"the secret itself", "Secret-Credential-7f3a9", "clientCredential=configured\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SupportDiagnosticsInput input = SampleInput();
        input.configuration.clientCredential = c.credential;
        const std::string text = BuildSupportDiagnosticsReport(input);
        // The leading "\n" anchors the match at the start of a line, so a key that merely ends in
        // clientCredential cannot satisfy it.
        EXPECT_NE(text.find(std::string("\n") + c.line), std::string::npos) << text;
        // This is checked in every case, including those whose credential holds no secret.
        EXPECT_EQ(text.find("Secret-Credential"), std::string::npos);
    }
}

}  // namespace
}  // namespace qvsky::service
