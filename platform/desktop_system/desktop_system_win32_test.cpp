// Windows only: the elevated start goes through the shell's "runas" verb and hands back the new
// process, whose arguments arrive as one command line; a pipe client learns its server's process.
// (Wine runs "runas" without asking anybody, which is what lets this test run unattended.)
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/desktop_system/desktop_system.h"
#include "platform/file/file.h"
#include "platform/testing/test_support.h"
#include "platform/text/wide_win32.h"

namespace qvsky::platform {
namespace {

TEST(DesktopSystemWin32Test, TheElevatedStartRunsTheProgramWithItsParameters) {
    const test::TempFolder folder;
    const std::string file = folder.Utf8("arguments");
    uint32_t error = 1;
    const test::OwnedHandle started(
        SystemDesktop().StartElevated(test::ProgramBesideThisOne(QVSKY_TEST_CHILD_NAME),
                                      "write-args \"" + file + "\" --elevated-restart-parent=42", error));
    ASSERT_EQ(error, 0u);
    ASSERT_TRUE(started) << "the process handle was asked for";
    EXPECT_EQ(WaitForProcessExit(started.get(), 60'000), 0u);
    EXPECT_EQ(ReadWholeFile(file), std::string("--elevated-restart-parent=42") + '\0');
}

TEST(DesktopSystemWin32Test, AMissingProgramDoesNotStart) {
    uint32_t error = 0;
    EXPECT_EQ(SystemDesktop().StartElevated(test::ProgramBesideThisOne("missing-program.exe"), "", error), nullptr);
    EXPECT_NE(error, 0u);
}

TEST(DesktopSystemWin32Test, APipeClientsPeerIsItsServersProcess) {
    const std::wstring name = ToWide("\\\\.\\pipe\\" + test::UniqueName("QVSkyDesktopSystemTest"));
    const HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    const HANDLE client =
        CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(client, INVALID_HANDLE_VALUE);
    EXPECT_EQ(SystemDesktop().LocalSocketPeerProcessId(reinterpret_cast<intptr_t>(client)), GetCurrentProcessId());
    CloseHandle(client);
    CloseHandle(server);
}

}  // namespace
}  // namespace qvsky::platform
