// Linux: a held program runs as it was when it was checked. A root writer can change a file's bytes
// under a descriptor held open for reading (nothing like Windows' sharing modes stops it), so what
// runs must come from a sealed copy; and the process started from that copy still names the file
// it was copied from, to others and to itself.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/file/file.h"
#include "platform/process/process.h"
#include "platform/suspended_process/suspended_process.h"
#include "platform/testing/eventually.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kPatienceMs = 60'000;

// A copy of the test child in a folder of root's alone, where a start from a held file may run it.
class ChildCopy {
public:
    ChildCopy() : path_(folder_.Utf8("child")) {
        fs::copy_file(test::PathFromUtf8(test::ProgramBesideThisOne(QVSKY_TEST_CHILD_NAME)), test::PathFromUtf8(path_));
    }
    const std::string& Path() const { return path_; }
    std::string Folder() const { return folder_.Utf8(); }

private:
    test::TempFolder folder_{test::FolderOfThisProgram()};
    std::string path_;
};

// Runs the held program with `arguments` in `folder` until it ends: its exit code.
std::optional<uint32_t> RunHeld(const ProgramFile& program, const std::vector<std::string>& arguments,
                                const std::string& folder) {
    SuspendedProcess started;
    if (StartSuspended(program, arguments, folder, started) != 0) return std::nullopt;
    const test::OwnedHandle process(started.process);
    const test::OwnedHandle thread(started.thread);
    uint32_t error = 0;
    if (!ResumeSuspended(started.thread, error)) return std::nullopt;
    return WaitForProcessExit(started.process, kPatienceMs);
}

struct ChangeCase {
    std::string name;
    std::string bytes;  // what the writer leaves in the file
};

void PrintTo(const ChangeCase& param, std::ostream* out) { *out << param.name; }

class SealedStartTest : public testing::TestWithParam<ChangeCase> {};

TEST_P(SealedStartTest, AWriteAfterTheCheckDoesNotChangeWhatRuns) {
    ChildCopy child;
    ProgramFile program;
    ASSERT_EQ(program.Open(child.Path()), 0u);
    const std::optional<Sha256Digest> checked = program.Sha256();
    ASSERT_TRUE(checked);
    // The same file, written in place: the held descriptor's file changes with it.
    const int writer = open(child.Path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, GetParam().bytes.data(), GetParam().bytes.size()),
              static_cast<ssize_t>(GetParam().bytes.size()));
    close(writer);
    EXPECT_TRUE(program.Sha256() == checked) << "the held program reads as it was checked";
    EXPECT_EQ(RunHeld(program, {"exit", "7"}, child.Folder()), 7u) << "the checked program runs";
}

INSTANTIATE_TEST_SUITE_P(Writes, SealedStartTest,
                         testing::Values(ChangeCase{"Emptied", ""},
                                         ChangeCase{"ReplacedByAScript", "#!/bin/sh\nexit 3\n"},
                                         ChangeCase{"ReplacedByAnotherProgram", ReadWholeFile("/bin/false")
                                                                                    .value_or("\x7f"
                                                                                              "ELF")}),
                         [](const testing::TestParamInfo<ChangeCase>& param) { return param.param.name; });

TEST(SealedStartTest, TheStartedProcessNamesTheFileItWasCopiedFrom) {
    ChildCopy child;
    ProgramFile program;
    ASSERT_EQ(program.Open(child.Path()), 0u);
    const std::string ownPath = child.Folder() + "/own-path";
    EXPECT_EQ(RunHeld(program, {"write-own-path", ownPath}, child.Folder()), 0u);
    EXPECT_EQ(ReadWholeFile(ownPath), fs::canonical(test::PathFromUtf8(child.Path())).string());

    SuspendedProcess started;
    ASSERT_EQ(StartSuspended(program, {"sleep", "60000"}, child.Folder(), started), 0u);
    const test::OwnedHandle process(started.process);
    const test::OwnedHandle thread(started.thread);
    uint32_t error = 0;
    ASSERT_TRUE(ResumeSuspended(started.thread, error)) << error;
    const uint32_t id = ProcessIdOf(started.process);
    // Seen from outside once it runs the program (before, it is this test program at its gate).
    const std::string expected = fs::canonical(test::PathFromUtf8(child.Path())).string();
    EXPECT_TRUE(test::Eventually([&] { return ProcessImagePath(id) == expected; }))
        << ProcessImagePath(id).value_or("(none)");
    std::vector<ProcessEntry> processes;
    ASSERT_EQ(ListProcesses(processes), 0u);
    for (const ProcessEntry& entry : processes) {
        if (entry.id == id) {
            EXPECT_EQ(entry.executableName, "child");
        }
    }
    TerminateProcessHandle(started.process, 1);
    WaitForProcessExit(started.process, kPatienceMs);
}

}  // namespace
}  // namespace qvsky::platform
