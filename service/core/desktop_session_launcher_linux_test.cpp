// The launcher on the real Linux stand-ins, as root: two users' sessions in the state directory,
// the signed stand-in desktop started in both as its user with the session's display, not started a
// second time, and ended by the stop mode; an unsigned copy is refused; a program renamed onto the
// checked desktop's path before the start is not what runs; a folder others may write is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/clock/clock.h"
#include "platform/code_signature/code_signature.h"
#include "platform/file/file.h"
#include "platform/process/process.h"
#include "platform/program_file/program_file_linux.h"
#include "platform/runtime_dirs/runtime_dirs_linux.h"
#include "platform/testing/as_unprivileged_user_linux.h"
#include "platform/testing/test_support.h"
#include "platform/text/text.h"
#include "platform/user_sessions/user_sessions.h"
#include "platform/win_error.h"
#include "service/core/desktop_session_launcher.h"
#include "service/trust/testing/signed_programs.h"

namespace qvsky::service {
namespace {

using platform::test::TempFolder;

struct TestUser {
    // Filled from the session id the facility reports, which the test compares with
    // ProcessSessionId as the user's uid.
    std::string name;
    uint32_t uid = 0;
};

// The whole /proc entry, read as bytes. It is empty when the entry cannot be opened.
std::string ProcText(uint32_t processId, const char* name) {
    std::ifstream in("/proc/" + std::to_string(processId) + "/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Looks for `variable` followed by a NUL in the NUL-separated environment.
bool HasVariable(uint32_t processId, const std::string& variable) {
    const std::string environment = ProcText(processId, "environ");
    return ("\0" + environment).find("\0" + variable + '\0') != std::string::npos ||
           environment.starts_with(variable + '\0');
}

class DesktopLauncherLinuxTest : public testing::Test {
protected:
    void SetUp() override {
        if (!platform::test::IsRoot()) GTEST_SKIP() << "needs root";
        if (test::SigningPkiDirectory().empty()) GTEST_SKIP() << "no test signing PKI";
        // Starts come only from folders root alone may change: the folder is beside the test program.
        std::filesystem::permissions(folder.Utf8(), std::filesystem::perms(0755));
        sessionsFile = platform::StateDirectory() + "/user_sessions";
        // Tab-separated fields: user, state, X display, X authority file, Wayland display. The
        // first user gets the X fields and the second gets only the Wayland display, as the
        // environment checks below expect.
        std::ofstream(sessionsFile) << "nobody\tactive\t:7\t/tmp/qvsky-test-xauthority\n"
                                    << "daemon\tdisconnected\t\t\twayland-7\n";
        // The sessions of the users that exist here, under their uids.
        std::vector<platform::SessionInfo> sessions;
        ASSERT_EQ(platform::SystemUserSessions().EnumerateSessions(sessions), 0u);
        // Skipped rather than failed when either user is missing from this machine.
        if (sessions.size() != 2) GTEST_SKIP() << "needs the users nobody and daemon";
        for (const platform::SessionInfo& session : sessions) {
            users.push_back({platform::SystemUserSessions().SessionUserName(session.id).value_or(""), session.id});
        }
    }

    void TearDown() override {
        // Set only once SetUp has passed the root and PKI checks. The stop then ends any instance
        // that a failed test left running.
        if (!sessionsFile.empty()) {
            Launcher().StopDesktopInUserSessions(platform::Utf8ToUtf16(desktop));
            std::filesystem::remove(sessionsFile);
        }
    }

    void PlaceDesktop(const std::string& signer) {
        const std::string source = signer == "unsigned"
                                       ? platform::test::ProgramBesideThisOne("standin_desktop/QVSkyDesktop")
                                       : platform::test::ProgramBesideThisOne("standin_desktop_signed");
        ASSERT_TRUE(std::filesystem::exists(source)) << source;
        std::filesystem::copy_file(source, desktop);
        std::filesystem::permissions(desktop, std::filesystem::perms(0755));
    }

    // Each call builds a fresh launcher on the real facilities, and all of them write into
    // `lines`.
    DesktopSessionLauncher Launcher() {
        return DesktopSessionLauncher(platform::SystemUserSessions(), platform::SystemCodeSignatureTrust(),
                                      platform::SystemClock(),
                                      [this](std::string_view line) { lines.emplace_back(line); });
    }

    // Instances are found by an image path exactly equal to the desktop's path.
    std::vector<uint32_t> Instances() {
        std::vector<platform::ProcessEntry> processes;
        EXPECT_EQ(platform::ListProcesses(processes), 0u);
        std::vector<uint32_t> found;
        for (const platform::ProcessEntry& process : processes) {
            if (platform::ProcessImagePath(process.id) == desktop) found.push_back(process.id);
        }
        return found;
    }

    TempFolder folder{platform::test::FolderOfThisProgram()};
    const std::string desktop = folder.Utf8("QVSkyDesktop");
    std::string sessionsFile;
    std::vector<TestUser> users;
    std::vector<std::string> lines;
};

TEST_F(DesktopLauncherLinuxTest, StartsTheDesktopOnceInEachSessionAndTheStopEndsThem) {
    PlaceDesktop("expected");
    // Both sessions from the file are logged on, neither runs the desktop yet, so both are
    // started.
    const DesktopLaunchResult first = Launcher().LaunchDesktopInUserSessions(platform::Utf8ToUtf16(desktop));
    EXPECT_EQ(first.error, 0u) << testing::PrintToString(lines);
    EXPECT_EQ(first.loggedOnSessions, 2u);
    EXPECT_EQ(first.runningSessions, 2u);
    EXPECT_EQ(first.launchedSessions, 2u);

    const std::vector<uint32_t> instances = Instances();
    ASSERT_EQ(instances.size(), 2u);
    for (const uint32_t instance : instances) {
        const std::optional<uint32_t> session = platform::ProcessSessionId(instance);
        ASSERT_TRUE(session);
        // The session id picks the user whose name, display variables and authority file must
        // appear in the instance's environment.
        const bool isFirst = *session == users[0].uid;
        EXPECT_TRUE(isFirst || *session == users[1].uid) << *session;
        EXPECT_TRUE(HasVariable(instance, "USER=" + users[isFirst ? 0 : 1].name));
        EXPECT_TRUE(HasVariable(instance, isFirst ? "DISPLAY=:7" : "WAYLAND_DISPLAY=wayland-7"));
        if (isFirst) {
            EXPECT_TRUE(HasVariable(instance, "XAUTHORITY=/tmp/qvsky-test-xauthority"));
        }
        // LaunchDesktopInSession sets the working folder to the desktop's folder.
        EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(instance) + "/cwd"),
                  std::filesystem::path(folder.Utf8()));
        // The command line is NUL-separated: the path, then the only argument.
        EXPECT_EQ(ProcText(instance, "cmdline"), desktop + '\0' + "--minimized" + '\0');
    }

    // Both sessions already run a matching instance, so nothing is started and the process ids are
    // unchanged.
    const DesktopLaunchResult second = Launcher().LaunchDesktopInUserSessions(platform::Utf8ToUtf16(desktop));
    EXPECT_EQ(second.error, 0u);
    EXPECT_EQ(second.runningSessions, 2u);
    EXPECT_EQ(second.launchedSessions, 0u);
    EXPECT_EQ(Instances(), instances);

    // The stop ends both instances and writes no line.
    EXPECT_EQ(Launcher().StopDesktopInUserSessions(platform::Utf8ToUtf16(desktop)), 0u);
    EXPECT_TRUE(Instances().empty());
    EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
}

TEST_F(DesktopLauncherLinuxTest, AnUnsignedCopyIsRefused) {
    PlaceDesktop("unsigned");
    const DesktopLaunchResult result = Launcher().LaunchDesktopInUserSessions(platform::Utf8ToUtf16(desktop));
    EXPECT_EQ(result.error, kTrustSubjectNotTrusted);
    EXPECT_EQ(result.loggedOnSessions, 2u);
    EXPECT_EQ(result.launchedSessions, 0u);
    EXPECT_TRUE(Instances().empty());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Desktop executable signer verification failed.");

    lines.clear();
    EXPECT_EQ(Launcher().StopDesktopInUserSessions(platform::Utf8ToUtf16(desktop)), kTrustSubjectNotTrusted);
    // No built-in digest is set here: the stop tells why the signature was refused.
    EXPECT_EQ(lines, (std::vector<std::string>{"FileTrust: code signature verification failed: " +
                                                   std::to_string(platform::kTrustNoSignature),
                                               "Desktop executable signer verification failed."}));
}

TEST_F(DesktopLauncherLinuxTest, TheStopEndsAnInstanceThatIsStartedAgain) {
    PlaceDesktop("expected");
    std::ofstream(folder.Utf8("standin_desktop.mode")) << "restart\n";
    // Rewritten with only the first user and no display fields.
    std::ofstream(sessionsFile, std::ios::trunc) << users[0].name << "\tactive\n";
    ASSERT_EQ(Launcher().LaunchDesktopInUserSessions(platform::Utf8ToUtf16(desktop)).launchedSessions, 1u);
    EXPECT_EQ(Instances().size(), 2u) << "the desktop and its guard";

    EXPECT_EQ(Launcher().StopDesktopInUserSessions(platform::Utf8ToUtf16(desktop)), 0u);
    EXPECT_TRUE(Instances().empty());
    EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
}

TEST_F(DesktopLauncherLinuxTest, AProgramRenamedOntoTheCheckedDesktopIsNotWhatRuns) {
    PlaceDesktop("expected");
    std::ofstream(sessionsFile, std::ios::trunc) << users[0].name << "\tactive\n";
    DesktopSessionLauncher launcher = Launcher();
    platform::ProgramFile checked;
    // The file stays open in `checked` after its signature check.
    ASSERT_EQ(launcher.VerifyDesktopExecutable(desktop, DesktopProof::Signature, checked), 0u);
    // A second name of the checked file, which the rename below leaves alone.
    const std::string checkedName = folder.Utf8("checked");
    std::filesystem::create_hard_link(desktop, checkedName);
    // An impostor that ends at once: run, it would make the start fail with 1067.
    const std::string impostor = folder.Utf8("impostor");
    std::filesystem::copy_file("/bin/true", impostor);
    // The rename replaces only the directory entry. `checked` still refers to the file that was
    // verified.
    ASSERT_EQ(rename(impostor.c_str(), desktop.c_str()), 0);

    // `/bin/true` would exit within the wait and fail the start, so 0 shows that the held file
    // ran.
    EXPECT_EQ(launcher.LaunchDesktopInSession(users[0].uid, checked, NormalizeImagePath(desktop)), 0u)
        << testing::PrintToString(lines);
    std::vector<uint32_t> running;
    std::vector<platform::ProcessEntry> processes;
    ASSERT_EQ(platform::ListProcesses(processes), 0u);
    for (const platform::ProcessEntry& process : processes) {
        // A program started from the sealed copy of a checked file names that file's path.
        std::error_code error;
        const auto link = std::filesystem::read_symlink("/proc/" + std::to_string(process.id) + "/exe", error);
        if (!error && platform::ProgramOfExecutableLink(link.string()) == desktop) running.push_back(process.id);
    }
    ASSERT_EQ(running.size(), 1u) << "the desktop runs";
    // What runs are the checked bytes, not the impostor's now under the desktop's name.
    EXPECT_EQ(platform::ReadWholeFile("/proc/" + std::to_string(running[0]) + "/exe"),
              platform::ReadWholeFile(checkedName));
    EXPECT_EQ(platform::ProcessSessionId(running[0]), users[0].uid);
    uint32_t error = 0;
    // The test ends the instance it started, because this launch passed a session directly.
    const platform::test::OwnedHandle process(platform::OpenProcessForTermination(running[0], error));
    ASSERT_NE(process, nullptr) << error;
    EXPECT_EQ(platform::TerminateProcessHandle(process.get(), 0), 0u);
    EXPECT_EQ(platform::WaitForProcess(process.get(), 30'000).outcome, platform::ProcessWaitOutcome::Exited);
}

TEST_F(DesktopLauncherLinuxTest, AFolderOthersMayWriteRefusesTheStart) {
    PlaceDesktop("expected");
    std::ofstream(sessionsFile, std::ios::trunc) << users[0].name << "\tactive\n";
    // Writable by others. Verification still passes and writes no line; the start is refused with
    // access denied.
    std::filesystem::permissions(folder.Utf8(), std::filesystem::perms(0757));
    const DesktopLaunchResult result = Launcher().LaunchDesktopInUserSessions(platform::Utf8ToUtf16(desktop));
    EXPECT_EQ(result.error, platform::kErrorAccessDenied);
    EXPECT_EQ(result.loggedOnSessions, 1u);
    EXPECT_EQ(result.launchedSessions, 0u);
    EXPECT_TRUE(Instances().empty());
    // Only the launch failure line is written, with the code 5.
    EXPECT_EQ(lines,
              std::vector<std::string>{"Failed to launch the desktop client in an active user session. Error: 5"});
}

}  // namespace
}  // namespace qvsky::service
