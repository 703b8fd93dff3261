// The system directory is "system32" in the Windows directory.
#include "platform/system_dirs/system_dirs.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/file_names/file_names.h"

namespace qvsky::platform {
namespace {

TEST(SystemDirsTest, TheSystemDirectoryLiesInTheWindowsDirectory) {
    std::string windows;
    std::string system;
    ASSERT_EQ(WindowsDirectory(windows), 0u);
    ASSERT_EQ(SystemDirectory(system), 0u);
    // Both paths are lower-cased before the comparison, because the letter case of the two
    // reported directories need not agree.
    std::transform(system.begin(), system.end(), system.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    std::transform(windows.begin(), windows.end(), windows.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    // The expected path is joined with the platform's own separator, so one expectation serves
    // both backends.
    EXPECT_EQ(system, windows + PathSeparator() + "system32");
}

}  // namespace
}  // namespace qvsky::platform
