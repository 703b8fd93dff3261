// Under Wine, which enforces sharing modes: while a program file is held, no one can write it,
// delete it or rename it, yet it can be read and a process can be created from it.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process/process.h"
#include "platform/program_file/program_file.h"
#include "platform/testing/test_support.h"
#include "platform/text/wide_win32.h"
#include "platform/user_sessions/user_sessions.h"
#include "platform/win_error.h"

namespace qvsky::platform {
namespace {

// One operation tried on the held program file, and the error it must give while the file is held;
// once the file is closed, each case must give 0.
struct HeldCase {
    std::string name;
    // The error of an attempt on the file at `path` (0: it succeeded), `other` being a second file.
    uint32_t (*attempt)(const std::wstring& path, const std::wstring& other);
    uint32_t wantWhileHeld;
};

// Opens and closes at once with every sharing flag, so a refusal can only come from the other
// handle's sharing mode.
uint32_t OpenFor(const std::wstring& path, DWORD access) {
    const HANDLE file = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(file);
    return 0;
}

// Turns a Win32 BOOL result into 0 or the thread's last error.
uint32_t ResultOf(BOOL succeeded) { return succeeded ? 0 : GetLastError(); }

// ProgramFile shares reading only, so a second reader gets in, while writing, deleting and both
// kinds of rename are refused.
const std::vector<HeldCase> kHeldCases = {
    {"Read", [](const std::wstring& path, const std::wstring&) { return OpenFor(path, GENERIC_READ); }, 0},
    {"Write", [](const std::wstring& path, const std::wstring&) { return OpenFor(path, GENERIC_WRITE); },
     kErrorSharingViolation},
    {"Delete", [](const std::wstring& path, const std::wstring&) { return ResultOf(DeleteFileW(path.c_str())); },
     kErrorSharingViolation},
    {"RenameAway",
     [](const std::wstring& path, const std::wstring& other) {
         // The target is removed first, its result ignored, so that a refusal can only come from
         // the held source and not from an existing target.
         DeleteFileW(other.c_str());
         return ResultOf(MoveFileExW(path.c_str(), other.c_str(), 0));
     },
     kErrorSharingViolation},
    {"ReplaceByAnother",
     [](const std::wstring& path, const std::wstring& other) {
         // Here the held file is the target to be replaced, which must be refused with access
         // denied rather than a sharing violation.
         return ResultOf(MoveFileExW(other.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
     },
     kErrorAccessDenied},
};

class HeldProgramFileTest : public testing::TestWithParam<HeldCase> {};

TEST_P(HeldProgramFileTest, RefusedWhileHeldAllowedOnceClosed) {
    test::TempFolder folder;
    const std::string path = folder.Utf8("program.exe");
    const std::string other = folder.Utf8("other.exe");
    ASSERT_TRUE(
        CopyFileW(ToWide(test::ProgramBesideThisOne(QVSKY_TEST_CHILD_NAME)).c_str(), ToWide(path).c_str(), FALSE));
    // The second copy is the rename target or the replacement source.
    ASSERT_TRUE(CopyFileW(ToWide(path).c_str(), ToWide(other).c_str(), FALSE));
    ProgramFile program;
    ASSERT_EQ(program.Open(path), 0u);
    EXPECT_EQ(GetParam().attempt(ToWide(path), ToWide(other)), GetParam().wantWhileHeld);
    // The held handle still gives a digest after the refused attempt.
    EXPECT_TRUE(program.Sha256().has_value());
    program.Close();
    // The second copy is restored before the second attempt, since RenameAway's first try deleted
    // it.
    ASSERT_TRUE(CopyFileW(ToWide(path).c_str(), ToWide(other).c_str(), FALSE));
    // Once closed, the same attempt must succeed.
    EXPECT_EQ(GetParam().attempt(ToWide(path), ToWide(other)), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, HeldProgramFileTest, testing::ValuesIn(kHeldCases),
                         [](const testing::TestParamInfo<HeldCase>& param) { return param.param.name; });

// Under Wine any caller gets a session's user token, so the start itself runs here.
TEST(HeldProgramFileStartTest, AProcessIsCreatedFromTheHeldFile) {
    test::TempFolder folder;
    const std::string path = folder.Utf8("program.exe");
    ASSERT_TRUE(
        CopyFileW(ToWide(test::ProgramBesideThisOne(QVSKY_TEST_CHILD_NAME)).c_str(), ToWide(path).c_str(), FALSE));
    ProgramFile program;
    ASSERT_EQ(program.Open(path), 0u);
    // The child is started in the session of the current process.
    const std::optional<uint32_t> session = ProcessSessionId(CurrentProcessId());
    ASSERT_TRUE(session);
    NativeHandle started = nullptr;
    // The child is started from the held ProgramFile with the arguments "exit" and "7", and the
    // wait below expects exit code 7.
    ASSERT_EQ(SystemUserSessions().StartInSession(*session, program, {"exit", "7"}, folder.Utf8(), started), 0u);
    const test::OwnedHandle process(started);
    // Starting a process from the file does not release the hold: writing is still a sharing
    // violation.
    EXPECT_EQ(OpenFor(ToWide(path), GENERIC_WRITE), kErrorSharingViolation) << "still held";
    EXPECT_EQ(WaitForProcessExit(process.get(), 30'000), 7u);

    // A ProgramFile never opened must be refused with kErrorInvalidHandle, and `started`, still
    // holding the earlier process's handle, must be set back to nullptr.
    ProgramFile closed;
    EXPECT_EQ(SystemUserSessions().StartInSession(*session, closed, {}, folder.Utf8(), started), kErrorInvalidHandle);
    EXPECT_EQ(started, nullptr);
}

}  // namespace
}  // namespace qvsky::platform
