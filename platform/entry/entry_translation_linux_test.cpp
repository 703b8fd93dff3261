// The Linux entry's translations: argv to the Windows-style command line, error number to exit status.
#include "platform/entry/entry_translation_linux.h"

#include <gtest/gtest.h>

#include <vector>

namespace qvsky::platform {
namespace {

// One row: the words after the program name, and the exact line expected from them. The name
// becomes the test's suffix.
struct CommandLineCase {
    const char* name;
    std::vector<std::string_view> arguments;
    std::string_view commandLine;
};

class CommandLineTest : public testing::TestWithParam<CommandLineCase> {};

// Whole strings are compared, so a stray leading or trailing space fails the case.
TEST_P(CommandLineTest, Rebuilt) { EXPECT_EQ(CommandLineFromArguments(GetParam().arguments), GetParam().commandLine); }

// Quotes inside an argument are kept and never escaped: "say \"hi\"" gains only outer quotes.
// "\"a\"b\"" has a quote between its ends, so it is not taken as caller-quoted and is wrapped
// again. Backslashes and UTF-8 bytes pass through untouched.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineTest,
    testing::Values(CommandLineCase{"NoArguments", {}, ""},
                    CommandLineCase{"PlainJoinedByOneSpace", {"--console", "x"}, "--console x"},
                    CommandLineCase{"SpaceIsQuoted", {"a b", "c"}, "\"a b\" c"},
                    CommandLineCase{"TabCrLfAreQuoted", {"a\tb", "c\rd", "e\nf"}, "\"a\tb\" \"c\rd\" \"e\nf\""},
                    CommandLineCase{"QuoteIsQuotedAsItIs", {"say \"hi\""}, "\"say \"hi\"\""},
                    CommandLineCase{"LoneQuote", {"\""}, "\"\"\""},
                    CommandLineCase{
                        "QuotedByTheCallerStays", {"--arm", "\"/opt/qv sky\"", "1"}, "--arm \"/opt/qv sky\" 1"},
                    CommandLineCase{"QuotedPathWithoutSpaceStays", {"\"/opt/qvsky\""}, "\"/opt/qvsky\""},
                    CommandLineCase{"EmptyQuotesStay", {"\"\""}, "\"\""},
                    CommandLineCase{"InnerQuoteIsQuotedAsItIs", {"\"a\"b\""}, "\"\"a\"b\"\""},
                    CommandLineCase{"EmptyIsQuoted", {"", "x", ""}, "\"\" x \"\""},
                    CommandLineCase{"BackslashesStay", {"C:\\dir\\"}, "C:\\dir\\"},
                    CommandLineCase{"Utf8Stays", {"\xC3\xA5"}, "\xC3\xA5"}),
    [](const testing::TestParamInfo<CommandLineCase>& param) { return std::string(param.param.name); });

// The cases cover zero and the edges of a byte. 256 and 0xFFFFFF00 have a low byte of 0 and so
// both give 1. Wide numbers keep only their low byte, so 0xC0000005 gives 5.
TEST(ExitStatusTest, KeepsTheLowByteAndNeverTurnsAFailureIntoSuccess) {
    struct Case {
        uint32_t error;
        int status;
    };
    for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{255, 255}, Case{256, 1}, Case{1063, 39}, Case{0xC0000005, 5},
                          Case{0xFFFFFF00, 1}}) {
        // Labels a failure with the error number under test.
        SCOPED_TRACE(c.error);
        EXPECT_EQ(ExitStatusFromErrorNumber(c.error), c.status);
    }
}

}  // namespace
}  // namespace qvsky::platform
