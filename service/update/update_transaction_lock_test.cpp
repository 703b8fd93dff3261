// The transaction lock of an installation between processes: a second taker waits and gives up with
// 170; a holder that ends without releasing (as when killed) leaves the lock to the next taker.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/process/process.h"
#include "platform/testing/test_support.h"
#include "service/update/update_paths.h"
#include "service/update/update_transaction_store.h"

namespace qvsky::service {
namespace {

using platform::test::OwnedHandle;
using platform::test::ProgramBesideThisOne;
using platform::test::TempFolder;

const std::string kChild = ProgramBesideThisOne(QVSKY_UPDATE_LOCK_CHILD);

// Waits for the child to report that it holds the lock (or to end without doing so).
bool ChildHolds(const OwnedHandle& child, const std::string& marker) {
    for (int i = 0; i < 1000; ++i) {
        if (std::filesystem::exists(platform::test::PathFromUtf8(marker))) return true;
        if (platform::WaitForProcessExit(child.get(), 10).has_value()) return false;
    }
    return false;
}

// An installation of the test's own, its "updates" folder made by the lock.
class LockRig {
public:
    TempFolder folder;
    const std::string install = folder.Utf8("install");
    LockRig() { std::filesystem::create_directories(platform::test::PathFromUtf8(install)); }
};

TEST(UpdateTransactionLockTest, IsHeldAndReleasedInOneProcess) {
    LockRig rig;
    {
        const UpdateTransactionLock lock = AcquireUpdateTransactionLock(rig.install, 1000);
        ASSERT_TRUE(lock.held) << lock.error;
        EXPECT_EQ(lock.error, 0u);
        const std::string file = JoinUpdatePath(UpdatesDirectory(rig.install), kUpdateTransactionLockFileName);
        EXPECT_TRUE(std::filesystem::exists(platform::test::PathFromUtf8(file)));
        const UpdateTransactionLock second = AcquireUpdateTransactionLock(rig.install, 100);
        EXPECT_FALSE(second.held);
        EXPECT_EQ(second.error, 170u);
    }
    const UpdateTransactionLock again = AcquireUpdateTransactionLock(rig.install, 1000);
    EXPECT_TRUE(again.held) << "the holder released the lock";
}

TEST(UpdateTransactionLockTest, ASecondTakerTimesOutWith170) {
    LockRig rig;
    const std::string marker = rig.folder.Utf8("held");
    const OwnedHandle holder(platform::StartProcess(kChild, {"hold", rig.install, marker, "3000"}));
    ASSERT_TRUE(holder);
    ASSERT_TRUE(ChildHolds(holder, marker));
    const UpdateTransactionLock lock = AcquireUpdateTransactionLock(rig.install, 200);
    EXPECT_FALSE(lock.held);
    EXPECT_EQ(lock.error, 170u);
    EXPECT_EQ(LockFailureExitCode(lock), 170u);
    EXPECT_EQ(platform::WaitForProcessExit(holder.get(), 10000), 0u);
    EXPECT_TRUE(AcquireUpdateTransactionLock(rig.install, 1000).held);
}

TEST(UpdateTransactionLockTest, TheNextTakerHoldsTheLockOfAKilledHolder) {
    LockRig rig;
    const std::string marker = rig.folder.Utf8("held");
    const OwnedHandle holder(platform::StartProcess(kChild, {"die", rig.install, marker}));
    ASSERT_TRUE(holder);
    ASSERT_EQ(platform::WaitForProcessExit(holder.get(), 10000), 0u);
    ASSERT_TRUE(std::filesystem::exists(platform::test::PathFromUtf8(marker)));
    const OwnedHandle taker(platform::StartProcess(kChild, {"take", rig.install, "1000"}));
    ASSERT_TRUE(taker);
    EXPECT_EQ(platform::WaitForProcessExit(taker.get(), 10000), 0u);
}

// The mode's own wait, in real time once: 15 s, then 170.
TEST(UpdateTransactionLockTest, TheFullWaitEndsWith170AfterFifteenSeconds) {
    LockRig rig;
    const std::string marker = rig.folder.Utf8("held");
    const OwnedHandle holder(platform::StartProcess(kChild, {"hold", rig.install, marker, "17000"}));
    ASSERT_TRUE(holder);
    ASSERT_TRUE(ChildHolds(holder, marker));
    const auto start = std::chrono::steady_clock::now();
    const UpdateTransactionLock lock = AcquireUpdateTransactionLock(rig.install);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(lock.held);
    EXPECT_EQ(lock.error, 170u);
    EXPECT_GE(waited, std::chrono::milliseconds(14900));
    EXPECT_EQ(platform::WaitForProcessExit(holder.get(), 10000), 0u);
}

}  // namespace
}  // namespace qvsky::service
