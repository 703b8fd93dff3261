// Linux only: a lock file that another user made, or that others may reach, is refused, never taken
// (the stand-in of the access list that keeps standard users from the lock on Windows).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "platform/handles/handles.h"
#include "platform/lock_file/lock_file.h"
#include "platform/testing/test_support.h"
#include "platform/win_error.h"

namespace qvsky::platform {
namespace {

constexpr uid_t kNobody = 65534;

TEST(LockFileLinuxTest, RefusesWhatOthersMadeOrMayReach) {
    struct Case {
        const char* name;
        std::function<void(const std::string& folder, const std::string& file)> arrange;
    };
    const Case cases[] = {
        {"FileOfAnotherUser",
         [](const std::string&, const std::string& file) {
             std::ofstream(file) << "";
             // Changing a file's owner needs root, and TryLockFile itself accepts only root's
             // folders, so these tests run as root.
             ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
         }},
        {"FileOthersMayRead",
         [](const std::string&, const std::string& file) {
             std::ofstream(file) << "";
             // 0644 gives group and others read access, which the file check refuses.
             ASSERT_EQ(chmod(file.c_str(), 0644), 0);
         }},
        {"FolderOthersMayChange",
         [](const std::string& folder, const std::string&) { ASSERT_EQ(chmod(folder.c_str(), 0777), 0); }},
        {"FolderOfAnotherUser",
         [](const std::string& folder, const std::string&) { ASSERT_EQ(chown(folder.c_str(), kNobody, kNobody), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder temp;
        const std::string folder = temp.Utf8("updates");
        // Made 0700 so that each folder case fails only through its own arranged change.
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        const std::string file = folder + "/transaction.lock";
        c.arrange(folder, file);
        NativeHandle lock = nullptr;
        EXPECT_EQ(TryLockFile(file, lock), kErrorAccessDenied);
        // TryLockFile resets the handle to null before any check, so a refusal never leaves a
        // handle behind.
        EXPECT_EQ(lock, nullptr);
    }
}

TEST(LockFileLinuxTest, CreatesARootOnlyFile) {
    test::TempFolder temp;
    const std::string file = temp.Utf8("fresh.lock");
    NativeHandle lock = nullptr;
    ASSERT_EQ(TryLockFile(file, lock), 0u);
    const test::OwnedHandle held(lock);
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    // The 0600 mode comes from open's creation mode; a umask can only remove bits, never add group
    // or other access.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace qvsky::platform
