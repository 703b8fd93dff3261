// The root-only list of deletions at the next start, and the stand-in manager's boot that runs it
// (here, beside the manager, since the boot needs its program).
#include "platform/delete_at_restart/delete_at_restart.h"
#include "platform/delete_at_restart/delete_at_restart_linux.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/service_manager/service_manager_linux.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

class DeleteAtRestartTest : public testing::Test {
protected:
    void SetUp() override {
        setenv("QVSKY_RUNTIME_DIR", folder_.Utf8("run").c_str(), 1);
        setenv("QVSKY_STATE_DIR", folder_.Utf8("state").c_str(), 1);
        std::filesystem::create_directories(folder_.Utf8("state"));
    }
    void TearDown() override {
        unsetenv("QVSKY_RUNTIME_DIR");
        unsetenv("QVSKY_STATE_DIR");
    }
    std::string File(const std::string& name) {
        const std::string path = folder_.Utf8(name);
        std::ofstream(path) << "in use";
        return path;
    }

    test::TempFolder folder_;
};

TEST_F(DeleteAtRestartTest, TheManagersBootDeletesWhatWasScheduled) {
    const std::string first = File("first.sys");
    const std::string second = File("second.sys");
    ASSERT_EQ(DeleteAtRestart(first), 0u);
    ASSERT_EQ(DeleteAtRestart(second), 0u);
    EXPECT_EQ(PendingDeletesAtRestart(), (std::vector<std::string>{first, second}));
    struct stat status{};
    ASSERT_EQ(stat(folder_.Utf8("state/delete_at_restart").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_TRUE(std::filesystem::exists(first));

    ServiceManagerProcess manager(QVSKY_SERVICE_MANAGER_PROGRAM, "boot");
    ASSERT_TRUE(manager.Running());
    EXPECT_FALSE(std::filesystem::exists(first));
    EXPECT_FALSE(std::filesystem::exists(second));
    EXPECT_TRUE(PendingDeletesAtRestart().empty());
}

TEST_F(DeleteAtRestartTest, NamesThatCannotBeOneLineAndListsOthersMayWriteAreRefused) {
    EXPECT_EQ(DeleteAtRestart("relative.sys"), 123u);
    EXPECT_EQ(DeleteAtRestart(folder_.Utf8("two\nlines.sys")), 123u);
    ASSERT_EQ(DeleteAtRestart(File("kept.sys")), 0u);
    chmod(folder_.Utf8("state/delete_at_restart").c_str(), 0666);
    EXPECT_EQ(DeleteAtRestart(File("other.sys")), 5u);
    EXPECT_TRUE(PendingDeletesAtRestart().empty());
    RunDeletesAtRestart();
    EXPECT_TRUE(std::filesystem::exists(folder_.Utf8("kept.sys")));
}

}  // namespace
}  // namespace qvsky::platform
