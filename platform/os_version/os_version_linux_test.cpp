// The stand-in version: supported Windows 10 unless the state directory names another.
#include "platform/os_version/os_version.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

TEST(OsVersionLinuxTest, TheStateDirectoryNamesTheVersion) {
    test::TempFolder folder;
    // Sets QVSKY_STATE_DIR to the temporary folder, replacing any earlier value, so each case
    // below reads its file from that folder.
    setenv("QVSKY_STATE_DIR", folder.Utf8().c_str(), 1);
    const struct {
        const char* name;
        const char* text;  // nullptr: no file
        uint32_t major;
        uint32_t build;
    } cases[] = {
        {"NoFile", nullptr, 10, 19045},
        {"Windows7", "6.1.7601\n", 6, 7601},
        {"Unreadable", "seven", 10, 19045},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the file first keeps one case's file from leaking into the next; removing a
        // missing file simply returns false.
        std::filesystem::remove(folder.Utf8("windows_version"));
        // The temporary stream is flushed and closed at the end of the statement, so the file is
        // complete before QueryOsVersion reads it.
        if (c.text != nullptr) std::ofstream(folder.Utf8("windows_version")) << c.text;
        const std::optional<OsVersion> version = QueryOsVersion();
        // The missing and unreadable cases must also return a value, because they fall back to the
        // default of 10.0.19045.
        ASSERT_TRUE(version.has_value());
        EXPECT_EQ(version->major, c.major);
        EXPECT_EQ(version->build, c.build);
    }
    unsetenv("QVSKY_STATE_DIR");
}

}  // namespace
}  // namespace qvsky::platform
