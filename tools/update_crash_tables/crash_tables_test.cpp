// The crash-point tables: an update that is committed and one that is rolled back, each interrupted
// at every file change of the setup program and the update modes by a crash of the process making
// it, and at every change that moves the disk's image by a power cut of the whole machine; after the
// recovery the system runs, the installation is the old or the new one, never a mix. Each case runs
// in a process of its own (update_crash_case), two at a time. Unless the whole tables are asked for,
// a bounded selection of the cases runs (case_selection.h), from the offset that
// QVSKY_CRASH_TABLES_OFFSET gives (scripts/test derives it from the commit).
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/as_unprivileged_user_linux.h"
#include "platform/testing/file_journal.h"
#include "platform/testing/test_support.h"
#include "tools/update_crash_tables/case_selection.h"
#include "tools/update_crash_tables/crash_case.h"
#include "tools/update_crash_tables/installation.h"
#include "tools/update_crash_tables/table_programs.h"

namespace qvsky::crash_tables {
namespace {

namespace fs = std::filesystem;
using platform::test::JournalStop;

constexpr unsigned kCasesAtATime = 2;
// The modes' pauses are divided by this much unless the run sets its own divisor.
constexpr char kDefaultWaitDivisor[] = "20";

// The bounded run's offset: QVSKY_CRASH_TABLES_OFFSET, 0 when unset or not a number.
size_t BoundedOffset() {
    const char* text = std::getenv("QVSKY_CRASH_TABLES_OFFSET");
    size_t offset = 0;
    if (text == nullptr || std::from_chars(text, text + std::strlen(text), offset).ec != std::errc()) return 0;
    return offset % kBoundedStride;
}

struct CaseOutput {
    bool passed = false;
    std::string text;
    std::chrono::milliseconds took{0};
};

CaseOutput RunCase(const std::string& work, const std::string& programs, Update update, const char* stop,
                   uint64_t change) {
    const std::string command = std::string("'") + QVSKY_CRASH_CASE_PROGRAM + "' '" + work + "' '" + programs + "' " +
                                UpdateName(update) + " " + stop + " " + std::to_string(change) + " 2>&1";
    CaseOutput output;
    const auto start = std::chrono::steady_clock::now();
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.text.append(buffer, got);
    output.passed = pclose(pipe) == 0;
    output.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return output;
}

std::optional<uint64_t> ChangesOf(const std::string& output) {
    const size_t at = output.rfind("changes ");
    if (at == std::string::npos) return std::nullopt;
    return std::stoull(output.substr(at + 8));
}

struct Table {
    Update update;
    JournalStop stop;
};

// The stop's word on update_crash_case's command line.
const char* StopName(JournalStop stop) { return stop == JournalStop::Crash ? "crash" : "power"; }

std::string TableName(const testing::TestParamInfo<Table>& info) {
    return std::string(info.param.update == Update::Good ? "CommittedUpdate" : "RolledBackUpdate") +
           (info.param.stop == JournalStop::Crash ? "CrashAtEveryChange" : "PowerCutAtEveryChangeOfTheDisk");
}

class UpdateCrashTablesTest : public testing::TestWithParam<Table> {
protected:
    void SetUp() override {
        if (!platform::test::IsRoot()) GTEST_SKIP() << "the update modes run as root only";
        if (std::getenv("QVSKY_TEST_PKI_DIR") == nullptr) GTEST_SKIP() << "no test signing PKI";
        setenv("QVSKY_UPDATE_WAIT_DIVISOR", kDefaultWaitDivisor, 0);
        fs::create_directories(root_);
        fs::permissions(root_, fs::perms::owner_all);
        const std::string error = PrepareTablePrograms(Programs());
        ASSERT_EQ(error, "");
    }

    void TearDown() override {
        std::error_code ignored;
        if (!HasFailure()) fs::remove_all(root_, ignored);
    }

    std::string Programs() const { return platform::test::Utf8FromPath(root_ / "programs"); }
    std::string Work(const std::string& name) const { return platform::test::Utf8FromPath(root_ / name); }

    // Runs the cases of `changes`, two at a time; a passed case's folder goes.
    std::vector<CaseOutput> RunCases(const std::vector<uint64_t>& changes, const char* stop) {
        std::vector<CaseOutput> outputs(changes.size());
        std::atomic<size_t> next{0};
        std::vector<std::thread> workers;
        for (unsigned i = 0; i < kCasesAtATime; ++i) {
            workers.emplace_back([&] {
                for (size_t index; (index = next++) < changes.size();) {
                    const std::string work = Work(std::string(stop) + "-" + std::to_string(changes[index]));
                    outputs[index] = RunCase(work, Programs(), GetParam().update, stop, changes[index]);
                    std::error_code ignored;
                    if (outputs[index].passed) fs::remove_all(work, ignored);
                }
            });
        }
        for (std::thread& worker : workers) worker.join();
        return outputs;
    }

    fs::path root_ = platform::test::FolderOfThisProgram() / platform::test::UniqueName("crash-tables");
};

TEST_P(UpdateCrashTablesTest, EndsWithTheOldOrTheNewInstallation) {
    const auto start = std::chrono::steady_clock::now();
    const Table table = GetParam();
    const char* stop = StopName(table.stop);
    const std::string counting = Work("counting");
    const CaseOutput whole = RunCase(counting, Programs(), table.update, "none", 0);
    ASSERT_TRUE(whole.passed) << whole.text;
    const std::optional<uint64_t> changes = ChangesOf(whole.text);
    ASSERT_TRUE(changes.has_value()) << whole.text;
    ASSERT_GT(*changes, 0u);

    // The whole table (QVSKY_CRASH_TABLES_WHOLE, scripts/crash-tables) stops at every change. The
    // bounded run of scripts/test, which must fit the CI's budget, cuts the power only where the
    // disk's image moves (a cut whose disk equals the one before it recovers the same way) and takes
    // a bounded selection of its cases.
    const bool everyChange = std::getenv("QVSKY_CRASH_TABLES_WHOLE") != nullptr;
    std::vector<uint64_t> candidates;
    if (table.stop == JournalStop::Crash || everyChange) {
        for (uint64_t k = 1; k <= *changes; ++k) candidates.push_back(k);
    } else {
        const std::optional<std::vector<uint64_t>> moving =
            platform::test::ChangesThatMoveTheDisk(JournalPath(counting));
        ASSERT_TRUE(moving.has_value());
        candidates = *moving;
    }
    std::vector<uint64_t> cases = candidates;
    if (!everyChange) {
        const std::optional<std::vector<uint64_t>> recordWrites =
            platform::test::ChangesThatPlace(JournalPath(counting), TransactionRecordFile());
        ASSERT_TRUE(recordWrites.has_value());
        const size_t offset = BoundedOffset();
        cases = BoundedCases(candidates, offset, *recordWrites);
        std::cout << "crash table " << UpdateName(table.update) << " " << stop << ": bounded, one case in "
                  << kBoundedStride << " from offset " << offset << " (QVSKY_CRASH_TABLES_OFFSET=" << offset
                  << " runs them again), the first, the last and those next to the " << recordWrites->size()
                  << " record writes\n";
    }
    const std::vector<CaseOutput> outputs = RunCases(cases, stop);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(std::string(stop) + " after change " + std::to_string(cases[i]));
        EXPECT_TRUE(outputs[i].passed) << outputs[i].text;
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    size_t slowest = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        if (outputs[i].took > outputs[slowest].took) slowest = i;
    }
    std::cout << "crash table " << UpdateName(table.update) << " " << stop << ": " << cases.size() << " cases, "
              << *changes << " changes, " << seconds << " s";
    if (!cases.empty()) {
        std::cout << " (slowest case: change " << cases[slowest] << ", " << outputs[slowest].took.count() << " ms)";
    }
    std::cout << "\n";
}

INSTANTIATE_TEST_SUITE_P(Tables, UpdateCrashTablesTest,
                         testing::ValuesIn(std::vector<Table>{{Update::Good, JournalStop::Crash},
                                                              {Update::Good, JournalStop::PowerCut},
                                                              {Update::Bad, JournalStop::Crash},
                                                              {Update::Bad, JournalStop::PowerCut}}),
                         TableName);

}  // namespace
}  // namespace qvsky::crash_tables
