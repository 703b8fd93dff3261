// The version call answers, a 64-bit build runs natively on a 64-bit machine.
#include "platform/os_version/os_version.h"

#include <gtest/gtest.h>

namespace qvsky::platform {
namespace {

TEST(OsVersionTest, TheVersionAndArchitectureOfThisMachine) {
    const std::optional<OsVersion> version = QueryOsVersion();
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(version->status, 0u);
    EXPECT_GE(version->major, 5u);
    if (sizeof(void*) == 8) {
        EXPECT_EQ(NativeProcessorArchitecture(), kProcessorArchitectureAmd64);
        EXPECT_FALSE(RunsUnderWow64());
    }
}

}  // namespace
}  // namespace qvsky::platform
