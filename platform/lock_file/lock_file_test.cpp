// Contract of the lock file on every backend: one holder at a time, in one process or across
// processes, and the lock of a holder that ended is the next taker's.
#include "platform/lock_file/lock_file.h"

#include <gtest/gtest.h>

#include "platform/process/process.h"
#include "platform/testing/test_support.h"
#include "platform/win_error.h"

namespace qvsky::platform {
namespace {

// Only a broken backend makes a wait last this long.
constexpr uint32_t kPatienceMs = 60'000;

TEST(LockFileTest, OneHolderAtATime) {
    test::TempFolder folder;
    const std::string path = folder.Utf8("held.lock");
    NativeHandle first = nullptr;
    ASSERT_EQ(TryLockFile(path, first), 0u);
    test::OwnedHandle held(first);
    NativeHandle second = nullptr;
    EXPECT_EQ(TryLockFile(path, second), kErrorSharingViolation);
    EXPECT_EQ(second, nullptr);
    held.reset();
    NativeHandle third = nullptr;
    EXPECT_EQ(TryLockFile(path, third), 0u) << "a closed holder's lock is free";
    const test::OwnedHandle again(third);
}

TEST(LockFileTest, AHolderThatEndsLeavesTheLockToTheNextTaker) {
    test::TempFolder folder;
    const std::string path = folder.Utf8("abandoned.lock");
    const test::OwnedHandle child(
        StartProcess(test::ProgramBesideThisOne(QVSKY_TEST_CHILD_NAME), {"hold-lock-file", path}));
    ASSERT_TRUE(child);
    ASSERT_EQ(WaitForProcessExit(child.get(), kPatienceMs), 0u);
    NativeHandle next = nullptr;
    EXPECT_EQ(TryLockFile(path, next), 0u);
    const test::OwnedHandle taken(next);
}

}  // namespace
}  // namespace qvsky::platform
