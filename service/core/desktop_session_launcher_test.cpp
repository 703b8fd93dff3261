// The launcher's logic on a scripted machine (sessions, processes, signatures, virtual time): which
// sessions get the desktop, what a failed start or signature gives, and how the stop mode ends
// instances that come back.
#include "service/core/desktop_session_launcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/clock/clock_fake.h"
#include "platform/code_signature/code_signature_fake.h"
#include "platform/file_names/file_names.h"
#include "platform/program_names/program_names.h"
#include "platform/sha256/sha256.h"
#include "platform/testing/test_support.h"
#include "platform/text/text.h"
#include "platform/user_sessions/user_sessions_fake.h"

namespace qvsky::service {
namespace {

using platform::FakeUserSessions;
using platform::SessionState;
using platform::test::PathFromUtf8;
using platform::test::TempFolder;

// The error that both launch and stop return in these tests when the desktop fails the signer
// check.
constexpr uint32_t kNotTrusted = 0x800B0004;
// Logged after the "FileTrust: " line whenever the signer check refuses the desktop.
constexpr char kSignerFailed[] = "Desktop executable signer verification failed.";

// Uses the backslash separator as the sign of a platform whose file names compare without regard
// to case, and so picks which of each case's two expected answers applies.
bool FoldsCase() { return platform::PathSeparator() == '\\'; }

struct NormalizeCase {
    std::string name;
    std::string path;
    std::string want;       // where file names compare without regard to case (Windows)
    std::string wantExact;  // where they compare exactly (Linux)
};

class NormalizeImagePathTest : public testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeImagePathTest, Key) {
    EXPECT_EQ(NormalizeImagePath(GetParam().path), FoldsCase() ? GetParam().want : GetParam().wantExact);
}

const std::vector<NormalizeCase> kNormalizeCases = {
    {"ForwardSlashes", "C:/Program Files/QVSky/QVSkyDesktop.exe", R"(c:\program files\qvsky\qvskydesktop.exe)",
     R"(C:\Program Files\QVSky\QVSkyDesktop.exe)"},
    {"VerbatimPrefix", R"(\\?\C:\QVSky\QVSkyDesktop.exe)", R"(c:\qvsky\qvskydesktop.exe)",
     R"(C:\QVSky\QVSkyDesktop.exe)"},
    {"VerbatimPrefixWithSlashes", "//?/C:/QVSky", R"(c:\qvsky)", R"(C:\QVSky)"},
    {"TrailingBackslashes", R"(C:\QVSky\\\)", R"(c:\qvsky)", R"(C:\QVSky)"},
    {"DriveRootKeepsItsBackslash", R"(C:\)", R"(c:\)", R"(C:\)"},
    {"TrailingSlashToFourCharacters", "C:/a//", R"(c:\a)", R"(C:\a)"},
    {"LinuxPath", "/opt/QVSky/QVSkyDesktop", R"(\opt\qvsky\qvskydesktop)", R"(\opt\QVSky\QVSkyDesktop)"},
    {"Empty", "", "", ""},
};

// The case's name becomes the test's name, so each name must be unique and made of characters
// gtest accepts in a test name.
INSTANTIATE_TEST_SUITE_P(Cases, NormalizeImagePathTest, testing::ValuesIn(kNormalizeCases),
                         [](const testing::TestParamInfo<NormalizeCase>& param) { return param.param.name; });

// Builds the check a correctly signed desktop gets: trust success, a signer found, and the
// expected signer's country and organization number, the latter carried in the serial number
// field.
platform::CodeSignatureCheck ExpectedSignature() {
    platform::CodeSignatureCheck check;
    check.verification = platform::kTrustSuccess;
    check.signerFound = true;
    check.jurisdictionCountry = std::string(kExpectedSigner.jurisdictionCountry);
    check.serialNumber = std::string(kExpectedSigner.organizationNumber);
    return check;
}

// A desktop executable in a folder of its own, the scripted machine, and the lines written.
class LauncherTest : public testing::Test {
protected:
    // Lays out the files the resolve cases refer to: an empty "other" folder so a desktop there is
    // missing, a directory bearing the desktop's name under "folder", the desktop itself holding
    // the bytes "desktop" (the digest test hashes these same bytes), and a second file named
    // Other.exe.
    LauncherTest() {
        std::filesystem::create_directories(PathFromUtf8(folder.Utf8("other")));
        std::filesystem::create_directories(
            PathFromUtf8(folder.Utf8("folder/" + std::string(platform::kDesktopProgramFileName))));
        std::ofstream(PathFromUtf8(path), std::ios::binary) << "desktop";
        std::ofstream(PathFromUtf8(folder.Utf8("Other.exe")), std::ios::binary) << "other";
    }

    // Each call builds a new launcher over the same fake machine, trust and clock, so counters and
    // terminated processes add up across calls within one test. Every line the launcher logs lands
    // in lines.
    DesktopSessionLauncher Launcher(DesktopLauncherSettings settings = {}) {
        return DesktopSessionLauncher(
            machine, trust, clock, [this](std::string_view line) { lines.emplace_back(line); }, settings);
    }

    // Without this the fake trust has no entry for the file and treats it as unsigned, which the
    // refusal and failed-signature tests rely on.
    void SignDesktop() { trust.files[path] = ExpectedSignature(); }

    // A null user stands for a session nobody is signed into; the scan tests show that it and an
    // empty name both count as not logged on.
    void AddSession(uint32_t id, SessionState state, std::optional<std::string> user) {
        machine.sessions.push_back({id, state});
        machine.userNames[id] = std::move(user);
    }

    // restarts is how often the fake brings the process back after it is ended, and -1 keeps
    // bringing it back without end. The returned id is what terminated lists.
    uint32_t AddDesktopProcess(uint32_t sessionId, const std::string& image, int restarts = 0) {
        return machine.AddProcess({platform::kDesktopProgramFileName, sessionId, image, true, restarts});
    }

    std::u16string Path16(const std::string& text) const { return platform::Utf8ToUtf16(text); }

    // Session ids in the order the starts were made, so the expectations also check the launch
    // order.
    std::vector<uint32_t> StartedSessions() const {
        std::vector<uint32_t> sessions;
        for (const FakeUserSessions::Start& start : machine.starts) sessions.push_back(start.sessionId);
        return sessions;
    }

    TempFolder folder;
    // Declared after folder because members initialize in declaration order and this one reads the
    // temp folder.
    const std::string path = folder.Utf8(platform::kDesktopProgramFileName);
    FakeUserSessions machine;
    platform::FakeCodeSignatureTrust trust;
    platform::FakeClock clock;
    std::vector<std::string> lines;
};

struct ResolveCase {
    std::string name;
    std::string path;  // "{}" stands for the desktop's folder
    uint32_t want;     // where file names compare without regard to case (Windows)
    uint32_t wantExact;
};

class ResolveDesktopExecutableTest : public LauncherTest, public testing::WithParamInterface<ResolveCase> {};

TEST_P(ResolveDesktopExecutableTest, ErrorAndMessage) {
    std::string given = GetParam().path;
    // Only the first "{}" is replaced, with the temp folder's path.
    if (const size_t at = given.find("{}"); at != std::string::npos) given.replace(at, 2, folder.Utf8());
    const uint32_t want = FoldsCase() ? GetParam().want : GetParam().wantExact;
    std::string normalized;
    EXPECT_EQ(Launcher().ResolveDesktopExecutable(Path16(given), normalized), want) << given;
    // One expected log line per error code. A code missing from this map makes at() throw, which
    // fails the case.
    const std::map<uint32_t, std::vector<std::string>> wantLines = {
        {0, {}}, {87, {"Invalid desktop executable path."}}, {2, {"Desktop executable is missing."}}};
    EXPECT_EQ(lines, wantLines.at(want));
    // The normalized key is checked only on success, where it must equal the key of the fixture's
    // desktop path.
    if (want == 0) {
        EXPECT_EQ(normalized, NormalizeImagePath(path));
    }
}

std::string Desktop() { return platform::kDesktopProgramFileName; }

// On Windows a lower-cased name still resolves and a drive folder that does not exist reads as
// missing (2), while exact comparison refuses the first as another file name and treats the second
// as invalid (87). A directory bearing the desktop's name counts as missing, not as the
// executable.
const std::vector<ResolveCase> kResolveCases = {
    {"TheDesktop", "{}/" + Desktop(), 0, 0},
    {"OtherCase", "{}/qvskydesktop" + Desktop().substr(12), 0, 87},
    {"Relative", R"(relative\)" + Desktop(), 87, 87},
    {"RelativeWithSlash", "relative/" + Desktop(), 87, 87},
    {"DriveRelative", "C:" + Desktop(), 87, 87},
    {"DriveWhereThereAreNone", "C:/nonexistent-qvsky/" + Desktop(), 2, 87},
    {"DigitForDriveLetter", R"(1:\)" + Desktop(), 87, 87},
    {"RootedWithoutDrive", R"(\QVSky\)" + Desktop(), 87, 87},
    {"AnotherFileName", "{}/Other.exe", 87, 87},
    {"FolderOfThatName", "{}/folder/" + Desktop(), 2, 2},
    {"Missing", "{}/other/" + Desktop(), 2, 2},
    {"Empty", "", 87, 87},
};

INSTANTIATE_TEST_SUITE_P(Cases, ResolveDesktopExecutableTest, testing::ValuesIn(kResolveCases),
                         [](const testing::TestParamInfo<ResolveCase>& param) { return param.param.name; });

// A relative path gives 87 before the sessions are enumerated or anything is started.
TEST_F(LauncherTest, InvalidPathAnswersBeforeAnySessionIsTouched) {
    AddSession(1, SessionState::Active, "alice");
    const DesktopLaunchResult result = Launcher().LaunchDesktopInUserSessions(u"relative\\QVSkyDesktop.exe");
    EXPECT_EQ(result.error, 87u);
    EXPECT_EQ(machine.enumerateCalls, 0);
    EXPECT_TRUE(machine.starts.empty());
}

// Session 0 with SYSTEM, sessions without a user or with an empty name, and a listening session
// leave no one to launch for. So the result is zero with no signature check and no log line.
TEST_F(LauncherTest, NoUserSignedInGivesZeroWithoutASignatureCheck) {
    AddSession(0, SessionState::Active, "SYSTEM");
    AddSession(2, SessionState::Active, std::nullopt);
    AddSession(3, SessionState::Active, "");
    AddSession(4, SessionState::Listen, std::nullopt);
    const DesktopLaunchResult result = Launcher().LaunchDesktopInUserSessions(Path16(path));
    EXPECT_EQ(result.error, 0u);
    EXPECT_EQ(result.loggedOnSessions, 0u);
    EXPECT_EQ(result.runningSessions, 0u);
    EXPECT_EQ(result.launchedSessions, 0u);
    EXPECT_EQ(trust.verifyCalls, 0);
    EXPECT_TRUE(lines.empty());
}

// Of five sessions only the disconnected one (1) and the active one (3) get the desktop. The
// connected session, session 0 and the session without a user are passed over. Each start gets
// --minimized and the executable's folder as working directory.
TEST_F(LauncherTest, LaunchesInActiveAndDisconnectedUserSessionsOnly) {
    SignDesktop();
    AddSession(0, SessionState::Active, "SYSTEM");
    AddSession(1, SessionState::Disconnected, "alice");
    AddSession(2, SessionState::Connected, "bob");
    AddSession(3, SessionState::Active, "carol");
    AddSession(4, SessionState::Active, std::nullopt);
    const DesktopLaunchResult result = Launcher().LaunchDesktopInUserSessions(Path16(path));
    EXPECT_EQ(result.error, 0u);
    EXPECT_EQ(result.loggedOnSessions, 2u);
    EXPECT_EQ(result.runningSessions, 2u);
    EXPECT_EQ(result.launchedSessions, 2u);
    EXPECT_EQ(StartedSessions(), (std::vector<uint32_t>{1, 3}));
    ASSERT_FALSE(machine.starts.empty());
    EXPECT_EQ(machine.starts[0].program, path);
    EXPECT_EQ(machine.starts[0].arguments, std::vector<std::string>{"--minimized"});
    EXPECT_EQ(PathFromUtf8(machine.starts[0].currentDirectory), PathFromUtf8(folder.Utf8()));
    // Both starts run the one file that was opened and checked, through that open file, for the round.
    EXPECT_EQ(trust.verifyCalls, 1);
    EXPECT_EQ(trust.openFileChecks, 1);
    ASSERT_EQ(machine.starts.size(), 2u);
    EXPECT_NE(machine.starts[0].programFile, -1);
    EXPECT_EQ(machine.starts[1].programFile, machine.starts[0].programFile);
    // Every handle opened for the round is closed by the time the launch returns.
    EXPECT_EQ(machine.openHandles, 0);
    EXPECT_TRUE(lines.empty());
}

TEST_F(LauncherTest, ARunningInstanceCountsOnlyWithTheSameImageInTheSameSession) {
    SignDesktop();
    AddSession(1, SessionState::Active, "alice");
    AddSession(2, SessionState::Active, "bob");
    AddSession(3, SessionState::Active, "carol");
    // Session 1 runs this desktop, its path written otherwise; session 2 one from another folder;
    // session 3 none, though session 5 (not a user session here) runs this one.
    AddDesktopProcess(1, "\\\\?\\" + NormalizeImagePath(path));
    AddDesktopProcess(2, folder.Utf8("other/" + Desktop()));
    AddDesktopProcess(5, path);
    // A process of another name counts as no desktop even when its image is this desktop's path,
    // so session 3 still gets one.
    machine.AddProcess({"Other.exe", 3, path, true, 0});
    const DesktopLaunchResult result = Launcher().LaunchDesktopInUserSessions(Path16(path));
    EXPECT_EQ(result.error, 0u);
    EXPECT_EQ(result.loggedOnSessions, 3u);
    EXPECT_EQ(result.runningSessions, 3u);
    EXPECT_EQ(result.launchedSessions, 2u);
    EXPECT_EQ(StartedSessions(), (std::vector<uint32_t>{2, 3}));
}

// With every logged-on session already running there is nothing to start, so the signature is
// never checked. Here trust has no entry for the file, so a check would have failed.
TEST_F(LauncherTest, AllRunningNeedsNoSignatureCheck) {
    AddSession(1, SessionState::Active, "alice");
    AddDesktopProcess(1, path);
    const DesktopLaunchResult result = Launcher().LaunchDesktopInUserSessions(Path16(path));
    EXPECT_EQ(result.error, 0u);
    EXPECT_EQ(result.runningSessions, 1u);
    EXPECT_EQ(trust.verifyCalls, 0);
}

struct ExitCase {
    std::string name;
    uint32_t exitCode;
    uint32_t want;
    std::string wantLine;
};

class LauncherExitTest : public LauncherTest, public testing::WithParamInterface<ExitCase> {};

// An instance that exits right after its start counts as failed: its session is counted as neither
// running nor launched.
TEST_P(LauncherExitTest, AnInstanceThatEndsAtOnceHasFailed) {
    SignDesktop();
    AddSession(1, SessionState::Active, "alice");
    machine.exitCodes[1] = GetParam().exitCode;
    const DesktopLaunchResult result = Launcher().LaunchDesktopInUserSessions(Path16(path));
    EXPECT_EQ(result.error, GetParam().want);
    EXPECT_EQ(result.loggedOnSessions, 1u);
    EXPECT_EQ(result.runningSessions, 0u);
    EXPECT_EQ(result.launchedSessions, 0u);
    EXPECT_EQ(lines, std::vector<std::string>{"Failed to launch the desktop client in an active user session. Error: " +
                                              GetParam().wantLine});
    EXPECT_EQ(machine.openHandles, 0);
}

// An exit code of 0 is reported as 1067 rather than as 0, and other codes are returned as they
// are. The log prints the code as a signed 32-bit number, so 0xC0000005 appears as -1073741819.
INSTANTIATE_TEST_SUITE_P(Cases, LauncherExitTest,
                         testing::Values(ExitCase{"ExitZero", 0, 1067, "1067"}, ExitCase{"ExitThree", 3, 3, "3"},
                                         ExitCase{"Crash", 0xC0000005, 0xC0000005, "-1073741819"}),
                         [](const testing::TestParamInfo<ExitCase>& param) { return param.param.name; });

// Sessions 1 and 3 fail to start, and session 2 still gets the desktop. Only one line is logged
// although two sessions failed.
TEST_F(LauncherTest, AFailingSessionDoesNotStopTheOthers) {
    SignDesktop();
    AddSession(1, SessionState::Active, "alice");
    AddSession(2, SessionState::Active, "bob");
    AddSession(3, SessionState::Active, "carol");
    machine.startErrors[1] = platform::kErrorPrivilegeNotHeld;
    machine.startErrors[3] = platform::kErrorAccessDenied;
    const DesktopLaunchResult result = Launcher().LaunchDesktopInUserSessions(Path16(path));
    EXPECT_EQ(result.error, platform::kErrorPrivilegeNotHeld) << "the first failure is kept";
    EXPECT_EQ(result.loggedOnSessions, 3u);
    EXPECT_EQ(result.runningSessions, 1u);
    EXPECT_EQ(result.launchedSessions, 1u);
    EXPECT_EQ(StartedSessions(), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(lines,
              std::vector<std::string>{"Failed to launch the desktop client in an active user session. Error: 1314"});
}

// The desktop is unsigned here. The signature check comes after the scan, so the scan's counters
// (2 logged on, 1 running) are returned with the trust error, and nothing is started.
TEST_F(LauncherTest, AFailedSignatureKeepsTheCountersOfTheScan) {
    AddSession(1, SessionState::Active, "alice");
    AddSession(2, SessionState::Active, "bob");
    AddDesktopProcess(2, path);
    const DesktopLaunchResult result = Launcher().LaunchDesktopInUserSessions(Path16(path));
    EXPECT_EQ(result.error, kNotTrusted);
    EXPECT_EQ(result.loggedOnSessions, 2u);
    EXPECT_EQ(result.runningSessions, 1u);
    EXPECT_EQ(result.launchedSessions, 0u);
    EXPECT_TRUE(machine.starts.empty());
    ASSERT_EQ(lines.size(), 2u);
    // The first line's reason comes from the trust check, so only its prefix is fixed here. The
    // fixed signer line follows it.
    EXPECT_TRUE(lines[0].starts_with("FileTrust: ")) << lines[0];
    EXPECT_EQ(lines[1], kSignerFailed);
}

// Being an elevated administrator is not enough to launch. The LocalSystem check answers before
// the path check, since this relative path would otherwise give 87, and before enumeration.
TEST_F(LauncherTest, LaunchNeedsLocalSystem) {
    machine.localSystem = false;
    machine.elevatedAdministrator = true;
    AddSession(1, SessionState::Active, "alice");
    const DesktopLaunchResult result = Launcher().LaunchDesktopInUserSessions(u"relative\\QVSkyDesktop.exe");
    EXPECT_EQ(result.error, platform::kErrorAccessDenied);
    EXPECT_EQ(lines, std::vector<std::string>{"Desktop session launch requires LocalSystem."});
    EXPECT_EQ(machine.enumerateCalls, 0);
}

// An enumeration failure is returned as the error, with no session counted.
TEST_F(LauncherTest, AFailedEnumerationIsTheError) {
    machine.enumerateError = platform::kRpcServerUnavailable;
    const DesktopLaunchResult result = Launcher().LaunchDesktopInUserSessions(Path16(path));
    EXPECT_EQ(result.error, platform::kRpcServerUnavailable);
    EXPECT_EQ(result.loggedOnSessions, 0u);
}

// With no desktop process the stop returns 0 without advancing the virtual clock, and the debug
// privilege is still enabled once.
TEST_F(LauncherTest, StopWithNothingRunningAnswersAtOnce) {
    SignDesktop();
    EXPECT_EQ(Launcher().StopDesktopInUserSessions(Path16(path)), 0u);
    EXPECT_EQ(clock.Monotonic().count(), 0);
    EXPECT_EQ(machine.debugPrivilegeEnables, 1);
    EXPECT_TRUE(lines.empty());
}

// Ends desktop processes whose image matches this path after case folding, in sessions other than
// 0. The session-0 instance, the one from the other folder and Other.exe stay, leaving 3 running.
TEST_F(LauncherTest, StopEndsThisDesktopOutsideSessionZeroOnly) {
    SignDesktop();
    const uint32_t user = AddDesktopProcess(1, platform::FoldFileNameCase(path));
    const uint32_t other = AddDesktopProcess(2, path);
    AddDesktopProcess(0, path);
    AddDesktopProcess(3, folder.Utf8("other/" + Desktop()));
    machine.AddProcess({"Other.exe", 4, path, true, 0});
    EXPECT_EQ(Launcher().StopDesktopInUserSessions(Path16(path)), 0u);
    EXPECT_EQ(machine.terminated, (std::vector<uint32_t>{user, other}));
    EXPECT_EQ(machine.RunningCount(), 3u);
    EXPECT_EQ(machine.openHandles, 0);
}

// Three restarts mean four terminations: the first instance and each one that comes back.
TEST_F(LauncherTest, StopEndsARestartingInstanceUntilNoneIsLeft) {
    SignDesktop();
    AddDesktopProcess(1, path, 3);
    EXPECT_EQ(Launcher().StopDesktopInUserSessions(Path16(path)), 0u);
    EXPECT_EQ(machine.terminated.size(), 4u);
    EXPECT_EQ(machine.RunningCount(), 0u);
}

// An instance that always comes back makes stop give up once 15 s of virtual time have passed, and
// the check allows under 200 ms past that limit. It returns kErrorTimeout and logs one line.
TEST_F(LauncherTest, StopGivesUpAfterFifteenSecondsOfRestarts) {
    SignDesktop();
    AddDesktopProcess(1, path, -1);
    EXPECT_EQ(Launcher().StopDesktopInUserSessions(Path16(path)), platform::kErrorTimeout);
    EXPECT_GE(clock.Monotonic().count(), 15000);
    EXPECT_LT(clock.Monotonic().count(), 15200);
    EXPECT_EQ(lines,
              std::vector<std::string>{"Failed to stop the desktop client in a logged-on user session. Error: 1460"});
}

// Without LocalSystem or elevation the stop refuses before ending anything. The same setup then
// succeeds once elevated administrator is set.
TEST_F(LauncherTest, StopNeedsAnElevatedAdministratorOrLocalSystem) {
    SignDesktop();
    machine.localSystem = false;
    AddDesktopProcess(1, path);
    EXPECT_EQ(Launcher().StopDesktopInUserSessions(Path16(path)), platform::kErrorAccessDenied);
    EXPECT_EQ(lines, std::vector<std::string>{"Desktop stop requires an elevated administrator or LocalSystem."});
    EXPECT_TRUE(machine.terminated.empty());

    lines.clear();
    machine.elevatedAdministrator = true;
    EXPECT_EQ(Launcher().StopDesktopInUserSessions(Path16(path)), 0u);
    EXPECT_EQ(machine.terminated.size(), 1u);
}

struct RefusedDesktopCase {
    std::string name;
    std::optional<platform::CodeSignatureCheck> signature;  // nothing: unsigned
    std::string reason;                                     // the signer check's, told without a digest
};

class StopRefusalTest : public LauncherTest, public testing::WithParamInterface<RefusedDesktopCase> {};

// With no built-in digest the signer's reason is the one told, not the empty digest's.
TEST_P(StopRefusalTest, WithoutABuiltInDigestTellsTheSignersReason) {
    // In either case nothing is ended and two lines are logged: the signer check's reason and the
    // fixed signer line.
    const RefusedDesktopCase& c = GetParam();
    if (c.signature) trust.files[path] = *c.signature;
    AddDesktopProcess(1, path);
    EXPECT_EQ(Launcher().StopDesktopInUserSessions(Path16(path)), kNotTrusted);
    EXPECT_EQ(lines, (std::vector<std::string>{"FileTrust: " + c.reason, kSignerFailed}));
    EXPECT_TRUE(machine.terminated.empty());
}

// Same as the expected signature but for the serial number, so the signer no longer matches.
platform::CodeSignatureCheck SignedByAnother() {
    platform::CodeSignatureCheck check = ExpectedSignature();
    check.serialNumber = "000000-0000";
    return check;
}

INSTANTIATE_TEST_SUITE_P(Cases, StopRefusalTest,
                         testing::Values(RefusedDesktopCase{"Unsigned", std::nullopt,
                                                            "code signature verification failed: " +
                                                                std::to_string(platform::kTrustNoSignature)},
                                         RefusedDesktopCase{
                                             "AnotherSigner", SignedByAnother(),
                                             "code signature signer does not match the expected signer"}),
                         [](const testing::TestParamInfo<RefusedDesktopCase>& param) { return param.param.name; });

// Trust has no entry for the file, but the file's SHA-256, as lower-case hex of the bytes the
// fixture wrote, equals the configured digest. So stop accepts the file and ends the one instance.
TEST_F(LauncherTest, StopAcceptsAnUnsignedDesktopOfTheBuiltInDigest) {
    AddDesktopProcess(1, path);
    const std::string digest = platform::ToLowerHex(*platform::Sha256Of("desktop"));
    DesktopLauncherSettings settings;
    settings.expectedSha256 = digest;
    EXPECT_EQ(Launcher(settings).StopDesktopInUserSessions(Path16(path)), 0u);
    EXPECT_EQ(machine.terminated.size(), 1u);
}

}  // namespace
}  // namespace qvsky::service
