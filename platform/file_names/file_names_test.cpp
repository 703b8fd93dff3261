// Full paths, environment references and attributes, alike on both backends.
#include "platform/file_names/file_names.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/system_dirs/system_dirs.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

TEST(FileNamesTest, FullPathsResolveDotSegments) {
    test::TempFolder folder;
    const std::string sep(1, PathSeparator());
    std::string full;
    // Folder "a" is never created: the path still resolves to folder/b.sys, since the resolution
    // only works on the name.
    ASSERT_EQ(FullPathName(folder.Utf8() + sep + "a" + sep + ".." + sep + "b.sys", full), 0u);
    EXPECT_EQ(full, folder.Utf8() + sep + "b.sys");
}

TEST(FileNamesTest, EnvironmentReferences) {
    std::string windows;
    // The expected value comes from the same WindowsDirectory call that the expansion uses.
    ASSERT_EQ(WindowsDirectory(windows), 0u);
    const std::string sep(1, PathSeparator());
    const struct {
        std::string text;
        std::string expanded;
    } cases[] = {
        {"%SystemRoot%" + sep + "x.sys", windows + sep + "x.sys"},
        {"%QVSKY_NO_SUCH_VARIABLE%" + sep + "x.sys", "%QVSKY_NO_SUCH_VARIABLE%" + sep + "x.sys"},
        {"no references", "no references"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string expanded;
        ASSERT_EQ(ExpandEnvironment(c.text, expanded), 0u);
        EXPECT_EQ(expanded, c.expanded);
    }
}

TEST(FileNamesTest, AttributesTellFoldersFromFiles) {
    test::TempFolder folder;
    // The temporary stream writes "x" and closes at the end of the statement, so the file exists
    // before the queries run.
    std::ofstream(test::PathFromUtf8(folder.Utf8("file.sys"))) << "x";
    uint32_t attributes = 0;
    ASSERT_EQ(QueryFileAttributes(folder.Utf8(), attributes), 0u);
    // The test checks the bit rather than equality, because Windows may add other attribute bits.
    EXPECT_NE(attributes & kFileAttributeDirectory, 0u);
    ASSERT_EQ(QueryFileAttributes(folder.Utf8("file.sys"), attributes), 0u);
    EXPECT_EQ(attributes & kFileAttributeDirectory, 0u);
    EXPECT_EQ(SetNormalFileAttributes(folder.Utf8("file.sys")), 0u);
    // A missing file gives 2 on both backends.
    EXPECT_EQ(QueryFileAttributes(folder.Utf8("missing.sys"), attributes), 2u);
}

}  // namespace
}  // namespace qvsky::platform
