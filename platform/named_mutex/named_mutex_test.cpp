// Contract of named mutexes on every backend. Each handle is used by one thread only: Windows
// gives ownership to threads (an owner may wait again), the Linux stand-in to handles.
#include "platform/named_mutex/named_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/process/process.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

// Only a broken backend makes a wait last this long.
constexpr uint32_t kPatienceMs = 60'000;

class NamedMutexTest : public testing::Test {
protected:
    const std::string name_ = test::UniqueName("qvsky-mutex-test");
};

TEST_F(NamedMutexTest, OpenFindsOnlyACreatedMutex) {
    EXPECT_EQ(OpenNamedMutex(name_), nullptr);
    const test::OwnedHandle created(CreateNamedMutex(name_));
    ASSERT_TRUE(created);
    EXPECT_TRUE(test::OwnedHandle(OpenNamedMutex(name_)));
    EXPECT_TRUE(test::OwnedHandle(CreateNamedMutex(name_))) << "creating an existing mutex opens it";
}

TEST_F(NamedMutexTest, HandlesExcludeEachOtherUntilReleased) {
    const test::OwnedHandle first(CreateNamedMutex(name_));
    const test::OwnedHandle second(OpenNamedMutex(name_));
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    ASSERT_EQ(WaitForNamedMutex(first.get(), 0), MutexWaitResult::Acquired);

    std::atomic<bool> sawItTaken{false};
    std::thread other([&] {
        EXPECT_EQ(WaitForNamedMutex(second.get(), 0), MutexWaitResult::Timeout);
        EXPECT_EQ(WaitForNamedMutex(second.get(), 50), MutexWaitResult::Timeout);
        EXPECT_FALSE(ReleaseNamedMutex(second.get())) << "only the owner may release";
        sawItTaken = true;
        EXPECT_EQ(WaitForNamedMutex(second.get(), kPatienceMs), MutexWaitResult::Acquired);
        EXPECT_TRUE(ReleaseNamedMutex(second.get()));
    });
    while (!sawItTaken) std::this_thread::yield();
    EXPECT_TRUE(ReleaseNamedMutex(first.get()));
    other.join();
    EXPECT_FALSE(ReleaseNamedMutex(first.get())) << "released already";
}

TEST_F(NamedMutexTest, AHolderThatExitsLeavesItAbandoned) {
    // Created here first: on Windows a mutex vanishes with its last handle, the child's.
    const test::OwnedHandle mutex(CreateNamedMutex(name_));
    ASSERT_TRUE(mutex);
    const test::OwnedHandle child(
        StartProcess(test::ProgramBesideThisOne(QVSKY_TEST_CHILD_NAME), {"hold-mutex", name_}));
    ASSERT_TRUE(child);
    ASSERT_EQ(WaitForProcessExit(child.get(), kPatienceMs), 0u);

    EXPECT_EQ(WaitForNamedMutex(mutex.get(), kPatienceMs), MutexWaitResult::Abandoned);
    EXPECT_TRUE(ReleaseNamedMutex(mutex.get()));
    EXPECT_EQ(WaitForNamedMutex(mutex.get(), 0), MutexWaitResult::Acquired) << "a release ends the abandonment";
    EXPECT_TRUE(ReleaseNamedMutex(mutex.get()));
}

TEST(NamedMutexHandleTest, NullHandleFails) {
    EXPECT_EQ(WaitForNamedMutex(nullptr, 0), MutexWaitResult::Failed);
    EXPECT_FALSE(ReleaseNamedMutex(nullptr));
}

}  // namespace
}  // namespace qvsky::platform
