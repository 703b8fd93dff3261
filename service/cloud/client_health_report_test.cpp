// The health report's JSON text and the order of its validation.
#include "service/cloud/client_health_report.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace qvsky::service {
namespace {

using agent_contract::ProtectionState;
using agent_contract::SyncState;
using agent_contract::UpdateState;

// Every field holds a non-default value, so a key left out or mapped to the wrong field changes
// the text. Only lastSuccessfulUpdateCheckAt stays 0, to show that a zero time is written as 0.
// One running session of two logged on stays within the session rule.
ClientHealthReport FullReport() {
    ClientHealthReport report;
    report.capturedAt = 1700000100;
    report.protectionState = ProtectionState::Paused;
    report.enforcementAvailable = true;
    report.policySyncState = SyncState::Succeeded;
    report.lastPolicySyncAt = 1700000050;
    report.lastSuccessfulPolicySyncAt = 1700000040;
    report.updateState = UpdateState::Available;
    report.lastUpdateCheckAt = 1700000030;
    report.lastSuccessfulUpdateCheckAt = 0;
    report.availableUpdateVersion = "4.1.0.0 \xC3\xA5";  // "å" stays UTF-8
    report.loggedOnSessions = 2;
    report.runningSessions = 1;
    report.lastError = -5;
    return report;
}

// The expected text has no spaces and sorts its keys by byte value. It nests the three
// desktop-launcher fields under "notifier", writes the enumerations as lowercase words, and adds
// "schema":1, which has no field in the record.
TEST(ClientHealthReportTest, FullRecordIsCompactWithSortedKeys) {
    EXPECT_EQ(ClientHealthReportToJson(FullReport()),
              "{\"available_update_version\":\"4.1.0.0 \xC3\xA5\",\"captured_at\":1700000100,"
              "\"enforcement_available\":true,\"last_policy_sync_at\":1700000050,"
              "\"last_successful_policy_sync_at\":1700000040,\"last_successful_update_check_at\":0,"
              "\"last_update_check_at\":1700000030,"
              "\"notifier\":{\"last_error\":-5,\"logged_on_sessions\":2,\"running_sessions\":1},"
              "\"policy_sync\":\"succeeded\",\"protection\":\"paused\",\"schema\":1,\"update\":\"available\"}");
}

// One row of the validation table: a change applied to FullReport and the exact message expected,
// or acceptance when the message is empty.
struct ValidationCase {
    std::string name;
    std::function<void(ClientHealthReport&)> change;
    std::string error;  // empty: accepted
};

class ClientHealthValidationTest : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(ClientHealthValidationTest, FirstBrokenRuleNamesItself) {
    ClientHealthReport report = FullReport();
    // Only the change differs from the valid full report, so the first rule it breaks is the one
    // that must fire.
    GetParam().change(report);
    if (GetParam().error.empty()) {
        EXPECT_NO_THROW(ClientHealthReportToJson(report));
        return;
    }
    // An exception of any other type escapes this catch, and gtest fails the test.
    try {
        ClientHealthReportToJson(report);
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), GetParam().error);
    }
}

// Several rows break two rules at once; the expected message then fixes which rule is checked
// first.
const ValidationCase kValidationCases[] = {
    // The capture time is checked before everything else, here before a negative sync time.
    {"capture_zero_first",
     [](ClientHealthReport& r) {
         // Capture time 0 is refused like a negative one, so the smallest accepted capture time is
         // 1.
         r.capturedAt = 0;
         r.lastPolicySyncAt = -1;
         r.runningSessions = 9;
     },
     "Client health capture time is invalid"},
    {"capture_negative", [](ClientHealthReport& r) { r.capturedAt = -1; }, "Client health capture time is invalid"},
    {"policy_sync_before_successful",
     [](ClientHealthReport& r) {
         // Both sync times are broken, and the plain sync time is reported ahead of the successful
         // one.
         r.lastPolicySyncAt = -1;
         r.lastSuccessfulPolicySyncAt = -1;
     },
     "Client health policy sync time is invalid"},
    {"successful_policy_sync", [](ClientHealthReport& r) { r.lastSuccessfulPolicySyncAt = -1; },
     "Client health successful policy sync time is invalid"},
    {"update_check", [](ClientHealthReport& r) { r.lastUpdateCheckAt = -1; },
     "Client health update check time is invalid"},
    {"successful_update_check", [](ClientHealthReport& r) { r.lastSuccessfulUpdateCheckAt = -1; },
     "Client health successful update check time is invalid"},
    // Times before the session count, the session count before the version.
    {"times_before_sessions",
     [](ClientHealthReport& r) {
         r.lastSuccessfulUpdateCheckAt = -1;
         r.runningSessions = 3;
     },
     "Client health successful update check time is invalid"},
    {"sessions_before_version",
     [](ClientHealthReport& r) {
         // Three running sessions against two logged on breaks the session rule;
         // running_equals_logged_on shows that equal counts pass.
         r.runningSessions = 3;
         // 33 bytes is one past the 32-byte limit that version_32_bytes and version_33_bytes pin
         // down.
         r.availableUpdateVersion = std::string(33, '9');
     },
     "Client health notifier session count is invalid"},
    {"running_equals_logged_on", [](ClientHealthReport& r) { r.runningSessions = 2; }, ""},
    {"version_32_bytes", [](ClientHealthReport& r) { r.availableUpdateVersion = std::string(32, '9'); }, ""},
    {"version_33_bytes", [](ClientHealthReport& r) { r.availableUpdateVersion = std::string(33, '9'); },
     "Client health update version is too long"},
    // The enumerations are checked while their members are built, after the record's rules.
    {"version_before_enumerations",
     [](ClientHealthReport& r) {
         r.availableUpdateVersion = std::string(33, '9');
         // 7 is outside what the protection state accepts, yet the version rule is reported first.
         r.protectionState = static_cast<ProtectionState>(7);
     },
     "Client health update version is too long"},
    {"protection_7", [](ClientHealthReport& r) { r.protectionState = static_cast<ProtectionState>(7); },
     "Client health protection state is invalid"},
    {"sync_state_4", [](ClientHealthReport& r) { r.policySyncState = static_cast<SyncState>(4); },
     "Client health policy sync state is invalid"},
    {"update_state_7", [](ClientHealthReport& r) { r.updateState = static_cast<UpdateState>(7); },
     "Client health update state is invalid"},
    {"protection_before_sync",
     [](ClientHealthReport& r) {
         r.policySyncState = static_cast<SyncState>(4);
         // All bits set in the protection state; it is reported ahead of the broken sync state.
         r.protectionState = static_cast<ProtectionState>(0xFFFFFFFF);
     },
     "Client health protection state is invalid"},
};

// Each row's name becomes the test name, so names must stay unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ClientHealthValidationTest, ::testing::ValuesIn(kValidationCases),
                         [](const ::testing::TestParamInfo<ValidationCase>& c) { return c.param.name; });

TEST(ClientHealthReportTest, EdgeValuesAreWrittenAsTheyAre) {
    // Starts from the defaults with only the capture time made valid, so the defaults alone must
    // pass every rule.
    ClientHealthReport report;
    report.capturedAt = 1;
    report.updateState = UpdateState::Failed;
    report.protectionState = ProtectionState::Unknown;
    // The checks look for fragments rather than the whole text: an empty version is written as an
    // empty string and a zero time as 0.
    const std::string json = ClientHealthReportToJson(report);
    EXPECT_NE(json.find("\"update\":\"failed\""), std::string::npos);
    EXPECT_NE(json.find("\"available_update_version\":\"\""), std::string::npos);
    EXPECT_NE(json.find("\"last_update_check_at\":0"), std::string::npos);
    EXPECT_NE(json.find("\"protection\":\"unknown\""), std::string::npos);
}

TEST(ClientHealthReportTest, InvalidUtf8InTheVersionIsTheJsonLibrarysError) {
    ClientHealthReport report = FullReport();
    // The byte 0xFF never occurs in UTF-8, so the JSON library refuses the string.
    report.availableUpdateVersion = "4.0\xFF";
    // The invalid_argument handler comes first, so a library error reported as a broken rule fails
    // the test; any other std::exception passes.
    try {
        ClientHealthReportToJson(report);
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument&) {
        ADD_FAILURE() << "reported as a broken rule";
    } catch (const std::exception&) {
    }
}

}  // namespace
}  // namespace qvsky::service
