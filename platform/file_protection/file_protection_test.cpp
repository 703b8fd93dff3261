// The file protection on the built backend: missing files and folders are told apart, a file is
// accepted. (Under Wine the DACL itself is not enforced; its effect is only seen on Windows.)
#include "platform/file_protection/file_protection.h"

#include <gtest/gtest.h>

#include "platform/file/file.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

TEST(FileProtectionTest, MissingFolderAndFileAreToldApart) {
    test::TempFolder folder;
    IFileProtection& protection = SystemFileProtection();
    EXPECT_EQ(protection.RestrictToService(folder.Utf8("missing")).status, FileProtectionStatus::Missing);
    EXPECT_EQ(protection.RestrictToService(folder.Utf8()).status, FileProtectionStatus::IsFolder);
    const std::string file = folder.Utf8("config.json");
    ASSERT_TRUE(AppendToFile(file, "{}"));
    EXPECT_EQ(protection.RestrictToService(file).status, FileProtectionStatus::Protected);
    // The owner keeps its access: the service reads its own file back.
    EXPECT_EQ(ReadWholeFile(file), "{}");
}

TEST(FileProtectionTest, FolderProtectionRefusesFilesAndMissingPaths) {
    test::TempFolder folder;
    IFileProtection& protection = SystemFileProtection();
    const std::string file = folder.Utf8("config.json");
    ASSERT_TRUE(AppendToFile(file, "{}"));
    EXPECT_EQ(protection.RestrictFolderToService(folder.Utf8("missing")).status, FileProtectionStatus::Missing);
    EXPECT_EQ(protection.RestrictFolderToService(file).status, FileProtectionStatus::IsFile);
    EXPECT_EQ(protection.RestrictFolderToService(folder.Utf8()).status, FileProtectionStatus::Protected);
    // The owner keeps its access: a file below it is read back.
    EXPECT_EQ(ReadWholeFile(file), "{}");
}

}  // namespace
}  // namespace qvsky::platform
