// A rollback interrupted by a crash, or at each file change in turn by a power cut (the disk rebuilt
// from the file journal), ends equal to the snapshot when it runs again.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "platform/testing/file_journal.h"
#include "platform/testing/test_support.h"
#include "service/update/rollback_snapshot.h"
#include "service/update/testing/install_tree.h"

namespace qvsky::service {
namespace {

using platform::test::OwnedHandle;
using test::InstallTree;

const std::string kChild = platform::test::ProgramBesideThisOne(QVSKY_UPDATE_ROLLBACK_CHILD);

struct Interrupted {
    InstallTree tree{true};
    std::map<std::string, std::string> expected;
    platform::test::TempFolder journalFolder;

    Interrupted() {
        tree.Put("bin/engine.dll", "engine 1");
        tree.Put("sub/deep/data.bin", std::string(70000, 'd'));
        tree.Put("qvskyapi.log", "log");
        std::vector<SnapshotEntry> entries;
        EXPECT_TRUE(TakeRollbackSnapshot(tree.Path(), entries, tree.checks));
        EXPECT_TRUE(WriteSnapshotManifest(tree.Path(), entries));
        expected = tree.Files();
        // The update: a replaced file, an added folder, a deleted file.
        tree.Put("bin/engine.dll", "engine 2");
        tree.Put("plugins/added.dll", "added");
        std::filesystem::remove(tree.Native("sub/deep/data.bin"));
    }

    // The child's exit code; a child that cut the power waits there for good and is ended here.
    uint32_t RunChild(const std::string& stop, uint64_t after) {
        const std::string journal = journalFolder.Utf8("journal");
        const OwnedHandle child(platform::StartProcess(
            kChild, {tree.Path(), journal, stop, std::to_string(after), tree.checks.trust.builtInSha256}));
        EXPECT_TRUE(child);
        if (!child) return 0xFFFFFFFF;
        for (int slice = 0; slice < 6000; ++slice) {
            if (const auto code = platform::WaitForProcessExit(child.get(), 10)) return *code;
            if (platform::test::JournalPowerCutMarked(journal)) {
                platform::TerminateProcessHandle(child.get(), platform::test::kJournalStopExitCode);
                platform::WaitForProcessExit(child.get(), 60000);
                return platform::test::kJournalStopExitCode;
            }
        }
        return 0xFFFFFFFF;
    }

    bool RollbackAgain() {
        std::vector<SnapshotEntry> entries;
        return ReadSnapshotManifest(tree.Path(), entries) &&
               VerifyRollbackSnapshot(tree.Path(), entries, tree.checks) &&
               RestoreRollbackSnapshot(tree.Path(), entries, tree.checks);
    }
};

uint64_t ChangesOfAWholeRollback() {
    Interrupted run;
    EXPECT_EQ(run.RunChild("none", 0), 0u);
    EXPECT_EQ(run.tree.Files(), run.expected);
    return platform::test::JournalChangeCount(run.journalFolder.Utf8("journal"));
}

// A crash leaves what was written in place (failures at each change are covered in one process by
// the failure injection); one crash in the middle of the restore shows the journal ending a process.
TEST(RollbackInterruptionTest, ACrashInTheMiddleEndsRightWhenRunAgain) {
    Interrupted run;
    ASSERT_EQ(run.RunChild("crash", 8), static_cast<uint32_t>(platform::test::kJournalStopExitCode));
    EXPECT_EQ(platform::test::JournalChangeCount(run.journalFolder.Utf8("journal")), 8u);
    EXPECT_NE(run.tree.Files(), run.expected);
    ASSERT_TRUE(run.RollbackAgain());
    EXPECT_EQ(run.tree.Files(), run.expected);
}

TEST(RollbackInterruptionTest, APowerCutAtAnyChangeEndsRightWhenRunAgain) {
    const uint64_t changes = ChangesOfAWholeRollback();
    ASSERT_GT(changes, 10u);
    for (uint64_t k = 1; k <= changes; ++k) {
        SCOPED_TRACE(k);
        Interrupted run;
        ASSERT_EQ(run.RunChild("power", k), static_cast<uint32_t>(platform::test::kJournalStopExitCode));
        ASSERT_TRUE(platform::test::RebuildAfterPowerCut(run.journalFolder.Utf8("journal"), run.tree.Path()));
        ASSERT_TRUE(run.RollbackAgain());
        EXPECT_EQ(run.tree.Files(), run.expected);
    }
}

}  // namespace
}  // namespace qvsky::service
