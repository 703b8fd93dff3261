// Where the Linux named mutex differs from Windows by design: ownership by handle, a closed owner
// abandons, and every name maps to one lock file inside the mutex folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/named_mutex/named_mutex.h"
#include "platform/runtime_dirs/runtime_dirs_linux.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

// Both handles are used on one thread, so the timeout on second shows that exclusion belongs to
// each handle and not to the thread.
TEST(NamedMutexLinuxTest, TwoHandlesInOneThreadExcludeEachOther) {
    const std::string name = test::UniqueName("qvsky-mutex-test");
    const test::OwnedHandle first(CreateNamedMutex(name));
    const test::OwnedHandle second(OpenNamedMutex(name));
    ASSERT_EQ(WaitForNamedMutex(first.get(), 0), MutexWaitResult::Acquired);
    // A 20 ms wait checks that the handle still times out when it actually waits, not only on a
    // zero-length poll.
    EXPECT_EQ(WaitForNamedMutex(second.get(), 20), MutexWaitResult::Timeout);
    EXPECT_EQ(WaitForNamedMutex(first.get(), 0), MutexWaitResult::Failed) << "no recursion";
    EXPECT_TRUE(ReleaseNamedMutex(first.get()));
    // Once first releases, second gets the lock with no wait at all.
    EXPECT_EQ(WaitForNamedMutex(second.get(), 0), MutexWaitResult::Acquired);
    EXPECT_TRUE(ReleaseNamedMutex(second.get()));
}

TEST(NamedMutexLinuxTest, ClosingTheOwnerAbandonsIt) {
    const std::string name = test::UniqueName("qvsky-mutex-test");
    test::OwnedHandle owner(CreateNamedMutex(name));
    ASSERT_EQ(WaitForNamedMutex(owner.get(), 0), MutexWaitResult::Acquired);
    // reset closes the owning handle without releasing it, so the next handle opened on the same
    // name sees Abandoned instead of Acquired.
    owner.reset();
    const test::OwnedHandle next(OpenNamedMutex(name));
    EXPECT_EQ(WaitForNamedMutex(next.get(), 0), MutexWaitResult::Abandoned);
}

TEST(NamedMutexLinuxTest, EveryNameStaysInsideTheMutexFolder) {
    // In the expected file name, each backslash, slash and space becomes '_', so ".." is plain
    // text inside one file name and not a step up the path; the "Global" prefix selects the global
    // subfolder.
    const test::OwnedHandle mutex(CreateNamedMutex("Global\\a/../b c"));
    ASSERT_TRUE(mutex);
    EXPECT_TRUE(std::filesystem::is_regular_file(RuntimeDirectory() + "/mutex/global/Global_a_.._b_c.lock"));
}

// Machine-wide locks are root's: the lock file 0600 in a folder 0700.
TEST(NamedMutexLinuxTest, GlobalLockFilesAreRootOnly) {
    const std::string name = "Global\\" + test::UniqueName("root-only");
    const test::OwnedHandle mutex(CreateNamedMutex(name));
    ASSERT_TRUE(mutex);
    const std::string folder = RuntimeDirectory() + "/mutex/global";
    const auto perms = [](const std::string& path) {
        // Masking with perms::mask keeps all twelve mode bits (07777), so the comparisons below
        // also fail if a setuid, setgid or sticky bit is set.
        return std::filesystem::status(path).permissions() & std::filesystem::perms::mask;
    };
    EXPECT_EQ(perms(folder), std::filesystem::perms::owner_all);
    // substr(7) drops the seven characters of "Global\\", so the expected file is "Global_"
    // followed by the unique part.
    EXPECT_EQ(perms(folder + "/" + "Global_" + name.substr(7) + ".lock"),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace qvsky::platform
