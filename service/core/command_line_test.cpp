/*
 * Checks the dispatcher against a recording fake of IProgramModes. A parameterized table gives,
 * for each command line, the expected exit code and recorded mode call, covering option matching,
 * separators, quoting and the arm flags. Separate tests cover how the service fallback reports a
 * failed start and how TakeBinaryFlag leaves the remaining text. Each fake mode returns its own
 * code, so the exit code and the call string both show which mode ran.
 */
#include "service/core/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvsky::service {
namespace {

// Records which mode ran with what; every mode answers 1000 + its number so the exit code tells too.
class RecordingModes final : public IProgramModes {
public:
    // Holds the last mode and argument as `mode [argument]`; it stays empty when the dispatcher
    // rejects a line before calling any mode.
    std::string call;
    // By default the service fails to start, so every no-match case in the table exits with
    // serviceError.
    bool serviceStarts = false;
    // Handed back as the start error and so becomes the exit code; the table's service cases
    // expect this number.
    uint32_t serviceError = 1063;

    // Each mode returns a distinct code from 1001 upward, so the exit code alone shows which mode
    // ran.
    uint32_t StopDesktopInUserSessions(const std::u16string& p) override { return Record("stop-desktop", p, 1001); }
    uint32_t RunDesktopLaunchMode(const std::u16string& p) override { return Record("launch-desktop", p, 1002); }
    uint32_t RunUpdateMonitor(const std::u16string& p) override { return Record("monitor", p, 1003); }
    uint32_t ArmUpdateTransaction(const std::filesystem::path& p, bool service, bool driver) override {
        // The two flags appear as digits in argument order, service then driver: true and false
        // record `arm 10`.
        return Record("arm " + std::string(service ? "1" : "0") + std::string(driver ? "1" : "0"), p.u16string(), 1004);
    }
    uint32_t ValidateUpdateTransaction(const std::filesystem::path& p) override {
        return Record("validate", p.u16string(), 1005);
    }
    uint32_t ValidateUpdateDriver(const std::filesystem::path& p) override {
        return Record("validate-driver", p.u16string(), 1006);
    }
    uint32_t RecoverUpdateTransaction(const std::filesystem::path& p, bool rollback) override {
        // Both recovery options share code 1007, so only the call string tells rollback from
        // recover.
        return Record(rollback ? "rollback" : "recover", p.u16string(), 1007);
    }
    uint32_t EnsureDormantUpdateRecovery(const std::filesystem::path& p) override {
        return Record("ensure-recovery", p.u16string(), 1009);
    }
    uint32_t RemoveUpdateRecovery(const std::filesystem::path& p) override {
        return Record("remove-recovery", p.u16string(), 1010);
    }
    // Records the service name and returns the configured start result and error number; Record's
    // return value is unused here.
    bool RunService(const std::u16string& name, uint32_t& lastError) override {
        Record("service", name, 0);
        lastError = serviceError;
        return serviceStarts;
    }

private:
    // Converts each UTF-16 unit to a char one by one, which keeps the ASCII test text readable in
    // the expected strings.
    uint32_t Record(const std::string& mode, const std::u16string& argument, uint32_t code) {
        call = mode + " [" + std::string(argument.begin(), argument.end()) + "]";
        return code;
    }
};

// One table row; name becomes the generated test name, so each must be unique and usable as an
// identifier.
struct DispatchCase {
    const char* name;
    std::u16string commandLine;
    uint32_t exitCode;
    std::string call;  // empty: no mode ran
};

class CommandLineDispatcherTest : public testing::TestWithParam<DispatchCase> {};

TEST_P(CommandLineDispatcherTest, RunsTheSelectedMode) {
    RecordingModes modes;
    std::vector<std::string> errors;
    // The writer collects every error line so the test can check that rejected arguments print
    // nothing.
    const uint32_t code = CommandLineDispatcher(GetParam().commandLine.c_str(), modes,
                                                [&](std::string_view line) { errors.emplace_back(line); });
    EXPECT_EQ(code, GetParam().exitCode);
    EXPECT_EQ(modes.call, GetParam().call);
    // Only the service fallback writes an error line; a rejected argument must write none.
    if (GetParam().exitCode == platform::kErrorInvalidParameter) {
        EXPECT_TRUE(errors.empty());
    }
}

// The call recorded when no option matches and the dispatcher falls back to running the service.
const std::string kService = "service [QVSkyAPI]";

// Traced examples: in OptionGluedToQuote a quote follows the option instead of white space, so
// nothing matches and the service runs; in UnquotedPathWithSpace the text Files\s.exe remains
// after the first token, so the argument is empty and the exit code is 87; in ArmFlagsNotSeparated
// the 1 is followed by 0 instead of white space, so the flags fail.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineDispatcherTest,
    testing::Values(
        DispatchCase{"Empty", u"", 1063, kService}, DispatchCase{"WhitespaceOnly", u" \t\r\n ", 1063, kService},
        DispatchCase{"UnknownText", u"--help", 1063, kService},
        DispatchCase{"OptionInOtherCase", u"--MONITOR-UPDATE-FILE C:\\x", 1063, kService},
        DispatchCase{"OptionGluedToLetter", u"--monitor-update-filex C:\\x", 1063, kService},
        DispatchCase{"OptionGluedToQuote", u"--monitor-update-file\"C:\\x\"", 1063, kService},
        DispatchCase{"OptionAlone", u"--monitor-update-file", 87, ""},
        DispatchCase{"OptionWithWhitespaceOnly", u"  --monitor-update-file \t ", 87, ""},
        DispatchCase{"UnquotedPath", u"--monitor-update-file C:\\setup.exe", 1003, "monitor [C:\\setup.exe]"},
        DispatchCase{"UnquotedPathWithSpace", u"--monitor-update-file C:\\Program Files\\s.exe", 87, ""},
        DispatchCase{"QuotedPathWithSpace", u"--monitor-update-file \"C:\\Program Files\\s.exe\"", 1003,
                     "monitor [C:\\Program Files\\s.exe]"},
        DispatchCase{"QuotedThenMoreText", u"--monitor-update-file \"C:\\a b\" extra", 87, ""},
        DispatchCase{"QuoteNotClosed", u"--monitor-update-file \"C:\\a b", 87, ""},
        DispatchCase{"EmptyQuotes", u"--monitor-update-file \"\"", 87, ""},
        DispatchCase{"SurroundingWhitespaceIgnored", u" \r\n--monitor-update-file  x.exe \t", 1003, "monitor [x.exe]"},
        DispatchCase{"TabSeparator", u"--monitor-update-file\tx.exe", 1003, "monitor [x.exe]"},
        DispatchCase{"CrSeparator", u"--monitor-update-file\rx.exe", 1003, "monitor [x.exe]"},
        DispatchCase{"LfSeparator", u"--monitor-update-file\nx.exe", 1003, "monitor [x.exe]"},
        DispatchCase{"StopDesktop", u"--stop-desktop-for-user-sessions d.exe", 1001, "stop-desktop [d.exe]"},
        DispatchCase{"LaunchDesktop", u"--launch-desktop-for-user-sessions \"C:\\Q V\\d.exe\"", 1002,
                     "launch-desktop [C:\\Q V\\d.exe]"},
        DispatchCase{"Validate", u"--validate-update-transaction t", 1005, "validate [t]"},
        DispatchCase{"ValidateDriver", u"--validate-update-driver t", 1006, "validate-driver [t]"},
        DispatchCase{"Rollback", u"--rollback-update-transaction t", 1007, "rollback [t]"},
        DispatchCase{"Recover", u"--recover-update-transaction t", 1007, "recover [t]"},
        DispatchCase{"EnsureRecovery", u"--ensure-dormant-update-recovery t", 1009, "ensure-recovery [t]"},
        DispatchCase{"RemoveRecovery", u"--remove-update-recovery t", 1010, "remove-recovery [t]"},
        DispatchCase{"RecoverWithoutArgument", u"--recover-update-transaction", 87, ""},
        DispatchCase{"ArmFlagsTrueFalse", u"--arm-update-transaction \"C:\\t x\" 1 0", 1004, "arm 10 [C:\\t x]"},
        DispatchCase{"ArmNoSpaceAfterQuote", u"--arm-update-transaction \"t\"0 1", 1004, "arm 01 [t]"},
        DispatchCase{"ArmTabsAroundFlags", u"--arm-update-transaction \"t\"\t1\t1\t", 1004, "arm 11 [t]"},
        DispatchCase{"ArmUnquotedPath", u"--arm-update-transaction t 1 0", 87, ""},
        DispatchCase{"ArmEmptyPath", u"--arm-update-transaction \"\" 1 0", 87, ""},
        DispatchCase{"ArmSingleFlag", u"--arm-update-transaction \"t\" 1", 87, ""},
        DispatchCase{"ArmThirdToken", u"--arm-update-transaction \"t\" 1 0 x", 87, ""},
        DispatchCase{"ArmFlagTwo", u"--arm-update-transaction \"t\" 2 0", 87, ""},
        DispatchCase{"ArmTwoDigitFlag", u"--arm-update-transaction \"t\" 10 0", 87, ""},
        DispatchCase{"ArmFlagsNotSeparated", u"--arm-update-transaction \"t\" 10", 87, ""},
        DispatchCase{"ArmQuoteNotClosed", u"--arm-update-transaction \"t 1 0", 87, ""},
        DispatchCase{"ArmAlone", u"--arm-update-transaction", 87, ""}),
    [](const testing::TestParamInfo<DispatchCase>& param) { return std::string(param.param.name); });

// Passes a null command line, which the dispatcher reads as empty, so each case reaches
// RunService.
TEST(CommandLineDispatcherServicePath, DispatcherFailureIsReportedWithItsError) {
    struct Case {
        const char* name;
        bool starts;
        uint32_t error;
        uint32_t exitCode;
        std::vector<std::string> lines;
    };
    // The last case shows that an error number of 0 is still printed as 0 but becomes exit code 1.
    const Case cases[] = {
        {"ServiceRan", true, 0, 0, {}},
        {"NotUnderServiceManager", false, 1063, 1063, {"Failed to run service. Error: 1063"}},
        {"FailedWithoutErrorNumber", false, 0, 1, {"Failed to run service. Error: 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingModes modes;
        // A fresh fake per case, so each case's start result and error number stand alone.
        modes.serviceStarts = c.starts;
        modes.serviceError = c.error;
        std::vector<std::string> lines;
        EXPECT_EQ(CommandLineDispatcher(nullptr, modes, [&](std::string_view line) { lines.emplace_back(line); }),
                  c.exitCode);
        // A successful start must write no line; each failure writes exactly one.
        EXPECT_EQ(lines, c.lines);
    }
}

// Traced: `  1 \t0  ` gives true and leaves `0`, the second call gives false and leaves empty
// text, and the third call fails on the empty text.
TEST(TakeBinaryFlagTest, LeavesTheTrimmedRemainder) {
    std::u16string text = u"  1 \t0  ";
    bool value = false;
    ASSERT_TRUE(TakeBinaryFlag(text, value));
    EXPECT_TRUE(value);
    EXPECT_EQ(text, u"0");
    ASSERT_TRUE(TakeBinaryFlag(text, value));
    EXPECT_FALSE(value);
    EXPECT_TRUE(text.empty());
    EXPECT_FALSE(TakeBinaryFlag(text, value));
}

}  // namespace
}  // namespace qvsky::service
