/*
 * Tests the record module through parameterized tables. They check that validation reports the
 * first failing check's text, that version texts follow their rules, and that parsing is all or
 * nothing. They also cover deterministic, round-tripping serialization and the classification.
 * ValidRecord and kValidJson are the same record in its two forms, so parsing and serialization
 * are each checked against the other.
 */
#include "service/update/update_transaction_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvsky::service {
namespace {

UpdateTransactionRecord ValidRecord() {
    // This record passes every check. Its deadline is 3600 seconds after the start, within the
    // 7200 limit, and driver_was_running stays false to match kValidJson.
    UpdateTransactionRecord record;
    record.phase = UpdateTransactionPhase::Installing;
    record.owner_pid = 4242;
    record.owner_started_at_100ns = 133000000000000000ull;
    record.started_at = 1760000000;
    record.deadline_at = 1760000000 + 3600;
    record.expected_version = "4.0.6.0";
    record.protection_was_running = true;
    return record;
}

// These are the exact bytes SerializeUpdateTransaction writes for ValidRecord: keys in byte order,
// with no spaces.
constexpr char kValidJson[] =
    R"({"deadline_at":1760003600,"driver_was_running":false,"expected_version":"4.0.6.0","owner_pid":4242,)"
    R"("owner_started_at_100ns":133000000000000000,"phase":"installing","protection_was_running":true,"schema":1,)"
    R"("started_at":1760000000})";

struct ValidationCase {
    // change mutates a valid record; an empty error means validation must succeed.
    std::string name;
    void (*change)(UpdateTransactionRecord&);
    std::string error;
};

class ValidationTest : public testing::TestWithParam<ValidationCase> {};

TEST_P(ValidationTest, ReportsTheFirstFailedCheck) {
    UpdateTransactionRecord record = ValidRecord();
    GetParam().change(record);
    // Seeding "stale" shows that success clears the error and failure overwrites it.
    std::string error = "stale";
    EXPECT_EQ(ValidateUpdateTransactionRecord(record, error), GetParam().error.empty());
    EXPECT_EQ(error, GetParam().error);
}

// The table probes the deadline's edges: a span of exactly 7200 passes, while 7201 and a deadline
// equal to the start fail.
const std::vector<ValidationCase> kValidationCases = {
    {"Valid", [](UpdateTransactionRecord&) {}, ""},
    {"SchemaTwoWithOwnerZeroReportsSchema",
     [](UpdateTransactionRecord& r) {
         // Both the schema and the owner are wrong here; the schema is checked first, so its text
         // is expected.
         r.schema = 2;
         r.owner_pid = 0;
     },
     "unsupported update transaction schema"},
    {"PhaseFive", [](UpdateTransactionRecord& r) { r.phase = static_cast<UpdateTransactionPhase>(5); },
     "invalid update transaction phase"},
    {"OwnerPidZero", [](UpdateTransactionRecord& r) { r.owner_pid = 0; },
     "update transaction owner process identity is missing"},
    {"OwnerTimeZeroBeforeDeadline",
     [](UpdateTransactionRecord& r) {
         // Both the owner time and the start time are wrong here; the owner check comes before the
         // deadline check.
         r.owner_started_at_100ns = 0;
         r.started_at = 0;
     },
     "update transaction owner process identity is missing"},
    {"StartedAtZero", [](UpdateTransactionRecord& r) { r.started_at = 0; }, "invalid update transaction deadline"},
    {"StartedAtNegative",
     [](UpdateTransactionRecord& r) {
         // The span of 15 seconds is within the limit, but a start time of zero or below is
         // refused on its own.
         r.started_at = -5;
         r.deadline_at = 10;
     },
     "invalid update transaction deadline"},
    {"DeadlineAtLimit", [](UpdateTransactionRecord& r) { r.deadline_at = r.started_at + 7200; }, ""},
    {"DeadlineBeyondLimit", [](UpdateTransactionRecord& r) { r.deadline_at = r.started_at + 7201; },
     "invalid update transaction deadline"},
    {"DeadlineEqualToStart", [](UpdateTransactionRecord& r) { r.deadline_at = r.started_at; },
     "invalid update transaction deadline"},
    {"VersionThreeParts", [](UpdateTransactionRecord& r) { r.expected_version = "4.0.6"; },
     "invalid update transaction version"},
};

// Each case's name becomes its test name, so names must be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(Record, ValidationTest, testing::ValuesIn(kValidationCases),
                         [](const auto& param) { return param.param.name; });

struct VersionCase {
    std::string name;
    std::string text;
    bool valid;
};

class VersionTextTest : public testing::TestWithParam<VersionCase> {};

TEST_P(VersionTextTest, AcceptsFourPlainNumbers) { EXPECT_EQ(IsValidVersionText(GetParam().text), GetParam().valid); }

// Both "Beyond32Bits" and "Beyond65535" are refused: 4294967297 by the 32-bit guard and 70000 by
// the 65535 limit.
const std::vector<VersionCase> kVersionCases = {
    {"Ordinary", "4.0.6.0", true},
    {"Largest", "65535.65535.65535.65535", true},
    {"ThreeParts", "4.0.6", false},
    {"FiveParts", "4.0.6.0.1", false},
    {"LeadingZero", "4.00.6.0", false},
    {"EmptyPart", "4..6.0", false},
    {"Sign", "+4.0.6.0", false},
    {"Space", "4.0.6. 0", false},
    {"Beyond65535", "4.0.70000.0", false},
    {"Beyond32Bits", "4.0.4294967297.0", false},
    {"Empty", "", false},
    {"TrailingDot", "4.0.6.0.", false},
};

INSTANTIATE_TEST_SUITE_P(Record, VersionTextTest, testing::ValuesIn(kVersionCases),
                         [](const auto& param) { return param.param.name; });

struct ParseCase {
    std::string name;
    std::string json;
    std::string errorPrefix;  // empty: the record parses
};

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, ParsesAllOrNothing) {
    // The record starts filled and differs in its version. Success then proves every field was
    // overwritten, and failure proves the reset to default.
    UpdateTransactionRecord record = ValidRecord();
    record.expected_version = "9.9.9.9";
    std::string error;
    const bool parsed = ParseUpdateTransaction(GetParam().json, record, error);
    if (GetParam().errorPrefix.empty()) {
        EXPECT_TRUE(parsed) << error;
        EXPECT_EQ(record, ValidRecord());
        EXPECT_EQ(error, "");
    } else {
        EXPECT_FALSE(parsed);
        EXPECT_EQ(error.substr(0, GetParam().errorPrefix.size()), GetParam().errorPrefix) << error;
        EXPECT_EQ(record, UpdateTransactionRecord{}) << "a failed parse leaves the default record";
    }
}

// from must occur in text; only its first occurrence is replaced.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

const std::string kNotCanonical = "update transaction record is not canonical";

// Several cases show which step refuses them. SchemaBeyond32Bits passes the canonical check as
// unsigned but throws in Unsigned32. DeadlineTooLate makes a span of 7201 seconds. TooLong is one
// byte over kMaxUpdateTransactionBytes. NegativeOwner is a signed number and so not canonical.
const std::vector<ParseCase> kParseCases = {
    {"Canonical", kValidJson, ""},
    {"OtherOrderAndSpacing",
     "{ \"started_at\" : 1760000000,\n\t\"schema\": 1, \"protection_was_running\": true, \"phase\": \"installing\", "
     "\"owner_started_at_100ns\": 133000000000000000, \"owner_pid\": 4242, \"expected_version\": \"4.0.6.0\", "
     "\"driver_was_running\": false, \"deadline_at\": 1760003600 }",
     ""},
    {"TenthMember", Replaced(kValidJson, "{", R"({"extra":1,)"), kNotCanonical},
    {"MissingMember", Replaced(kValidJson, R"("driver_was_running":false,)", ""), kNotCanonical},
    {"SchemaAsFloat", Replaced(kValidJson, R"("schema":1)", R"("schema":1.0)"), kNotCanonical},
    {"SchemaAsString", Replaced(kValidJson, R"("schema":1)", R"("schema":"1")"), kNotCanonical},
    {"SchemaTwo", Replaced(kValidJson, R"("schema":1)", R"("schema":2)"), "unsupported update transaction schema"},
    {"SchemaBeyond32Bits", Replaced(kValidJson, R"("schema":1)", R"("schema":4294967297)"),
     "update transaction parsing failed: "},
    {"UpperCasePhase", Replaced(kValidJson, "installing", "INSTALLING"), "invalid update transaction phase"},
    {"FlagAsNumber", Replaced(kValidJson, R"("driver_was_running":false)", R"("driver_was_running":0)"), kNotCanonical},
    {"NegativeOwner", Replaced(kValidJson, R"("owner_pid":4242)", R"("owner_pid":-1)"), kNotCanonical},
    {"DeadlineTooLate", Replaced(kValidJson, "1760003600", "1760007201"), "invalid update transaction deadline"},
    {"BadVersion", Replaced(kValidJson, "4.0.6.0", "4.0.6"), "invalid update transaction version"},
    {"Array", "[1]", kNotCanonical},
    {"Comment", std::string("/*x*/") + kValidJson, "update transaction parsing failed: "},
    {"Truncated", std::string(kValidJson).substr(0, 40), "update transaction parsing failed: "},
    {"Empty", "", "update transaction record size is invalid"},
    {"TooLong", std::string(16385, ' '), "update transaction record size is invalid"},
};

INSTANTIATE_TEST_SUITE_P(Record, ParseTest, testing::ValuesIn(kParseCases),
                         [](const auto& param) { return param.param.name; });

// Serializing twice and comparing both to kValidJson shows the output is fixed byte for byte.
TEST(SerializeTest, WritesCompactSortedKeysTheSameEveryTime) {
    std::string first;
    std::string second;
    std::string error;
    ASSERT_TRUE(SerializeUpdateTransaction(ValidRecord(), first, error)) << error;
    ASSERT_TRUE(SerializeUpdateTransaction(ValidRecord(), second, error)) << error;
    EXPECT_EQ(first, kValidJson);
    EXPECT_EQ(first, second);
}

TEST(SerializeTest, RefusesAnInvalidRecordWithTheValidationText) {
    UpdateTransactionRecord record = ValidRecord();
    record.owner_pid = 0;
    // Seeding "stale" shows that a refused record leaves json empty.
    std::string json = "stale";
    std::string error;
    EXPECT_FALSE(SerializeUpdateTransaction(record, json, error));
    EXPECT_EQ(json, "");
    EXPECT_EQ(error, "update transaction owner process identity is missing");
}

TEST(SerializeTest, RoundTripsEveryPhase) {
    // Every phase value from 0 to 4 must serialize and then parse back to an equal record.
    for (uint32_t phase = 0; phase < 5; ++phase) {
        SCOPED_TRACE(phase);
        UpdateTransactionRecord record = ValidRecord();
        record.phase = static_cast<UpdateTransactionPhase>(phase);
        std::string json;
        std::string error;
        ASSERT_TRUE(SerializeUpdateTransaction(record, json, error));
        UpdateTransactionRecord parsed;
        ASSERT_TRUE(ParseUpdateTransaction(json, parsed, error)) << error;
        EXPECT_EQ(parsed, record);
    }
}

struct ClassifyCase {
    std::string name;
    UpdateTransactionPhase phase;
    int64_t nowOffset;  // from the deadline
    bool ownerAlive;
    TransactionClass expected;
};

class ClassifyTest : public testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyTest, Classifies) {
    // The time passed is the deadline plus the case's offset.
    UpdateTransactionRecord record = ValidRecord();
    record.phase = GetParam().phase;
    EXPECT_EQ(ClassifyUpdateTransaction(record, record.deadline_at + GetParam().nowOffset, GetParam().ownerAlive),
              GetParam().expected);
}

// An offset of 0 with the owner alive is abandoned, because the deadline must be strictly later.
// Finished phases ignore both the owner and the time.
const std::vector<ClassifyCase> kClassifyCases = {
    {"Committed", UpdateTransactionPhase::Committed, -100, true, TransactionClass::Finished},
    {"RolledBack", UpdateTransactionPhase::RolledBack, 100, false, TransactionClass::Finished},
    {"OwnerAliveBeforeDeadline", UpdateTransactionPhase::Armed, -1, true, TransactionClass::InProgress},
    {"OwnerAliveAtDeadline", UpdateTransactionPhase::Validating, 0, true, TransactionClass::Abandoned},
    {"OwnerGone", UpdateTransactionPhase::Installing, -100, false, TransactionClass::Abandoned},
};

INSTANTIATE_TEST_SUITE_P(Record, ClassifyTest, testing::ValuesIn(kClassifyCases),
                         [](const auto& param) { return param.param.name; });

}  // namespace
}  // namespace qvsky::service
