// The Linux stand-in's sessions file: which lines make sessions, the store's owner check, and the
// start that only root may make.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/testing/as_unprivileged_user_linux.h"
#include "platform/testing/test_support.h"
#include "platform/user_sessions/user_sessions.h"
#include "platform/win_error.h"

namespace qvsky::platform {
namespace {

// Points the state directory at a folder of this test's own.
class UserSessionsLinuxTest : public testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("QVSKY_STATE_DIR");
        if (old != nullptr) oldStateDirectory_ = old;
        setenv("QVSKY_STATE_DIR", folder_.Utf8().c_str(), 1);
    }
    void TearDown() override {
        if (oldStateDirectory_) {
            setenv("QVSKY_STATE_DIR", oldStateDirectory_->c_str(), 1);
        } else {
            unsetenv("QVSKY_STATE_DIR");
        }
    }

    const test::TempFolder& folder() const { return folder_; }

    std::string WriteSessions(const std::string& text, mode_t mode = 0644) {
        const std::string path = folder_.Utf8("user_sessions");
        std::ofstream(path, std::ios::trunc) << text;
        chmod(path.c_str(), mode);
        return path;
    }

private:
    test::TempFolder folder_;
    std::optional<std::string> oldStateDirectory_;
};

TEST_F(UserSessionsLinuxTest, NoFileIsNoSession) {
    std::vector<SessionInfo> sessions{{1, SessionState::Active}};
    EXPECT_EQ(SystemUserSessions().EnumerateSessions(sessions), 0u);
    EXPECT_TRUE(sessions.empty());
}

TEST_F(UserSessionsLinuxTest, EachKnownUserIsOneSessionUnderItsUid) {
    if (getuid() != 0) GTEST_SKIP() << "the store must be root's";
    WriteSessions(
        "nobody\tdisconnected\t:1\n"
        "daemon\tactive\n"
        "root\tlisten\t\t\twayland-0\n"
        "nobody\tactive\n"                     // a user has one session: the first line holds
        "no-such-user-qvsky\tactive\n"         // not a user of this machine
        "bin\tasleep\n"                        // not a state
        "bin\n"                                // too few fields
        "bin\tactive\t1\t2\t3\t4\n");          // too many
    std::vector<SessionInfo> sessions;
    ASSERT_EQ(SystemUserSessions().EnumerateSessions(sessions), 0u);
    ASSERT_EQ(sessions.size(), 3u);
    EXPECT_EQ(sessions[0].id, 65534u);
    EXPECT_EQ(sessions[0].state, SessionState::Disconnected);
    EXPECT_EQ(sessions[1].id, 1u);
    EXPECT_EQ(sessions[1].state, SessionState::Active);
    EXPECT_EQ(sessions[2].id, 0u);
    EXPECT_EQ(sessions[2].state, SessionState::Listen);
    EXPECT_EQ(SystemUserSessions().SessionUserName(1), "daemon");
    EXPECT_EQ(SystemUserSessions().SessionUserName(2), std::nullopt);
}

TEST_F(UserSessionsLinuxTest, AStoreOthersMayWriteIsRefused) {
    if (getuid() != 0) GTEST_SKIP() << "the store must be root's";
    WriteSessions("daemon\tactive\n", 0666);
    std::vector<SessionInfo> sessions;
    EXPECT_EQ(SystemUserSessions().EnumerateSessions(sessions), kErrorAccessDenied);
    EXPECT_EQ(SystemUserSessions().SessionUserName(1), std::nullopt);
}

TEST_F(UserSessionsLinuxTest, ASessionWithoutAUserHasNoToken) {
    if (getuid() != 0) GTEST_SKIP() << "only root may start as a user";
    WriteSessions("daemon\tactive\n");
    NativeHandle process = nullptr;
    EXPECT_EQ(SystemUserSessions().StartInSession(2, "/bin/true", {}, "/", process), kErrorNoToken);
    EXPECT_EQ(process, nullptr);
}

TEST_F(UserSessionsLinuxTest, AProgramThatCannotRunIsTheStartsError) {
    if (getuid() != 0) GTEST_SKIP() << "only root may start as a user";
    WriteSessions("daemon\tactive\n");
    NativeHandle process = nullptr;
    EXPECT_EQ(SystemUserSessions().StartInSession(1, folder().Utf8("missing"), {}, "/", process), kErrorFileNotFound);
    EXPECT_EQ(process, nullptr);
}

TEST(UserSessionsIdentityLinuxTest, RootIsLocalSystemAndAnAdministrator) {
    if (std::getenv("QVSKY_SESSIONS_AS_NOBODY") != nullptr) {
        EXPECT_FALSE(SystemUserSessions().IsLocalSystem());
        NativeHandle process = nullptr;
        EXPECT_EQ(SystemUserSessions().StartInSession(65534, "/bin/true", {}, "/", process), kErrorPrivilegeNotHeld);
        return;
    }
    if (!test::IsRoot()) GTEST_SKIP() << "needs root";
    EXPECT_TRUE(SystemUserSessions().IsLocalSystem());
    EXPECT_TRUE(SystemUserSessions().IsElevatedAdministrator());
    EXPECT_EQ(test::RunTestsAsNobody("UserSessionsIdentityLinuxTest.*", "QVSKY_SESSIONS_AS_NOBODY"), 0);
}

}  // namespace
}  // namespace qvsky::platform
