/*
 * Tests severity words, entry trimming and cutting, and the ServiceLog's gating. The fixture's
 * ServiceLog records published entries in published_, is stamped by a FakeClock at 1'800'000'000
 * and is compared with what ReadLogEntries finds in the file.
 */
#include "service/common/service_log.h"

#include <gtest/gtest.h>

#include "platform/clock/clock_fake.h"
#include "service/common/log_reader.h"
#include "service/common/module_paths.h"
#include "service/common/testing/temp_log_directory.h"

namespace qvsky::service {
namespace {

using agent_contract::LogEntry;
using agent_contract::LogSeverity;

// "Fail safe" stays Info because only "failed" counts, not "fail".
TEST(ClassifyLogSeverityTest, WordsAnywhereInAnyCase) {
    struct Case {
        const char* message;
        LogSeverity severity;
    };
    const Case cases[] = {
        {"Pipe: TIMEOUT while reading", LogSeverity::Warning},
        {"WorkLoop: warning: slow", LogSeverity::Warning},
        {"request failed after timeout", LogSeverity::Error},
        {"3 errors", LogSeverity::Error},
        {"exceptional case", LogSeverity::Error},
        {"Exception in OnStart: x", LogSeverity::Error},
        {"Driver connected", LogSeverity::Info},
        {"", LogSeverity::Info},
        {"Fail safe", LogSeverity::Info},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(ClassifyLogSeverity(c.message), c.severity);
    }
}

TEST(MakeLogEntryTest, TrimsThenCutsTo4096Bytes) {
    const LogEntry trimmed = MakeLogEntry("  Debug\r\n", "\t  x failed  \n", 42);
    EXPECT_EQ(trimmed, (LogEntry{LogSeverity::Error, 42, "Debug", "x failed"}));

    // 4095 ASCII bytes then a two-byte character: the cut falls inside it.
    const std::string longText = std::string(4095, 'x') + "\xC3\xA5" + "tail";
    // The same long text serves as category and message, so both cuts are checked at once.
    const LogEntry cut = MakeLogEntry(longText, longText, 0);
    EXPECT_EQ(cut.message.size(), 4096u);
    EXPECT_EQ(cut.category.size(), 4096u);
    // The kept last byte is the lead byte of the split two-byte character.
    EXPECT_EQ(cut.message.back(), '\xC3');
}

class ServiceLogTest : public testing::Test {
protected:
    // The sink appends each entry to published_, and the fake clock gives every entry the same
    // time.
    ServiceLog MakeLog() {
        return ServiceLog(
            &debug_, &verbose_, [this](const LogEntry& entry) { published_.push_back(entry); }, clock_);
    }
    testing_support::TempLogDirectory dir_;
    std::atomic<bool> debug_{false};
    std::atomic<bool> verbose_{false};
    platform::FakeClock clock_{1'800'000'000};
    std::vector<LogEntry> published_;
};

TEST_F(ServiceLogTest, EachModeGatesItsOwnLines) {
    struct Case {
        const char* name;
        bool debug, verbose;
        std::vector<std::string> categories;
    };
    const Case cases[] = {
        {"BothOff", false, false, {}},
        {"DebugOnly", true, false, {"Debug"}},
        {"VerboseOnly", false, true, {"Verbose"}},
        {"Both", true, true, {"Debug", "Verbose"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case opens its own TempLogDirectory so the file read below holds only this case's
        // lines.
        const testing_support::TempLogDirectory dir;
        debug_ = c.debug;
        verbose_ = c.verbose;
        published_.clear();
        ServiceLog log = MakeLog();
        log.Debug("ConfigManager: loaded");
        log.Verbose("WorkLoop: tick");

        std::vector<std::string> publishedCategories, writtenCategories;
        for (const LogEntry& entry : published_) publishedCategories.push_back(entry.category);
        // ReadLogEntries returns newest first; inserting at the front restores write order, Debug
        // then Verbose.
        for (const LogEntry& entry : ReadLogEntries(10))
            writtenCategories.insert(writtenCategories.begin(), entry.category);
        EXPECT_EQ(publishedCategories, c.categories);
        EXPECT_EQ(writtenCategories, c.categories);
    }
}

TEST_F(ServiceLogTest, PublishesWithTheClocksTimeEvenWhenTheFileCannotBeWritten) {
    // The log path points into a folder that does not exist, so the append cannot write but the
    // sink must still get the entry.
    InitLogFilePath(JoinPath(JoinPath(dir_.Path(), "missing-folder"), "QVSkyAPI.exe"));
    debug_ = true;
    ServiceLog log = MakeLog();
    log.Debug("  Pipe: write failed ");
    ASSERT_EQ(published_.size(), 1u);
    // The published message is trimmed and carries the fake clock's time.
    EXPECT_EQ(published_[0], (LogEntry{LogSeverity::Error, 1'800'000'000, "Debug", "Pipe: write failed"}));
    EXPECT_TRUE(ReadLogEntries(10).empty());
}

TEST_F(ServiceLogTest, NoSinkAndNoFlagsAreHarmless) {
    // Null flags and a null sink: no call may write or crash.
    ServiceLog log(nullptr, nullptr, nullptr, clock_);
    log.Debug("x");
    log.Verbose("y");
    log.Publish("Debug", "z");
    EXPECT_TRUE(ReadLogEntries(10).empty());
}

}  // namespace
}  // namespace qvsky::service
