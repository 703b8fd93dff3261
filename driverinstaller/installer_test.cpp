// The command line, the WOW64 refusal, the build gate and the error texts.
#include "driverinstaller/installer.h"

#include <gtest/gtest.h>

#include "driverinstaller/error_text.h"
#include "driverinstaller/testing/installer_harness.h"

namespace qvsky::driverinstaller {
namespace {

using test::InstallerHarness;

// Must match PrintUsage byte for byte, because the tests compare the whole error text.
const char* const kUsage =
    "Usage:\n"
    "  QVSkyDriverInstaller.exe install <full-path-to-driver-inf>\n"
    "  QVSkyDriverInstaller.exe uninstall <full-path-to-driver-inf>\n"
    "  QVSkyDriverInstaller64.exe install <full-path-to-driver-inf>\n"
    "  QVSkyDriverInstaller64.exe uninstall <full-path-to-driver-inf>\n";

TEST(CommandLineTest, WrongArgumentsGetTheUsage) {
    // An empty list, a lone verb, an unknown verb, a third argument and an empty verb each fail
    // validation. Calls() staying 0 shows that no service was touched.
    const std::vector<std::vector<std::string>> cases = {
        {}, {"install"}, {"uninstall"}, {"frobnicate", "x.inf"}, {"install", "a.inf", "b.inf"}, {"", ""},
    };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        InstallerHarness harness;
        EXPECT_EQ(RunInstaller(harness.Platform(), arguments), kExitUsage);
        EXPECT_EQ(harness.error, kUsage);
        EXPECT_EQ(harness.output, "");
        EXPECT_EQ(harness.services.Calls(), 0u);
    }
}

TEST(CommandLineTest, TheVerbIsTakenInAnyCaseAndAFolderIsNoInf) {
    for (const char* verb : {"INSTALL", "Uninstall"}) {
        SCOPED_TRACE(verb);
        InstallerHarness harness;
        // The harness folder exists, so resolving the path succeeds and only the directory check
        // rejects it.
        const std::string folder = harness.folder.Utf8();
        EXPECT_EQ(RunInstaller(harness.Platform(), {verb, folder}), kExitFailure);
        EXPECT_EQ(harness.error, "INF file does not exist: " + folder + "\n");
    }
}

TEST(CommandLineTest, A32BitInstallerUnderWow64NamesThe64BitOne) {
    const struct {
        const char* verb;
        const char* text;
    } cases[] = {
        {"install", "Use QVSkyDriverInstaller64.exe to install drivers on 64-bit Windows.\n"},
        {"uninstall", "Use QVSkyDriverInstaller64.exe to uninstall drivers on 64-bit Windows.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verb);
        InstallerHarness harness;
        // MakePackage supplies a usable INF, so the WOW64 flag alone causes the refusal.
        harness.wow64 = true;
        EXPECT_EQ(RunInstaller(harness.Platform(), {c.verb, harness.MakePackage()}), kExitFailure);
        EXPECT_EQ(harness.error, c.text);
        EXPECT_EQ(harness.services.Calls(), 0u);
    }
}

// 17762 against 17763 pins the comparison at >=. A later major passes with build 100, while a
// failed status or a missing version fails even with a recent build.
TEST(BuildGateTest, OnlyWindows10Build17763AndLaterPass) {
    const struct {
        const char* name;
        std::optional<platform::OsVersion> version;
        bool passes;
    } cases[] = {
        {"Windows7", platform::OsVersion{0, 6, 1, 7601}, false},
        {"Windows10Before1809", platform::OsVersion{0, 10, 0, 17134}, false},
        {"Windows10Build17762", platform::OsVersion{0, 10, 0, 17762}, false},
        {"Windows10Build17763", platform::OsVersion{0, 10, 0, 17763}, true},
        {"ALaterMajorVersion", platform::OsVersion{0, 11, 0, 100}, true},
        {"RtlGetVersionFailed", platform::OsVersion{0xC0000001, 10, 0, 19045}, false},
        {"RtlGetVersionMissing", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallerHarness harness;
        harness.version = c.version;
        EXPECT_EQ(IsWindowsBuildAtLeast(harness.Platform(), kMinimumWindowsBuild), c.passes);
    }
}

TEST(BuildGateTest, EachCommandNamesTheWindowsItNeeds) {
    const struct {
        const char* verb;
        const char* text;
    } cases[] = {
        {"install",
         "QVWarden requires Windows 10 version 1809 (build 17763) or later. The shipped driver is Microsoft "
         "attestation-signed, which earlier Windows releases do not honor.\n"},
        {"uninstall", "QVWarden requires Windows 10 version 1809 or newer.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verb);
        InstallerHarness harness;
        // A Windows 7 version stops both commands before any service call. Only the install
        // message explains the attestation signing.
        harness.version = platform::OsVersion{0, 6, 1, 7601};
        EXPECT_EQ(RunInstaller(harness.Platform(), {c.verb, harness.MakePackage()}), kExitFailure);
        EXPECT_EQ(harness.error, c.text);
        EXPECT_EQ(harness.services.Calls(), 0u);
    }
}

TEST(FormatWin32ErrorTest, TheNumberIsUnsignedAndTheMessageTrimmed) {
    // 0xFFFFFFFF must print as 4294967295, not -1. A message, when present, follows ": " and ends
    // without a period, space or line break.
    for (const uint32_t code : {5u, 2u, 0xE0000101u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(code);
        const std::string text = FormatWin32Error(code);
        const std::string number = "error " + std::to_string(code);
        ASSERT_EQ(text.substr(0, number.size()), number);
        const std::string rest = text.substr(number.size());
        EXPECT_TRUE(rest.empty() || (rest.substr(0, 2) == ": " && rest.size() > 2)) << text;
        const char last = text.back();
        EXPECT_TRUE(last != '.' && last != ' ' && last != '\r' && last != '\n') << text;
    }
}

}  // namespace
}  // namespace qvsky::driverinstaller
