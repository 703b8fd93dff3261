// Linux: a step of the wall clock moves the boot time the kernel reports; a live owner must still
// count as alive after it, or the recovery would roll back beside a running setup program.
#include <gtest/gtest.h>

#include "platform/process/process.h"
#include "platform/testing/made_proc_table_linux.h"
#include "platform/testing/test_support.h"
#include "service/update/owner_process.h"

namespace qvsky::service {
namespace {

namespace test = platform::test;

TEST(OwnerProcessLinuxTest, ALiveOwnerStaysAliveWhenTheBootTimeMoves) {
    const test::OwnedHandle owner(
        platform::StartProcess(test::ProgramBesideThisOne(QVSKY_TEST_CHILD_PATH), {"sleep", "60000"}));
    ASSERT_TRUE(owner);
    const uint32_t id = platform::ProcessIdOf(owner.get());
    constexpr uint64_t kBootTime = 1'700'000'000;
    constexpr char kBootId[] = "6a1f0c3e-2b4d-4e5f-8a9b-0c1d2e3f4a5b";
    {
        test::MadeProcTable table(id);
        table.SetBoot(kBootTime, kBootId);
        uint64_t created = 0;
        ASSERT_TRUE(GetProcessCreationTime(id, created));
        table.SetBoot(kBootTime + 1, kBootId);
        EXPECT_TRUE(IsOwnerProcessAlive(id, created));
    }
    platform::TerminateProcessHandle(owner.get(), 1);
    platform::WaitForProcessExit(owner.get(), 60'000);
}

}  // namespace
}  // namespace qvsky::service
