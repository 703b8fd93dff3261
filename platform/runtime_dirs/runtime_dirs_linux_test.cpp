// The runtime and state folders, and the test environment that every Linux platform test runs in:
// both folders point into a fresh temporary folder, so no test needs root or touches /run, and a
// test child started by a test inherits the same folders.
#include "platform/runtime_dirs/runtime_dirs_linux.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <optional>

#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

class TemporaryRuntimeDirectories final : public testing::Environment {
public:
    void SetUp() override {
        folder_.emplace();
        setenv("QVSKY_RUNTIME_DIR", folder_->Utf8("run").c_str(), 1);
        setenv("QVSKY_STATE_DIR", folder_->Utf8("state").c_str(), 1);
    }
    void TearDown() override { folder_.reset(); }

private:
    std::optional<test::TempFolder> folder_;
};

[[maybe_unused]] testing::Environment* const kTemporaryRuntimeDirectories =
    testing::AddGlobalTestEnvironment(new TemporaryRuntimeDirectories);

// Points one variable elsewhere for a test's duration.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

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
        const ScopedVariable variable(c.variable, wanted + "/");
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
