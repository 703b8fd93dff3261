/*
 * Tests the package-matching helpers against the installer harness. NormalizeImagePath is checked
 * on each form a service image path can take. FilesAreIdentical is checked on sizes, long
 * contents, a missing file and a directory. InstalledPackageMatches is checked by parameterized
 * cases. Each case stages the fixture package into the harness's fake driver store and builds a
 * snapshot that points at the stored driver, then applies one change before asking whether the
 * service still runs exactly that package.
 */
#include "driverinstaller/package_match.h"

#include <gtest/gtest.h>

#include <fstream>

#include "driverinstaller/paths.h"
#include "driverinstaller/testing/installer_harness.h"
#include "platform/file_names/file_names.h"
#include "platform/system_dirs/system_dirs.h"

namespace qvsky::driverinstaller {
namespace {

using test::InstallerHarness;
using test::Native;
using test::PathFromUtf8;
namespace fs = std::filesystem;

// A one-character string of the platform separator, so that expected paths are built in native
// form.
std::string Sep() { return std::string(1, platform::PathSeparator()); }

TEST(NormalizeImagePathTest, ResolvesTheFormsOfADriverImagePath) {
    InstallerHarness harness;
    const InstallerPlatform platform = harness.Platform();
    const std::string windows = harness.WindowsDirectory();
    const std::string absolute = harness.folder.Utf8("image.sys");
    std::string systemRoot;
    // The environment-reference case expects the real system's Windows directory, not the harness
    // folder, so that directory is fetched here.
    ASSERT_EQ(platform::WindowsDirectory(systemRoot), 0u);
    // The suffix begins with a separator, so prefixing it with "\SystemRoot" or with the harness
    // Windows directory gives exactly one separator at the join.
    const std::string store = Sep() + "System32" + Sep() + "DriverStore" + Sep() + "FileRepository" + Sep() +
                              "qvwarden.inf_amd64_x" + Sep() + "QVWarden64.sys";
    struct Case {
        std::string name;
        std::string image;
        std::string expected;
    } cases[] = {
        {"SystemRootIntoTheDriverStore", "\\SystemRoot" + store, windows + store},
        {"SystemRootInAnyCase", "\\SYSTEMROOT" + store, windows + store},
        {"Quoted", "\"" + absolute + "\"", absolute},
        {"NtPrefix", "\\??\\" + absolute, absolute},
        {"QuotedNtPrefix", "\"\\??\\" + absolute + "\"", absolute},
        {"EnvironmentReference", "%SystemRoot%" + Sep() + "QVWarden64.sys", JoinPath(systemRoot, "QVWarden64.sys")},
        {"DotSegmentsResolved", harness.folder.Utf8() + Sep() + "x" + Sep() + ".." + Sep() + "image.sys", absolute},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NormalizeImagePath(platform, c.image), c.expected);
    }
    // After the harness's Windows-directory lookup starts failing, a SystemRoot-based path cannot
    // be resolved and must come back empty. The platform made earlier sees this because its
    // callbacks read the field at call time.
    harness.windowsDirectoryError = 5;
    EXPECT_EQ(NormalizeImagePath(platform, "\\SystemRoot" + store), "");
}

// The 200,000-byte contents are large enough, per the case names, to span several compared blocks,
// so a difference in only the final byte must still be found.
TEST(FilesAreIdenticalTest, ComparesSizesAndEveryByte) {
    InstallerHarness harness;
    // The temporary ofstream is closed at the end of the statement, so the bytes are on disk
    // before FilesAreIdentical reads them. Each case rewrites the same two files.
    const auto write = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(PathFromUtf8(harness.folder.Utf8(name)), std::ios::binary) << bytes;
        return harness.folder.Utf8(name);
    };
    const std::string big(200'000, 'q');
    std::string bigChangedAtEnd = big;
    bigChangedAtEnd.back() = 'r';
    struct Case {
        const char* name;
        std::string a;
        std::string b;
        bool identical;
    } cases[] = {
        {"Equal", "abc", "abc", true},
        {"BothEmpty", "", "", true},
        {"SizesDiffer", "abc", "abcd", false},
        {"LastByteOfALaterBlockDiffers", big, bigChangedAtEnd, false},
        {"EqualOverSeveralBlocks", big, big, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FilesAreIdentical(write("a", c.a), write("b", c.b)), c.identical);
    }
    // A missing second file is never identical.
    EXPECT_FALSE(FilesAreIdentical(write("a", "x"), harness.folder.Utf8("missing")));
    // The same directory passed twice is still not identical, so equal paths alone do not count.
    EXPECT_FALSE(FilesAreIdentical(harness.folder.Utf8(), harness.folder.Utf8()));
}

// One installed service per case, compared with the fixture package.
struct MatchCase {
    const char* name;
    std::function<void(InstallerHarness&, std::string& inf, ServiceSnapshot&)> change;
    bool matches;
};

// The cases show the comparison rules. The display name is compared ignoring case. A "\SystemRoot"
// image is accepted. Dependency order counts. The INF, catalog and driver are compared byte for
// byte. The image must sit in a package folder of the store's repository under its own name. The
// dest12 and two_files fixtures never match, even when staged intact.
const MatchCase kMatchCases[] = {
    {"Identical", [](InstallerHarness&, std::string&, ServiceSnapshot&) {}, true},
    {"DisplayNameInOtherCase",
     [](InstallerHarness&, std::string&, ServiceSnapshot& s) { s.displayName = "qvwarden network FILTER"; }, true},
    {"ImageThroughSystemRoot",
     [](InstallerHarness& h, std::string&, ServiceSnapshot& s) {
         // Cutting off the harness Windows directory keeps the leading separator, so the result
         // reads "\SystemRoot\System32\DriverStore\...".
         s.binaryPathName = "\\SystemRoot" + s.binaryPathName.substr(h.WindowsDirectory().size());
     },
     true},
    {"DependenciesInAnotherOrder",
     [](InstallerHarness&, std::string&, ServiceSnapshot& s) {
         s.dependencies = {"TcpIp", "BFE"};
     },
     false},
    {"StartTypeDiffers", [](InstallerHarness&, std::string&, ServiceSnapshot& s) { s.startType = 2; }, false},
    {"ErrorControlDiffers", [](InstallerHarness&, std::string&, ServiceSnapshot& s) { s.errorControl = 0; }, false},
    {"StagedInfDiffersOnlyInLineEndings",
     [](InstallerHarness&, std::string& inf, ServiceSnapshot& s) {
         // The staged INF sits beside the stored driver under the INF's own file name. The loop
         // below turns every LF into CRLF, so only the line endings differ.
         const fs::path staged = PathFromUtf8(s.binaryPathName).parent_path() / PathFromUtf8(inf).filename();
         std::ifstream in(staged, std::ios::binary);
         std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
         in.close();
         std::string crlf;
         for (const char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         std::ofstream(staged, std::ios::binary) << crlf;
     },
     false},
    {"StoredCatalogDiffers",
     [](InstallerHarness&, std::string&, ServiceSnapshot& s) {
         std::ofstream(PathFromUtf8(s.binaryPathName).parent_path() / "qvwarden.cat", std::ios::binary) << "other";
     },
     false},
    {"StoredDriverDiffers",
     [](InstallerHarness&, std::string&, ServiceSnapshot& s) {
         std::ofstream(PathFromUtf8(s.binaryPathName), std::ios::binary) << "other";
     },
     false},
    {"ImageInSystem32Drivers",
     [](InstallerHarness& h, std::string&, ServiceSnapshot& s) {
         const fs::path drivers = PathFromUtf8(h.DriversDirectory());
         fs::create_directories(drivers);
         // The copy is byte-identical, so this case shows that a driver outside the driver store
         // does not match.
         fs::copy_file(PathFromUtf8(s.binaryPathName), drivers / "QVWarden64.sys");
         s.binaryPathName = Native(drivers / "QVWarden64.sys");
     },
     false},
    {"ImageDirectlyInTheRepository",
     [](InstallerHarness& h, std::string& inf, ServiceSnapshot& s) { s.binaryPathName = h.StoreCopy(inf, ""); }, false},
    {"ImageWithAnotherName",
     [](InstallerHarness&, std::string&, ServiceSnapshot& s) {
         const fs::path other = PathFromUtf8(s.binaryPathName).parent_path() / "Other.sys";
         fs::copy_file(PathFromUtf8(s.binaryPathName), other);
         s.binaryPathName = Native(other);
     },
     false},
    {"ImageUnresolvable",
     [](InstallerHarness& h, std::string&, ServiceSnapshot& s) {
         // The error affects only the platform callback. h.WindowsDirectory() still returns the
         // folder, so the cut below still works.
         h.windowsDirectoryError = 5;
         s.binaryPathName = "\\SystemRoot" + s.binaryPathName.substr(h.WindowsDirectory().size());
     },
     false},
    {"DestinationDirsNot13",
     [](InstallerHarness& h, std::string& inf, ServiceSnapshot& s) {
         // A separate package folder keeps this fixture from overwriting the default package.
         inf = h.MakePackage("dest12.inf", "package12");
         s.binaryPathName = h.StoreCopy(inf, "dest12.inf_amd64_test");
     },
     false},
    {"TwoDriverFiles",
     [](InstallerHarness& h, std::string& inf, ServiceSnapshot& s) {
         inf = h.MakePackage("two_files.inf", "package2");
         s.binaryPathName = h.StoreCopy(inf, "two_files.inf_amd64_test");
     },
     false},
};

class InstalledPackageMatchesTest : public testing::TestWithParam<MatchCase> {};

TEST_P(InstalledPackageMatchesTest, TellsWhetherTheServiceRunsExactlyThisPackage) {
    InstallerHarness harness;
    std::string inf = harness.MakePackage();
    // The snapshot starts as the fixture's configuration with the stored driver as its image, so
    // the unchanged case matches.
    ServiceSnapshot snapshot{"QVWarden Network Filter", 1, 3, 1, {"BFE", "TcpIp"}, harness.StoreCopy(inf), true};
    // The change runs after staging, so it can rewrite staged files or replace the INF before the
    // check.
    GetParam().change(harness, inf, snapshot);
    EXPECT_EQ(InstalledPackageMatches(harness.Platform(), inf, snapshot), GetParam().matches);
}

// Each case's name becomes the test name, so the names must be unique and valid as test names.
INSTANTIATE_TEST_SUITE_P(Cases, InstalledPackageMatchesTest, testing::ValuesIn(kMatchCases),
                         [](const testing::TestParamInfo<MatchCase>& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace qvsky::driverinstaller
