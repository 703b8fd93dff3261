// Linux: where a held program may be started from. Each folder from the file's own up to "/" must be
// root's alone, except a shared folder with the sticky bit (such as /tmp) above an entry that is; and
// its final path must fit the name of its sealed copy.
#include "platform/program_file/program_file_linux.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "platform/testing/test_support.h"
#include "platform/win_error.h"

namespace qvsky::platform {
namespace {

constexpr uid_t kNobody = 65534;

// One entry on the path below the test's own root-only folder; the last one is the program file.
struct Entry {
    mode_t mode;
    uid_t owner = 0;
};

struct LocationCase {
    std::string name;
    std::vector<Entry> path;
    uint32_t want;
};

void PrintTo(const LocationCase& c, std::ostream* out) { *out << c.name; }

class RootOnlyLocationTest : public testing::TestWithParam<LocationCase> {};

TEST_P(RootOnlyLocationTest, Answer) {
    if (geteuid() != 0) GTEST_SKIP() << "only root may give folders to root and to others";
    const test::TempFolder base(test::FolderOfThisProgram());
    std::string path = base.Utf8();
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    const std::vector<Entry>& entries = GetParam().path;
    for (size_t i = 0; i < entries.size(); ++i) {
        path += "/e" + std::to_string(i);
        if (i + 1 < entries.size()) {
            std::filesystem::create_directory(test::PathFromUtf8(path));
        } else {
            std::ofstream(test::PathFromUtf8(path)) << "program";
        }
        ASSERT_EQ(chmod(path.c_str(), entries[i].mode), 0) << path;
        ASSERT_EQ(chown(path.c_str(), entries[i].owner, 0), 0) << path;
    }
    ProgramFile program;
    ASSERT_EQ(program.Open(path), 0u);
    EXPECT_EQ(RequireRootOnlyLocation(program), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RootOnlyLocationTest,
    testing::Values(
        LocationCase{"RootsAlone", {{0755}, {0755}}, 0},
        LocationCase{"StickySharedFolderAboveRootsFolder", {{01777}, {0755}, {0755}}, 0},
        LocationCase{"StickySharedFolderAboveRootsFile", {{01777}, {0755}}, 0},
        LocationCase{"SharedFolderWithoutTheStickyBit", {{0777}, {0755}, {0755}}, kErrorAccessDenied},
        LocationCase{"StickySharedFolderOfAnotherUser", {{01777, kNobody}, {0755}, {0755}}, kErrorAccessDenied},
        LocationCase{"StickyAboveAFolderOfAnotherUser", {{01777}, {0755, kNobody}, {0755}}, kErrorAccessDenied},
        LocationCase{"StickyAboveAFolderTheGroupMayWrite", {{01777}, {0775}, {0755}}, kErrorAccessDenied},
        LocationCase{"StickyAboveAnotherStickyFolder", {{01777}, {01777}, {0755}, {0755}}, kErrorAccessDenied},
        LocationCase{"StickyAboveAFileOthersMayWrite", {{01777}, {0757}}, kErrorAccessDenied},
        LocationCase{"FolderTheGroupMayWrite", {{0775}, {0755}}, kErrorAccessDenied}),
    [](const testing::TestParamInfo<LocationCase>& param) { return param.param.name; });

// The sealed copy takes the file's final path as its name, which is all a process started from it
// knows of where it lies; a path that does not fit that name is refused, not cut to a bare name.
struct PathLengthCase {
    std::string name;
    size_t length;  // of the file's final path
    uint32_t want;
};

void PrintTo(const PathLengthCase& c, std::ostream* out) { *out << c.name; }

class ProgramFilePathLengthTest : public testing::TestWithParam<PathLengthCase> {};

TEST_P(ProgramFilePathLengthTest, Open) {
    const test::TempFolder folder;
    std::string path = std::filesystem::canonical(test::PathFromUtf8(folder.Utf8())).string();
    const size_t length = GetParam().length;
    ASSERT_LT(path.size() + 2, length) << "the temporary folder's path is too long for this case";
    path += "/" + std::string(length - path.size() - 1, 'p');
    std::ofstream(test::PathFromUtf8(path)) << "program";
    ASSERT_EQ(path.size(), length);
    ProgramFile program;
    EXPECT_EQ(program.Open(path), GetParam().want);
    EXPECT_EQ(program.IsOpen(), GetParam().want == 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgramFilePathLengthTest,
                         testing::Values(PathLengthCase{"TheLongestCopyName", 249, 0},
                                         PathLengthCase{"OneByteLonger", 250, kErrorFilenameExcedRange}),
                         [](const testing::TestParamInfo<PathLengthCase>& param) { return param.param.name; });

TEST(RootOnlyLocationTest, AFileThatIsNotOpenHasNoLocation) {
    const ProgramFile program;
    EXPECT_EQ(RequireRootOnlyLocation(program), kErrorInvalidHandle);
}

}  // namespace
}  // namespace qvsky::platform
