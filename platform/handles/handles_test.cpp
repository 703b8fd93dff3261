// Handles on both backends: the failure values are never usable, and every handle a facility gives
// out is usable until CloseNativeHandle closes it (under the leak checker, a close that kept the
// backend's object would show).
#include "platform/handles/handles.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/named_mutex/named_mutex.h"
#include "platform/process/process.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

TEST(HandlesTest, TheFailureValuesAreNotUsable) {
    EXPECT_FALSE(IsUsableHandle(nullptr));
    EXPECT_FALSE(IsUsableHandle(InvalidNativeHandle()));
}

struct HandleCase {
    const char* name;
    std::function<NativeHandle()> open;
};

class OpenedHandleTest : public testing::TestWithParam<HandleCase> {};

TEST_P(OpenedHandleTest, IsUsableAndCloses) {
    const NativeHandle handle = GetParam().open();
    ASSERT_TRUE(IsUsableHandle(handle));
    CloseNativeHandle(handle);
}

const HandleCase kCases[] = {
    {"NamedMutex", [] { return CreateNamedMutex(test::UniqueName("QVSkyHandlesTest")); }},
    {"Process",
     [] {
         const NativeHandle process = StartProcess(test::ProgramBesideThisOne(QVSKY_TEST_CHILD_NAME), {"exit", "0"});
         if (IsUsableHandle(process)) WaitForProcessExit(process, 30'000);
         return process;
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, OpenedHandleTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<HandleCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace qvsky::platform
