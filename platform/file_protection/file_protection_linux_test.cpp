// On Linux the protection is visible: owner root, mode 0600 for a file and 0700 for a folder.
#include "platform/file_protection/file_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file/file.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

TEST(FileProtectionLinuxTest, FileBecomesOwnerOnly) {
    if (geteuid() != 0) GTEST_SKIP() << "only root may give a file to root";
    test::TempFolder folder;
    const std::string file = folder.Utf8("config.json");
    ASSERT_TRUE(AppendToFile(file, "{}"));
    ASSERT_EQ(chmod(file.c_str(), 0666), 0);
    ASSERT_EQ(SystemFileProtection().RestrictToService(file).status, FileProtectionStatus::Protected);
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, 0u);
}

TEST(FileProtectionLinuxTest, FolderBecomesOwnerOnly) {
    if (geteuid() != 0) GTEST_SKIP() << "only root may give a folder to root";
    test::TempFolder folder;
    const std::string inner = folder.Utf8("transaction");
    ASSERT_EQ(mkdir(inner.c_str(), 0777), 0);
    ASSERT_EQ(chmod(inner.c_str(), 0777), 0);
    ASSERT_EQ(SystemFileProtection().RestrictFolderToService(inner).status, FileProtectionStatus::Protected);
    struct stat info {};
    ASSERT_EQ(stat(inner.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, 0u);
}

}  // namespace
}  // namespace qvsky::platform
