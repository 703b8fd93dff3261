// Windows only: the name reaches the kernel as given, so its namespace prefix decides which
// mutex it is. A backend that rewrote or stripped the prefix would let the per-session instance
// of a program collide with the machine-wide one.
#include "platform/named_mutex/named_mutex.h"

#include <gtest/gtest.h>

#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

struct NamespaceCase {
    const char* name;
    const char* createdPrefix;
    const char* openedPrefix;
    bool sameMutex;
};

class NamedMutexNamespaceTest : public testing::TestWithParam<NamespaceCase> {};

TEST_P(NamedMutexNamespaceTest, PrefixChoosesNamespace) {
    const std::string base = test::UniqueName("QVSkyPlatformTest");
    const test::OwnedHandle created(CreateNamedMutex(GetParam().createdPrefix + base));
    ASSERT_TRUE(IsUsableHandle(created.get()));

    const test::OwnedHandle opened(OpenNamedMutex(GetParam().openedPrefix + base));
    EXPECT_EQ(IsUsableHandle(opened.get()), GetParam().sameMutex);
}

// A name without a prefix lives in the session's own (Local) namespace.
INSTANTIATE_TEST_SUITE_P(Cases, NamedMutexNamespaceTest,
                         testing::Values(NamespaceCase{"GlobalIsNotLocal", "Global\\", "Local\\", false},
                                         NamespaceCase{"LocalIsNotGlobal", "Local\\", "Global\\", false},
                                         NamespaceCase{"GlobalIsGlobal", "Global\\", "Global\\", true},
                                         NamespaceCase{"PlainIsLocal", "", "Local\\", true},
                                         NamespaceCase{"PlainIsNotGlobal", "", "Global\\", false}),
                         [](const testing::TestParamInfo<NamespaceCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace qvsky::platform
