// The file protection on the built backend: missing files and folders are told apart, a file is
// accepted, and securing one keeps its content. (Under Wine the DACL itself is not enforced; its
// effect is only seen on Windows.)
#include "platform/file_protection/file_protection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <utility>

#include "platform/file/file.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

// Restricting in place and securing tell a missing path, a folder and a file apart, and a file keeps
// its content whether it was restricted in place or replaced by a restricted copy (which of the two
// securing does depends on who could write it before); nothing is left beside it.
TEST(FileProtectionTest, MissingFolderAndFileAreToldApartAndTheContentIsKept) {
    using Protect = FileProtectionResult (IFileProtection::*)(const std::string&);
    const std::pair<const char*, Protect> ways[] = {{"RestrictToService", &IFileProtection::RestrictToService},
                                                    {"SecureForService", &IFileProtection::SecureForService}};
    IFileProtection& protection = SystemFileProtection();
    for (const auto& [name, protect] : ways) {
        SCOPED_TRACE(name);
        test::TempFolder folder;
        EXPECT_EQ((protection.*protect)(folder.Utf8("missing")).status, FileProtectionStatus::Missing);
        EXPECT_EQ((protection.*protect)(folder.Utf8()).status, FileProtectionStatus::IsFolder);
        const std::string file = folder.Utf8("config.json");
        ASSERT_TRUE(AppendToFile(file, "{\"kept\":true}"));
        const FileProtectionStatus status = (protection.*protect)(file).status;
        EXPECT_TRUE(status == FileProtectionStatus::Protected || status == FileProtectionStatus::Replaced)
            << static_cast<int>(status);
        // The owner keeps its access: the service reads its own file back.
        EXPECT_EQ(ReadWholeFile(file), "{\"kept\":true}");
        size_t entries = 0;
        for ([[maybe_unused]] const auto& entry :
             std::filesystem::directory_iterator(test::PathFromUtf8(folder.Utf8()))) {
            ++entries;
        }
        EXPECT_EQ(entries, 1u);
    }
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
