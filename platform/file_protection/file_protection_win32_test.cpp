// Windows: a file others could write (under Wine every file's owner is the Wine user) is replaced
// by a protected copy; while anyone holds it open it cannot be replaced, and is refused instead, so
// that a handle opened before never writes what the service reads.
#include "platform/file_protection/file_protection.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/file/file.h"
#include "platform/testing/test_support.h"
#include "platform/text/wide_win32.h"

namespace qvsky::platform {
namespace {

TEST(FileProtectionWin32Test, AFileOthersCouldWriteIsReplacedOrRefusedWhileHeld) {
    test::TempFolder folder;
    const std::string file = folder.Utf8("config.json");
    const std::string genuine = "{\"clientCredential\":\"genuine\"}";
    ASSERT_TRUE(AppendToFile(file, genuine));
    const HANDLE earlier =
        CreateFileW(ToWide(file).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(earlier, INVALID_HANDLE_VALUE);

    const FileProtectionResult held = SystemFileProtection().SecureForService(file);
    EXPECT_EQ(held.status, FileProtectionStatus::ApplyFailed);
    EXPECT_EQ(held.error, static_cast<uint32_t>(ERROR_ACCESS_DENIED));
    CloseHandle(earlier);

    EXPECT_EQ(SystemFileProtection().SecureForService(file).status, FileProtectionStatus::Replaced);
    EXPECT_EQ(ReadWholeFile(file), genuine);
}

}  // namespace
}  // namespace qvsky::platform
