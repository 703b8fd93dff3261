// The two desktop modes of the service program as its command line runs them, in this process
// (their messages) and as the program itself (its exit code), on the machine's own facilities.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/file_names/file_names.h"
#include "platform/process/process.h"
#include "platform/program_names/program_names.h"
#include "platform/testing/test_support.h"
#include "platform/text/text.h"
#include "platform/user_sessions/user_sessions.h"
#include "service/core/command_line.h"
#include "service/core/desktop_session_launcher.h"
#include "service/core/program_modes.h"

namespace qvsky::service {
namespace {

using platform::test::PathFromUtf8;
using platform::test::ProgramBesideThisOne;

// Linux keeps the low 8 bits of an exit code (1 when those are 0), Windows all 32.
uint32_t AsExitStatus(uint32_t error) {
    // On Windows, where the separator is a backslash, the full 32-bit code is the exit status.
    if (platform::PathSeparator() == '\\') return error;
    // Example: 5 stays 5, and 0x800B0004 keeps its low byte 0x04, giving 4. For 0x100 the low byte
    // is 0, so it becomes 1 and cannot read as success.
    return (error & 0xFF) == 0 && error != 0 ? 1 : error & 0xFF;
}

// This test program's own extension. The program beside it is named the same way, with no suffix
// when this one has none.
std::string ProgramSuffix() {
    return platform::test::Utf8FromPath(PathFromUtf8(platform::ProgramFilePath()).extension());
}

struct ModeRun {
    uint32_t exitCode = 0;
    std::vector<std::string> lines;
};

// `mode` and its argument through the dispatcher, in this process and as the program.
class DesktopModesTest : public testing::Test {
protected:
    // Runs the mode through CommandLineDispatcher with the argument in double quotes. Each line
    // the modes write is collected, and the dispatcher's own line writer discards its lines.
    ModeRun RunHere(const std::string& mode, const std::string& argument) {
        ModeRun run;
        ServiceProgramModes modes([&run](std::string_view line) { run.lines.emplace_back(line); });
        const std::u16string commandLine = platform::Utf8ToUtf16(mode + " \"" + argument + "\"");
        run.exitCode = CommandLineDispatcher(commandLine.c_str(), modes, [](std::string_view) {});
        return run;
    }

    // Starts QVSkyAPI from beside this test, with the mode and the argument as separate arguments,
    // and waits up to 60 seconds. Returns nullopt when the program could not be started, and the
    // wait's result otherwise.
    std::optional<uint32_t> RunProgram(const std::string& mode, const std::string& argument) {
        const platform::test::OwnedHandle program(
            platform::StartProcess(ProgramBesideThisOne("QVSkyAPI" + ProgramSuffix()), {mode, argument}));
        if (!program) return std::nullopt;
        return platform::WaitForProcessExit(program.get(), 60'000);
    }

    // Checks one run both ways. In this process the exit code and the lines must match exactly.
    // The separate program gives only its exit status, so the expected code goes through
    // AsExitStatus first.
    void Expect(const std::string& mode, const std::string& argument, uint32_t exitCode,
                const std::vector<std::string>& lines) {
        SCOPED_TRACE(mode + " " + argument);
        const ModeRun here = RunHere(mode, argument);
        EXPECT_EQ(here.exitCode, exitCode);
        EXPECT_EQ(here.lines, lines);
        EXPECT_EQ(RunProgram(mode, argument), AsExitStatus(exitCode));
    }

    platform::test::TempFolder folder;
};

// The identity is checked before the path. As LocalSystem, the relative path fails the path check
// with 87. Under any other account, the launch is refused first with 5.
TEST_F(DesktopModesTest, ARelativePathIsRefusedAfterTheIdentityCheck) {
    const std::string relative = std::string("relative\\") + platform::kDesktopProgramFileName;
    if (platform::SystemUserSessions().IsLocalSystem()) {
        Expect("--launch-desktop-for-user-sessions", relative, 87, {"Invalid desktop executable path."});
    } else {
        Expect("--launch-desktop-for-user-sessions", relative, 5, {"Desktop session launch requires LocalSystem."});
    }
}

// The stop mode accepts an administrator. The launch mode is tried only as LocalSystem, because
// under any other account it would be refused before the file is looked for.
TEST_F(DesktopModesTest, AMissingDesktopIsError2) {
    const std::string missing = folder.Utf8(platform::kDesktopProgramFileName);
    if (!platform::SystemUserSessions().IsElevatedAdministrator()) GTEST_SKIP() << "needs an administrator";
    Expect("--stop-desktop-for-user-sessions", missing, 2, {"Desktop executable is missing."});
    if (platform::SystemUserSessions().IsLocalSystem()) {
        Expect("--launch-desktop-for-user-sessions", missing, 2, {"Desktop executable is missing."});
    }
}

TEST_F(DesktopModesTest, TheStopModeRefusesAnUnsignedDesktop) {
    if (!platform::SystemUserSessions().IsElevatedAdministrator()) GTEST_SKIP() << "needs an administrator";
    const std::string desktop = folder.Utf8(platform::kDesktopProgramFileName);
    // The copy has the desktop's name and exists in an absolute folder, so only its signature can
    // fail the check.
    std::filesystem::copy_file(
        PathFromUtf8(ProgramBesideThisOne("standin_desktop/" + std::string(platform::kDesktopProgramFileName))),
        PathFromUtf8(desktop));
    // No built-in digest is set: the signature's reason is the one told.
    Expect("--stop-desktop-for-user-sessions", desktop, kTrustSubjectNotTrusted,
           {"FileTrust: code signature verification failed: " + std::to_string(platform::kTrustNoSignature),
            "Desktop executable signer verification failed."});
}

}  // namespace
}  // namespace qvsky::service
