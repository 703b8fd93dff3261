// The runtime and state folders, and the test environment that every Linux platform test runs in:
// both folders, and the user's own runtime folder, point into a fresh temporary folder, so no test
// needs root or touches /run or /tmp, and a test child started by a test inherits the same folders.
#include "platform/runtime_dirs/runtime_dirs_linux.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>

#include "platform/testing/scoped_variable_linux.h"
#include "platform/win_error.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

class TemporaryRuntimeDirectories final : public testing::Environment {
public:
    void SetUp() override {
        folder_.emplace();
        setenv("QVSKY_RUNTIME_DIR", folder_->Utf8("run").c_str(), 1);
        setenv("QVSKY_STATE_DIR", folder_->Utf8("state").c_str(), 1);
        const std::string user = folder_->Utf8("user");
        mkdir(user.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", user.c_str(), 1);
    }
    void TearDown() override { folder_.reset(); }

private:
    std::optional<test::TempFolder> folder_;
};

[[maybe_unused]] testing::Environment* const kTemporaryRuntimeDirectories =
    testing::AddGlobalTestEnvironment(new TemporaryRuntimeDirectories);

TEST(RuntimeDirsTest, FollowTheirVariableAndAreCreatedWithParentsAndMode) {
    struct Case {
        const char* variable;
        std::function<std::string()> directory;
        mode_t mode;
    };
    const Case cases[] = {{"QVSKY_RUNTIME_DIR", RuntimeDirectory, 0755}, {"QVSKY_STATE_DIR", StateDirectory, 0700}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        const test::TempFolder folder;
        const std::string wanted = folder.Utf8("missing/parent/dir");
        const test::ScopedVariable variable(c.variable, wanted + "/");
        EXPECT_EQ(c.directory(), wanted);
        struct stat info {};
        ASSERT_EQ(stat(wanted.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, c.mode);
        EXPECT_EQ(c.directory(), wanted) << "a second call finds the folder";
    }
}

}  // namespace
}  // namespace qvsky::platform

namespace qvsky::platform {
namespace {

// The user's own folder: where the variables point, created private, and refused unless it is a
// folder of this user that nobody else may enter.
TEST(RuntimeDirsTest, TheUsersOwnFolderIsPrivateAndTheUsers) {
    struct Case {
        const char* name;
        enum class Variable { Set, Unset, Relative } runtimeVariable;  // XDG_RUNTIME_DIR; TMPDIR is always set
        // What is there before: nothing, or a folder with this mode (owned by `owner` when root can
        // give it away), or a link to a private folder of ours, or a file.
        enum class Before { Nothing, Folder, Link, File } before;
        mode_t mode;
        uid_t owner;  // 0: this user
        uint32_t error;
    };
    const Case cases[] = {
        {"RuntimeVariableNothingThere", Case::Variable::Set, Case::Before::Nothing, 0, 0, 0},
        {"TemporaryNothingThere", Case::Variable::Unset, Case::Before::Nothing, 0, 0, 0},
        {"RelativeRuntimeVariableIsIgnored", Case::Variable::Relative, Case::Before::Nothing, 0, 0, 0},
        {"OwnPrivateFolder", Case::Variable::Unset, Case::Before::Folder, 0700, 0, 0},
        {"FolderOthersMayEnter", Case::Variable::Unset, Case::Before::Folder, 0711, 0, kErrorAccessDenied},
        {"FolderOthersMayWrite", Case::Variable::Set, Case::Before::Folder, 0777, 0, kErrorAccessDenied},
        {"AnotherUsersFolder", Case::Variable::Unset, Case::Before::Folder, 0700, 65534, kErrorAccessDenied},
        {"LinkToAPrivateFolder", Case::Variable::Unset, Case::Before::Link, 0700, 0, kErrorAccessDenied},
        {"File", Case::Variable::Set, Case::Before::File, 0600, 0, kErrorAccessDenied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.owner != 0 && geteuid() != 0) continue;  // only root can give a folder away
        const test::TempFolder folder;
        const std::string base = folder.Utf8("base");
        ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
        const bool set = c.runtimeVariable == Case::Variable::Set;
        const test::ScopedVariable runtime("XDG_RUNTIME_DIR", set ? std::optional<std::string>(base)
                                                              : c.runtimeVariable == Case::Variable::Relative
                                                                  ? std::optional<std::string>("base")
                                                                  : std::nullopt);
        const test::ScopedVariable temporary("TMPDIR", base);
        const std::string expected = base + (set ? "/qvsky" : "/qvsky-" + std::to_string(getuid()));
        switch (c.before) {
            case Case::Before::Nothing:
                break;
            case Case::Before::Folder:
                ASSERT_EQ(mkdir(expected.c_str(), 0700), 0);
                ASSERT_EQ(chmod(expected.c_str(), c.mode), 0);
                if (c.owner != 0) {
                    ASSERT_EQ(chown(expected.c_str(), c.owner, c.owner), 0);
                }
                break;
            case Case::Before::Link:
                ASSERT_EQ(mkdir(folder.Utf8("target").c_str(), 0700), 0);
                ASSERT_EQ(symlink(folder.Utf8("target").c_str(), expected.c_str()), 0);
                break;
            case Case::Before::File:
                ASSERT_TRUE(std::ofstream(expected));
                break;
        }
        std::string directory;
        EXPECT_EQ(UserRuntimeDirectory(directory), c.error);
        EXPECT_EQ(directory, expected);
        if (c.error != 0) continue;
        struct stat info {};
        ASSERT_EQ(lstat(expected.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0700u);
    }
}

}  // namespace
}  // namespace qvsky::platform
