// The Linux stand-in's sessions file: which lines make sessions, the store's owner check, and the
// start that only root may make: from the held program file, whatever its path names by then, and
// only from a location root alone may change.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "platform/testing/as_unprivileged_user_linux.h"
#include "platform/testing/scoped_variable_linux.h"
#include "platform/testing/test_support.h"
#include "platform/user_sessions/administrators_linux.h"
#include "platform/user_sessions/user_sessions.h"
#include "platform/win_error.h"

namespace qvsky::platform {
namespace {

// Points the state directory at a folder of this test's own, beside the test program: a start
// needs a location that root alone may change, which the system's temporary folder is not.
class UserSessionsLinuxTest : public testing::Test {
protected:
    // Narrows the folder to 0755 so the location check, which refuses a folder that group or
    // others may write, lets starts from it through, then points the process-wide QVSKY_STATE_DIR
    // at it so ReadSessions looks for user_sessions there.
    void SetUp() override {
        chmod(folder_.Utf8().c_str(), 0755);
        // The old value is kept so TearDown can restore it, or remove the variable when it was
        // unset, for tests that run later in the same process.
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

    // A copy of `source` in the test's folder, as root's with `mode`.
    std::string PlaceProgram(const std::string& source, const std::string& name, mode_t mode = 0755) {
        const std::string path = folder_.Utf8(name);
        std::filesystem::copy_file(source, path, std::filesystem::copy_options::overwrite_existing);
        chmod(path.c_str(), mode);
        return path;
    }

    std::string WriteSessions(const std::string& text, mode_t mode = 0644) {
        const std::string path = folder_.Utf8("user_sessions");
        // trunc drops any earlier store; the temporary stream flushes and closes at the end of
        // this statement, so chmod sees the whole file.
        std::ofstream(path, std::ios::trunc) << text;
        chmod(path.c_str(), mode);
        return path;
    }

private:
    test::TempFolder folder_{test::FolderOfThisProgram()};
    std::optional<std::string> oldStateDirectory_;
};

TEST_F(UserSessionsLinuxTest, NoFileIsNoSession) {
    // The vector starts non-empty to show EnumerateSessions clears it; with no store at all the
    // read reports kErrorFileNotFound, which ReadSessions turns into success with no records, so
    // this test needs no root.
    std::vector<SessionInfo> sessions{{1, SessionState::Active}};
    EXPECT_EQ(SystemUserSessions().EnumerateSessions(sessions), 0u);
    EXPECT_TRUE(sessions.empty());
}

TEST_F(UserSessionsLinuxTest, EachKnownUserIsOneSessionUnderItsUid) {
    // ReadProtectedStateFile refuses a store that is not root's, and the file belongs to whoever
    // runs the test.
    if (getuid() != 0) GTEST_SKIP() << "the store must be root's";
    // Three of these eight lines are accepted, in file order: the first nobody line, daemon, and
    // root with empty display and authority fields but a Wayland display; the second nobody line
    // loses to the first, and the rest fail the user lookup, ParseState, or the two-to-five field
    // count.
    WriteSessions(
        "nobody\tdisconnected\t:1\n"
        "daemon\tactive\n"
        "root\tlisten\t\t\twayland-0\n"
        "nobody\tactive\n"              // a user has one session: the first line holds
        "no-such-user-qvsky\tactive\n"  // not a user of this machine
        "bin\tasleep\n"                 // not a state
        "bin\n"                         // too few fields
        "bin\tactive\t1\t2\t3\t4\n");   // too many
    std::vector<SessionInfo> sessions;
    ASSERT_EQ(SystemUserSessions().EnumerateSessions(sessions), 0u);
    ASSERT_EQ(sessions.size(), 3u);
    // Ids are uids from this machine's user database; the test expects nobody as 65534, daemon as
    // 1 and root as 0.
    EXPECT_EQ(sessions[0].id, 65534u);
    EXPECT_EQ(sessions[0].state, SessionState::Disconnected);
    EXPECT_EQ(sessions[1].id, 1u);
    EXPECT_EQ(sessions[1].state, SessionState::Active);
    EXPECT_EQ(sessions[2].id, 0u);
    EXPECT_EQ(sessions[2].state, SessionState::Listen);
    EXPECT_EQ(SystemUserSessions().SessionUserName(1), "daemon");
    // No accepted line has uid 2, so the name query answers nothing.
    EXPECT_EQ(SystemUserSessions().SessionUserName(2), std::nullopt);
}

TEST_F(UserSessionsLinuxTest, AStoreOthersMayWriteIsRefused) {
    if (getuid() != 0) GTEST_SKIP() << "the store must be root's";
    // 0666 lets others write the store, so the read fails with kErrorAccessDenied; SessionUserName
    // turns any read error into nothing.
    WriteSessions("daemon\tactive\n", 0666);
    std::vector<SessionInfo> sessions;
    EXPECT_EQ(SystemUserSessions().EnumerateSessions(sessions), kErrorAccessDenied);
    EXPECT_EQ(SystemUserSessions().SessionUserName(1), std::nullopt);
}

TEST_F(UserSessionsLinuxTest, ASessionWithoutAUserHasNoToken) {
    if (getuid() != 0) GTEST_SKIP() << "only root may start as a user";
    WriteSessions("daemon\tactive\n");
    ProgramFile program;
    ASSERT_EQ(program.Open(PlaceProgram("/bin/true", "program")), 0u);
    NativeHandle process = nullptr;
    // Session 2 matches no record, since only daemon's line exists; that check comes after IsOpen
    // and the root check but before the location check, and the output handle stays null.
    EXPECT_EQ(SystemUserSessions().StartInSession(2, program, {}, "/", process), kErrorNoToken);
    EXPECT_EQ(process, nullptr);
}

TEST_F(UserSessionsLinuxTest, AProgramThatCannotRunIsTheStartsError) {
    if (getuid() != 0) GTEST_SKIP() << "only root may start as a user";
    WriteSessions("daemon\tactive\n");
    ProgramFile program;
    EXPECT_EQ(program.Open(folder().Utf8("missing")), kErrorFileNotFound);
    NativeHandle process = nullptr;
    // The failed Open leaves the program closed, which StartInSession checks before anything else.
    EXPECT_EQ(SystemUserSessions().StartInSession(1, program, {}, "/", process), kErrorInvalidHandle) << "not open";
    EXPECT_EQ(process, nullptr);

    // Text is no program: the child's exec fails and tells why.
    std::ofstream(folder().Utf8("text")) << "no program\n";
    ASSERT_EQ(program.Open(PlaceProgram(folder().Utf8("text"), "program")), 0u);
    // The child's fexecve fails, the child writes its errno into the close-on-exec report pipe,
    // and the parent reads it, waits for and closes the child, and maps the errno; the test
    // expects kErrorIoDevice from that mapping.
    EXPECT_EQ(SystemUserSessions().StartInSession(1, program, {}, "/", process), kErrorIoDevice);
    EXPECT_EQ(process, nullptr);
}

// The first start runs what was opened, though another program was renamed onto its path before
// the start; so does a second start from the same held file.
TEST_F(UserSessionsLinuxTest, AStartRunsTheHeldFileNotWhatItsPathNamesNow) {
    if (getuid() != 0) GTEST_SKIP() << "only root may start as a user";
    WriteSessions("daemon\tactive\n");
    const std::string path = PlaceProgram("/bin/false", "program");
    ProgramFile program;
    ASSERT_EQ(program.Open(path), 0u);
    // The impostor replaces the directory entry, but the ProgramFile still holds the descriptor
    // opened from the copy of /bin/false.
    ASSERT_EQ(rename(PlaceProgram("/bin/true", "impostor").c_str(), path.c_str()), 0);
    // Two passes show that one start leaves the held descriptor usable for the next.
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        NativeHandle started = nullptr;
        ASSERT_EQ(SystemUserSessions().StartInSession(1, program, {}, "/", started), 0u);
        const test::OwnedHandle process(started);
        // Exit code 1 is what false answers, so true, which would answer 0, did not run.
        EXPECT_EQ(WaitForProcessExit(process.get(), 30'000), 1u)
            << "the held file (false) runs, not the one renamed onto its path (true)";
    }
}

// Owners and modes applied to the test's folder and program before it is opened; want is the
// result StartInSession should give.
struct LocationCase {
    std::string name;
    mode_t folderMode;
    mode_t fileMode;
    uid_t folderOwner;
    uid_t fileOwner;
    uint32_t want;
};

class UserSessionsLocationLinuxTest : public UserSessionsLinuxTest, public testing::WithParamInterface<LocationCase> {};

// The program's folder is the test's own; every folder above it is the build's (root's alone).
TEST_P(UserSessionsLocationLinuxTest, AStartNeedsALocationRootAloneMayChange) {
    if (getuid() != 0) GTEST_SKIP() << "only root may start as a user";
    WriteSessions("daemon\tactive\n");
    const LocationCase& c = GetParam();
    const std::string path = PlaceProgram("/bin/false", "program", c.fileMode);
    ASSERT_EQ(chown(path.c_str(), c.fileOwner, 0), 0);
    ASSERT_EQ(chown(folder().Utf8().c_str(), c.folderOwner, 0), 0);
    ASSERT_EQ(chmod(folder().Utf8().c_str(), c.folderMode), 0);
    ProgramFile program;
    ASSERT_EQ(program.Open(path), 0u);
    NativeHandle started = nullptr;
    // Open succeeds in every case; the location is judged only when a start is asked for.
    EXPECT_EQ(SystemUserSessions().StartInSession(1, program, {}, "/", started), c.want);
    const test::OwnedHandle process(started);
    if (c.want == 0) {
        EXPECT_EQ(WaitForProcessExit(process.get(), 30'000), 1u);
    }
    chown(folder().Utf8().c_str(), 0, 0);
}

// Group write counts as much as others' write, and an owner other than root of either the folder
// or the file is refused; only RootsAlone starts, and its program exits with false's 1.
INSTANTIATE_TEST_SUITE_P(Cases, UserSessionsLocationLinuxTest,
                         testing::Values(LocationCase{"RootsAlone", 0755, 0755, 0, 0, 0},
                                         LocationCase{"FolderWritableByOthers", 0757, 0755, 0, 0, kErrorAccessDenied},
                                         LocationCase{"FolderWritableByGroup", 0775, 0755, 0, 0, kErrorAccessDenied},
                                         LocationCase{"FolderOfAnotherUser", 0755, 0755, 1, 0, kErrorAccessDenied},
                                         LocationCase{"FileWritableByOthers", 0755, 0757, 0, 0, kErrorAccessDenied},
                                         LocationCase{"FileOfAnotherUser", 0755, 0755, 0, 1, kErrorAccessDenied}),
                         [](const testing::TestParamInfo<LocationCase>& param) { return param.param.name; });

TEST(UserSessionsIdentityLinuxTest, RootIsLocalSystemAndAnAdministrator) {
    // Set only in the run that RunTestsAsNobody starts below: there the caller is not root, so
    // StartInSession stops at its euid check with kErrorPrivilegeNotHeld before reading any store,
    // whatever session is named.
    if (std::getenv("QVSKY_SESSIONS_AS_NOBODY") != nullptr) {
        EXPECT_FALSE(SystemUserSessions().IsLocalSystem());
        ProgramFile program;
        ASSERT_EQ(program.Open("/bin/true"), 0u);
        NativeHandle process = nullptr;
        EXPECT_EQ(SystemUserSessions().StartInSession(65534, program, {}, "/", process), kErrorPrivilegeNotHeld);
        return;
    }
    if (!test::IsRoot()) GTEST_SKIP() << "needs root";
    EXPECT_TRUE(SystemUserSessions().IsLocalSystem());
    // Root answers true through uid 0 alone, whatever QVSKY_ADMIN_GROUP holds.
    EXPECT_TRUE(SystemUserSessions().IsElevatedAdministrator());
    // Reruns this suite as nobody with QVSKY_SESSIONS_AS_NOBODY set, and expects 0 from that run.
    EXPECT_EQ(test::RunTestsAsNobody("UserSessionsIdentityLinuxTest.*", "QVSKY_SESSIONS_AS_NOBODY"), 0);
}

// The rule that the caller's own identity and a pipe's peer share; "nogroup" is nobody's group.
struct AdministratorCase {
    const char* name;
    uid_t uid;
    std::optional<std::string> group;  // QVSKY_ADMIN_GROUP; nothing: unset
    gid_t gid;
    std::optional<std::vector<gid_t>> supplementary;
    bool administrator;
    // Set by the callback the test passes, to check that supplementary groups are read only when
    // the user and primary group leave the answer open.
    bool groupsRead;  // whether the supplementary groups had to be read
};

class AdministratorCredentialTest : public testing::TestWithParam<AdministratorCase> {};

TEST_P(AdministratorCredentialTest, JudgesByUserThenGroups) {
    const AdministratorCase& c = GetParam();
    const test::ScopedVariable group("QVSKY_ADMIN_GROUP", c.group);
    bool groupsRead = false;
    EXPECT_EQ(IsAdministratorCredential(c.uid, c.gid,
                                        [&] {
                                            groupsRead = true;
                                            return c.supplementary;
                                        }),
              c.administrator);
    EXPECT_EQ(groupsRead, c.groupsRead);
}

constexpr gid_t kNogroup = test::kNobodyId;
const std::vector<gid_t> kWithNogroup{4, kNogroup};

// Root and both the unset and the empty variable decide without any group lookup; UnknownGroup
// fails getgrnam_r; PrimaryGroup matches gid, so its unreadable supplementary list is never asked
// for; the last three read the list, and only the one holding nogroup passes.
INSTANTIATE_TEST_SUITE_P(
    Credentials, AdministratorCredentialTest,
    testing::Values(AdministratorCase{"Root", 0, std::nullopt, 100, kWithNogroup, true, false},
                    AdministratorCase{"NoGroupNamed", 1000, std::nullopt, kNogroup, kWithNogroup, false, false},
                    AdministratorCase{"EmptyGroupName", 1000, "", kNogroup, kWithNogroup, false, false},
                    AdministratorCase{"UnknownGroup", 1000, "qvsky-no-such-group", kNogroup, kWithNogroup, false,
                                      false},
                    AdministratorCase{"PrimaryGroup", 1000, "nogroup", kNogroup, std::nullopt, true, false},
                    AdministratorCase{"SupplementaryGroup", 1000, "nogroup", 100, kWithNogroup, true, true},
                    AdministratorCase{"NotAMember", 1000, "nogroup", 100, std::vector<gid_t>{4}, false, true},
                    AdministratorCase{"GroupsUnreadable", 1000, "nogroup", 100, std::nullopt, false, true}),
    [](const testing::TestParamInfo<AdministratorCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace qvsky::platform
