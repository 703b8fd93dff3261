// The owner's identity and tree: the tree's rules on listings made up for the case, and the ending
// of owners and desktop programs on real processes (copies of the platform's test child).
#include "service/update/owner_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "platform/file_names/file_names.h"
#include "platform/program_names/program_names.h"
#include "platform/testing/test_support.h"

namespace qvsky::service {
namespace {

namespace test = platform::test;

// The wait allowed for a copy's exit, both in its destructor and in Ended.
constexpr uint32_t kPatienceMs = 60'000;

// A listing entry made up for a case; nullopt for `created` stands for a creation time that could
// not be read.
platform::ProcessEntry Entry(uint32_t id, uint32_t parent, std::optional<uint64_t> created) {
    platform::ProcessEntry entry;
    entry.id = id;
    entry.parentId = parent;
    entry.creationTime = created;
    return entry;
}

struct SubtreeCase {
    const char* name;
    std::vector<platform::ProcessEntry> processes;
    uint32_t root;
    std::vector<uint32_t> expected;
};

class ProcessSubtreeTest : public testing::TestWithParam<SubtreeCase> {};

// Each case builds the tree from its own listing, so no real process takes part.
TEST_P(ProcessSubtreeTest, ListsChildrenFirstEachOnce) {
    const SubtreeCase& c = GetParam();
    EXPECT_EQ(CollectProcessSubtree(BuildProcessTree(c.processes), c.root), c.expected);
}

// For example, in GrandchildrenBeforeChildrenBeforeRoot, 10 has children 11 (at 110) and 13 (at
// 130), and 11 has 12. The walk finishes 12 before 11, then 13, then 10. In
// AParentCreatedAfterItsChildIsNoParent, 10 is created at 200, so 11 (at 100) is no child but 12
// (at 300) is. In ALoopOfReusedIdsEnds, 10 and 11 name each other at one tick, yet each comes out
// once. UnknownRootIsItselfOnly shows that a root missing from the listing still yields itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessSubtreeTest,
    testing::Values(
        SubtreeCase{"RootAlone", {Entry(10, 1, 100)}, 10, {10}},
        SubtreeCase{"UnknownRootIsItselfOnly", {Entry(10, 1, 100)}, 99, {99}},
        SubtreeCase{"GrandchildrenBeforeChildrenBeforeRoot",
                    {Entry(10, 1, 100), Entry(11, 10, 110), Entry(12, 11, 120), Entry(13, 10, 130)},
                    10,
                    {12, 11, 13, 10}},
        SubtreeCase{"OthersAreLeftOut", {Entry(10, 1, 100), Entry(20, 1, 100), Entry(21, 20, 110)}, 10, {10}},
        SubtreeCase{"SameTickCountsAsChild", {Entry(10, 1, 100), Entry(11, 10, 100)}, 10, {11, 10}},
        SubtreeCase{"AParentCreatedAfterItsChildIsNoParent",
                    {Entry(10, 1, 200), Entry(11, 10, 100), Entry(12, 10, 300)},
                    10,
                    {12, 10}},
        SubtreeCase{"UnknownTimesLinkNothing",
                    {Entry(10, 1, 100), Entry(11, 10, std::nullopt), Entry(20, 1, std::nullopt), Entry(21, 20, 300)},
                    10,
                    {10}},
        SubtreeCase{"ALoopOfReusedIdsEnds", {Entry(10, 11, 100), Entry(11, 10, 100)}, 10, {11, 10}},
        SubtreeCase{"OwnParentIsNoChild", {Entry(0, 0, 0), Entry(4, 0, 10)}, 0, {4, 0}}),
    [](const testing::TestParamInfo<SubtreeCase>& param) { return std::string(param.param.name); });

struct OwnerTreeCase {
    const char* name;
    std::vector<platform::ProcessEntry> processes;
    uint32_t owner;
    uint32_t caller;
    std::vector<uint32_t> expected;
};

// Lets gtest print just a failing case's name rather than the contents of its listing.
void PrintTo(const OwnerTreeCase& param, std::ostream* out) { *out << param.name; }

class OwnerTreeToEndTest : public testing::TestWithParam<OwnerTreeCase> {};

// The machine: the first process (1) started a service manager (2), which started the caller (50,
// the recovery) and a setup program (10) with a child (11); the caller started a helper (51).
const std::vector<platform::ProcessEntry> kMachine = {Entry(1, 0, 10),    Entry(2, 1, 20),   Entry(10, 2, 100),
                                                      Entry(11, 10, 110), Entry(50, 2, 500), Entry(51, 50, 510)};

// Uses the real OwnerTreeToEnd rules on listings, with no process ended.
TEST_P(OwnerTreeToEndTest, NeverTheCallerItsAncestorsOrTheFirstProcess) {
    const OwnerTreeCase& c = GetParam();
    EXPECT_EQ(OwnerTreeToEnd(c.processes, c.owner, c.caller), c.expected);
}

// TheCallerAsOwner: the subtree of 50 is {51, 50}, and dropping the caller leaves {51}.
// TheCallersGrandparent: 51's parent links run 51 to 50 to 2, so owner 2 is an ancestor and
// nothing ends. In AReusedParentIdIsNoAncestor, id 10 was created at 600, after the caller at 500.
// It is therefore no ancestor, and owner 10 ends with its child 11.
INSTANTIATE_TEST_SUITE_P(
    Cases, OwnerTreeToEndTest,
    testing::Values(
        OwnerTreeCase{"TheOwnerAndItsChildren", kMachine, 10, 50, {11, 10}},
        OwnerTreeCase{"TheCallerAsOwnerEndsItsChildrenOnly", kMachine, 50, 50, {51}},
        OwnerTreeCase{"TheFirstProcess", kMachine, 1, 50, {}}, OwnerTreeCase{"TheCallersParent", kMachine, 2, 50, {}},
        OwnerTreeCase{"TheCallersGrandparent", kMachine, 2, 51, {}},
        // The caller's parent id now names a process created after the caller: its real parent has
        // gone, and the process under that id is no ancestor.
        OwnerTreeCase{"AReusedParentIdIsNoAncestor",
                      {Entry(1, 0, 10), Entry(50, 10, 500), Entry(10, 1, 600), Entry(11, 10, 610)},
                      10,
                      50,
                      {11, 10}},
        // An ancestor whose time cannot be read still counts as one.
        OwnerTreeCase{
            "AnAncestorOfUnknownAge", {Entry(1, 0, 10), Entry(2, 1, std::nullopt), Entry(50, 2, 500)}, 2, 50, {}}),
    [](const testing::TestParamInfo<OwnerTreeCase>& param) { return std::string(param.param.name); });

// A program name of the platform: with ".exe" on Windows.
std::string ProgramName(const std::string& base) { return platform::PathSeparator() == '\\' ? base + ".exe" : base; }

// A running copy of the test child under a name and folder of the test's choosing.
class ChildCopy {
public:
    // Copies the platform's test child into the folder under the given name and starts it
    // sleeping. When the creation time cannot be read, the id stays 0, which each test asserts
    // against before going on.
    ChildCopy(const std::string& folder, const std::string& fileName)
        : path_(folder + platform::PathSeparator() + fileName) {
        std::filesystem::create_directories(test::PathFromUtf8(folder));
        std::filesystem::copy_file(test::PathFromUtf8(test::ProgramBesideThisOne(QVSKY_TEST_CHILD_PATH)),
                                   test::PathFromUtf8(path_));
        handle_.reset(platform::StartProcess(path_, {"sleep", "60000"}));
        id_ = platform::ProcessIdOf(handle_.get());
        if (!GetProcessCreationTime(id_, created_)) id_ = 0;
    }
    // Ends a copy still running, then waits for its exit, so no copy outlives its test.
    ~ChildCopy() {
        if (Running()) platform::TerminateProcessHandle(handle_.get(), 1);
        platform::WaitForProcessExit(handle_.get(), kPatienceMs);
    }

    uint32_t Id() const { return id_; }
    uint64_t Created() const { return created_; }
    const std::string& Path() const { return path_; }
    // A zero-length wait that yields no exit value means the process still runs.
    bool Running() const { return handle_ && !platform::WaitForProcessExit(handle_.get(), 0); }
    // Waits up to kPatienceMs for an exit value, so a termination that is still under way counts
    // once it lands.
    bool Ended() const { return handle_ && platform::WaitForProcessExit(handle_.get(), kPatienceMs).has_value(); }

private:
    std::string path_;
    test::OwnedHandle handle_;
    uint32_t id_ = 0;
    uint64_t created_ = 0;
};

// The same id with any other creation time is another process. A time of 0 names none at all, so
// both must fail.
TEST(OwnerProcessTest, IdentityNeedsTheSameIdAndCreationTime) {
    const test::TempFolder folder;
    const ChildCopy owner(folder.Utf8("a"), ProgramName("owner"));
    ASSERT_NE(owner.Id(), 0u);
    uint64_t created = 0;
    ASSERT_TRUE(GetProcessCreationTime(owner.Id(), created));
    EXPECT_EQ(created, owner.Created());
    EXPECT_TRUE(IsOwnerProcessAlive(owner.Id(), created));
    // One unit (100 ns) off is already a different process.
    EXPECT_FALSE(IsOwnerProcessAlive(owner.Id(), created + 1)) << "a reused id";
    EXPECT_FALSE(IsOwnerProcessAlive(owner.Id(), 0));
}

// The recorded time is 10,000,000 units, one second, before the running copy's, so it names an
// owner that has gone. TerminateOwnerProcessTree must report success without touching the id's
// current process.
TEST(OwnerProcessTest, AReusedOwnerIdIsNotEnded) {
    const test::TempFolder folder;
    const ChildCopy other(folder.Utf8("a"), ProgramName("owner"));
    ASSERT_NE(other.Id(), 0u);
    // The recorded owner was created earlier under the same id: it is gone, the id's process stays.
    EXPECT_TRUE(TerminateOwnerProcessTree(other.Id(), other.Created() - 10'000'000));
    EXPECT_TRUE(other.Running());
}

// A live owner is ended, and after that the identity check must fail too.
TEST(OwnerProcessTest, TheOwnerIsEnded) {
    const test::TempFolder folder;
    const ChildCopy owner(folder.Utf8("a"), ProgramName("owner"));
    ASSERT_NE(owner.Id(), 0u);
    EXPECT_TRUE(TerminateOwnerProcessTree(owner.Id(), owner.Created()));
    EXPECT_TRUE(owner.Ended());
    EXPECT_FALSE(IsOwnerProcessAlive(owner.Id(), owner.Created()));
}

// The test process is both owner and caller. OwnerTreeToEnd never lists the caller, so the owner
// survives and the result must be false.
TEST(OwnerProcessTest, TheCallerIsNeverEnded) {
    uint64_t created = 0;
    ASSERT_TRUE(GetProcessCreationTime(platform::CurrentProcessId(), created));
    // Left running, so the owner is still alive: no success.
    EXPECT_FALSE(TerminateOwnerProcessTree(platform::CurrentProcessId(), created));
}

// Three copies: the desktop program's file name in the install folder, the same name in another
// folder, and another name in the install folder. Only the first matches both path and name.
TEST(DesktopProgramsTest, OnlyTheInstalledProgramIsEnded) {
    const test::TempFolder folder;
    const ChildCopy installed(folder.Utf8("install"), platform::kDesktopProgramFileName);
    const ChildCopy elsewhere(folder.Utf8("elsewhere"), platform::kDesktopProgramFileName);
    const ChildCopy otherName(folder.Utf8("install"), ProgramName("QVSkyOther"));
    ASSERT_TRUE(installed.Running() && elsewhere.Running() && otherName.Running());
    EXPECT_TRUE(TerminateDesktopPrograms(installed.Path()));
    EXPECT_TRUE(installed.Ended());
    EXPECT_TRUE(elsewhere.Running()) << "a desktop program from another folder survives";
    EXPECT_TRUE(otherName.Running());
}

// The install folder holds no desktop program, so the call must succeed without ending the copy
// that shares its file name.
TEST(DesktopProgramsTest, AMissingProgramMeansNothingToEnd) {
    const test::TempFolder folder;
    const ChildCopy elsewhere(folder.Utf8("elsewhere"), platform::kDesktopProgramFileName);
    EXPECT_TRUE(TerminateDesktopPrograms(folder.Utf8("install") + platform::PathSeparator() +
                                         platform::kDesktopProgramFileName));
    EXPECT_TRUE(elsewhere.Running());
}

}  // namespace
}  // namespace qvsky::service
