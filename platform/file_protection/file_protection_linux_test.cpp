// On Linux the protection is visible: owner root, mode 0600 for a file and 0700 for a folder; a
// file others could write is replaced, so that a descriptor nobody opened before writes only into
// the old file; and a link is refused, its target left as it was.
#include "platform/file_protection/file_protection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/file/file.h"
#include "platform/testing/as_unprivileged_user_linux.h"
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

struct SecureCase {
    const char* name;
    uid_t owner;
    mode_t mode;
    FileProtectionStatus status;
};

class SecureForServiceTest : public testing::TestWithParam<SecureCase> {};

// Only a file that root alone could write stays the same file; every one ends root's, 0600, with
// its content.
TEST_P(SecureForServiceTest, ReplacesWhatOthersCouldWrite) {
    if (geteuid() != 0) GTEST_SKIP() << "only root may give a file to root";
    const SecureCase& c = GetParam();
    test::TempFolder folder;
    const std::string file = folder.Utf8("config.json");
    ASSERT_TRUE(AppendToFile(file, "{\"kept\":1}"));
    ASSERT_EQ(chown(file.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    struct stat before {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);

    EXPECT_EQ(SystemFileProtection().SecureForService(file).status, c.status);
    struct stat after {};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino != before.st_ino, c.status == FileProtectionStatus::Replaced);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(after.st_uid, 0u);
    EXPECT_EQ(after.st_gid, 0u);
    EXPECT_EQ(ReadWholeFile(file), "{\"kept\":1}");
}

const SecureCase kSecureCases[] = {
    {"RootOnly", 0, 0600, FileProtectionStatus::Protected},
    {"RootReadableByAll", 0, 0644, FileProtectionStatus::Protected},
    {"GroupWritable", 0, 0660, FileProtectionStatus::Replaced},
    {"WritableByAll", 0, 0666, FileProtectionStatus::Replaced},
    {"OwnedByNobody", test::kNobodyId, 0600, FileProtectionStatus::Replaced},
};

INSTANTIATE_TEST_SUITE_P(Cases, SecureForServiceTest, testing::ValuesIn(kSecureCases),
                         [](const testing::TestParamInfo<SecureCase>& param) { return std::string(param.param.name); });

// A child process as nobody that opens a file for writing, tells so, and writes its text when let.
class EarlierWriterAsNobody {
public:
    EarlierWriterAsNobody(const std::string& path, const std::string& text) {
        int ready[2] = {-1, -1};
        int go[2] = {-1, -1};
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) return;
        // Between fork and _exit only system calls: the test program has threads.
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = test::BecomeNobody() ? open(path.c_str(), O_WRONLY | O_CLOEXEC) : -1;
            const char opened = fd >= 0 ? '1' : '0';
            char word = 0;
            if (write(ready[1], &opened, 1) != 1 || fd < 0 || read(go[0], &word, 1) != 1) _exit(2);
            _exit(write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 3);
        }
        close(ready[1]);
        close(go[0]);
        ready_ = ready[0];
        go_ = go[1];
    }
    ~EarlierWriterAsNobody() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (ready_ >= 0) close(ready_);
        if (go_ >= 0) close(go_);
    }
    EarlierWriterAsNobody(const EarlierWriterAsNobody&) = delete;
    EarlierWriterAsNobody& operator=(const EarlierWriterAsNobody&) = delete;

    // Waits for the child's open; true when it has the file open for writing.
    bool Opened() {
        char opened = 0;
        return pid_ > 0 && read(ready_, &opened, 1) == 1 && opened == '1';
    }

    // Lets it write and waits for its end; true when every byte was written.
    bool Write() {
        const char word = 'w';
        if (write(go_, &word, 1) != 1) return false;
        int status = 0;
        reaped_ = waitpid(pid_, &status, 0) == pid_;
        return reaped_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int ready_ = -1;
    int go_ = -1;
};

TEST(FileProtectionLinuxTest, ADescriptorNobodyOpenedBeforeWritesNothingTheServiceReads) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    test::TempFolder folder;
    const std::string file = folder.Utf8("config.json");
    ASSERT_TRUE(AppendToFile(file, "{\"clientCredential\":\"genuine\"}"));
    ASSERT_EQ(chmod(file.c_str(), 0666), 0);
    EarlierWriterAsNobody writer(file, "{\"clientCredential\":\"forged\"} ");
    ASSERT_TRUE(writer.Opened());

    EXPECT_EQ(SystemFileProtection().SecureForService(file).status, FileProtectionStatus::Replaced);
    // Its write still succeeds, into the file the name no longer leads to.
    EXPECT_TRUE(writer.Write());
    EXPECT_EQ(ReadWholeFile(file), "{\"clientCredential\":\"genuine\"}");
}

TEST(FileProtectionLinuxTest, ALinkIsRefusedAndItsTargetLeftAsItWas) {
    if (geteuid() != 0) GTEST_SKIP() << "only root may give a file to root";
    test::TempFolder folder;
    const std::string target = folder.Utf8("elsewhere.json");
    const std::string link = folder.Utf8("config.json");
    ASSERT_TRUE(AppendToFile(target, "{}"));
    ASSERT_EQ(chmod(target.c_str(), 0666), 0);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

    EXPECT_EQ(SystemFileProtection().SecureForService(link).status, FileProtectionStatus::IsLink);
    EXPECT_EQ(SystemFileProtection().RestrictToService(link).status, FileProtectionStatus::IsLink);
    struct stat info {};
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0666u);
}

}  // namespace
}  // namespace qvsky::platform
