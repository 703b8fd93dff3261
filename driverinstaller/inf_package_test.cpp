// The INF readers on the project's fixture table. The same table runs on Windows (under Wine,
// with the real SetupAPI) and on Linux (with the project's reader), so both read alike.
#include "driverinstaller/inf_package.h"

#include <gtest/gtest.h>

#include "driverinstaller/testing/installer_harness.h"

namespace qvsky::driverinstaller {
namespace {

using test::Fixture;
using test::InstallerHarness;

// One fixture INF and what both readers must do with it. installsToDriverStore and driverFiles are
// checked only when packageRead is true, and dependencies only when serviceRead is true.
struct InfCase {
    const char* name;
    const char* file;
    bool packageRead;
    bool installsToDriverStore;
    std::vector<std::string> driverFiles;
    bool serviceRead;
    std::vector<std::string> dependencies;
    const char* problem;  // a text standard error must hold; empty: none at all
};

const std::vector<std::string> kOneFile{"QVWarden64.sys"};
const std::vector<std::string> kDependencies{"BFE", "TcpIp"};

// Failing cases name one message expected in the error text. The comparison is a substring search,
// so the other reader's message may appear too. NoCatalog, for one, fails the package read yet
// still reads the service.
const InfCase kCases[] = {
    {"Base", "qvwarden.inf", true, true, kOneFile, true, kDependencies, ""},
    {"DestinationDirsNot13", "dest12.inf", true, false, kOneFile, true, kDependencies, ""},
    {"TwoDriverFiles", "two_files.inf", true, true, {"QVWarden64.sys", "QVWardenHelper.sys"}, true, kDependencies, ""},
    {"NoDependenciesLine",
     "no_dependencies.inf",
     true,
     true,
     kOneFile,
     false,
     {},
     "QVWarden INF service metadata is incomplete or malformed.\n"},
    {"OnlyTheOtherArchitecture",
     "other_arch.inf",
     true,
     true,
     kOneFile,
     false,
     {},
     "QVWarden INF service metadata is incomplete or malformed.\n"},
    {"NoCatalog", "no_catalog.inf", false, true, kOneFile, true, kDependencies,
     "QVWarden INF does not define a CatalogFile.\n"},
    {"ParentInDriverName",
     "parent_name.inf",
     false,
     true,
     {"..\\QVWarden64.sys"},
     true,
     kDependencies,
     "QVWarden INF names a file that is not a bare file name: ..\\QVWarden64.sys\n"},
    {"SeparatorInDriverName",
     "separator_name.inf",
     false,
     true,
     {"drivers/QVWarden64.sys"},
     true,
     kDependencies,
     "QVWarden INF names a file that is not a bare file name: drivers/QVWarden64.sys\n"},
    {"BadSectionLine",
     "bad_section.inf",
     false,
     false,
     {},
     false,
     {},
     "SetupOpenInfFile failed for QVWarden INF at line 13: error 3758096385"},
    {"NoSignature",
     "no_signature.inf",
     false,
     false,
     {},
     false,
     {},
     "SetupOpenInfFile failed for QVWarden INF at line 0: error 3758096640"},
    {"Missing",
     "missing.inf",
     false,
     false,
     {},
     false,
     {},
     "SetupOpenInfFile failed for QVWarden INF at line 0: error 2"},
};

class InfReadingTest : public testing::TestWithParam<InfCase> {};

// Each case gets a fresh harness, so harness.error holds only what these two reads wrote.
TEST_P(InfReadingTest, ReadsWhatTheInfDeclares) {
    const InfCase& c = GetParam();
    InstallerHarness harness;
    const InstallerPlatform platform = harness.Platform();
    const std::string path = Fixture(c.file);

    InfPackageInfo package;
    EXPECT_EQ(ReadInfPackageInfo(platform, path, package), c.packageRead);
    if (c.packageRead) {
        EXPECT_EQ(package.installsToDriverStore, c.installsToDriverStore);
        // The catalog name, display name and service numbers are the same in every fixture, so
        // they are fixed here rather than carried in the table.
        EXPECT_EQ(package.catalogFile, "qvwarden.cat");
        EXPECT_EQ(package.driverFiles, c.driverFiles);
    }
    InfServiceInfo service;
    EXPECT_EQ(ReadInfServiceInfo(platform, path, service), c.serviceRead);
    if (c.serviceRead) {
        EXPECT_EQ(service.displayName, "QVWarden Network Filter");
        EXPECT_EQ(service.serviceType, 1u);
        EXPECT_EQ(service.startType, 3u);
        EXPECT_EQ(service.errorControl, 1u);
        EXPECT_EQ(service.dependencies, c.dependencies);
    }
    // An empty problem demands no error output at all from either reader.
    if (std::string(c.problem).empty()) {
        EXPECT_EQ(harness.error, "");
    } else {
        EXPECT_NE(harness.error.find(c.problem), std::string::npos) << harness.error;
    }
}

// Case names become test names, so each must be unique and made only of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Fixtures, InfReadingTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<InfCase>& c) { return std::string(c.param.name); });

// other_arch.inf fails the table's service read but reads once x86 is reported, so the section
// choice follows nativeArchitecture. Arm64 is refused before the file is opened, and the exact
// comparison shows that nothing else was written.
TEST(InfServiceInfoTest, TheSectionFollowsTheNativeArchitecture) {
    struct Case {
        const char* name;
        uint32_t architecture;
        const char* file;
        bool read;
        const char* problem;
    } cases[] = {
        {"X86ReadsItsOwnSection", platform::kProcessorArchitectureIntel, "other_arch.inf", true, ""},
        {"Arm64IsRefused", platform::kProcessorArchitectureArm64, "qvwarden.inf", false,
         "Unsupported native processor architecture in QVWarden INF.\n"},
    };
    // A fresh harness per case keeps one case's architecture and error text out of the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstallerHarness harness;
        harness.architecture = c.architecture;
        InfServiceInfo service;
        EXPECT_EQ(ReadInfServiceInfo(harness.Platform(), Fixture(c.file), service), c.read);
        EXPECT_EQ(harness.error, c.problem);
    }
}

}  // namespace
}  // namespace qvsky::driverinstaller
