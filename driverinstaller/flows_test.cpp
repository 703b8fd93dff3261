// Install and uninstall on fakes: the service manager, devices and driver packages are the test's,
// waits run in virtual time.
#include "driverinstaller/installer.h"

#include <gtest/gtest.h>

#include <fstream>

#include "driverinstaller/paths.h"
#include "driverinstaller/root_devices.h"
#include "driverinstaller/testing/installer_harness.h"

namespace qvsky::driverinstaller {
namespace {

using namespace std::chrono_literals;
using test::InstallerHarness;
using test::Native;
using test::PathFromUtf8;
namespace fs = std::filesystem;

// A substring test, so checks still pass when the text around the expected message varies.
bool Holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// An install whose package action creates the service that the fixture INF declares, from the
// driver store copy.
class InstallTest : public testing::Test {
protected:
    // The package install is made to add a stopped service, with the fixture configuration, whose
    // image is the driver store copy of this package.
    void SetUp() override {
        inf_ = harness_.MakePackage();
        storedImage_ = harness_.StoreCopy(inf_);
        harness_.packages.onInstall = [this](const std::string&) {
            harness_.AddService(InstallerHarness::FixtureConfig(storedImage_), platform::kServiceStopped);
        };
    }

    uint32_t Install() { return RunInstall(harness_.Platform(), inf_); }

    // A service from before, not of this package: an image in the drivers folder.
    platform::ServiceConfig Previous() {
        // The image is in the drivers folder rather than the store, so this service does not match
        // the package being installed.
        return InstallerHarness::FixtureConfig(JoinPath(harness_.DriversDirectory(), "QVWarden64.sys"));
    }

    InstallerHarness harness_;
    std::string inf_;
    std::string storedImage_;
};

TEST_F(InstallTest, AnIdenticalPackageIsLeftRunning) {
    // A running service already using this package's store image is taken as a match: it is not
    // stopped, and no package is installed.
    harness_.AddService(InstallerHarness::FixtureConfig(storedImage_), platform::kServiceRunning);
    EXPECT_EQ(Install(), kExitSuccess);
    EXPECT_EQ(harness_.output,
              "The installed QVWarden package already matches the signed package exactly; no driver replacement is "
              "required.\n");
    EXPECT_EQ(harness_.services.Get(kDriverServiceName).stops, 0u);
    EXPECT_EQ(harness_.services.Get(kDriverServiceName).state, platform::kServiceRunning);
    EXPECT_TRUE(harness_.packages.installed.empty());
}

TEST_F(InstallTest, AFreshInstallEndsWithTheVerifiedPackage) {
    EXPECT_EQ(Install(), kExitSuccess);
    EXPECT_EQ(harness_.output, "QVWarden driver package installed from " + inf_ + ".\n");
    EXPECT_EQ(harness_.error, "");
    // Exactly one package install, of this INF, took place.
    EXPECT_EQ(harness_.packages.installed, std::vector<std::string>{inf_});
}

TEST_F(InstallTest, AReplacementStopsRemovesAndReinstalls) {
    harness_.AddService(Previous(), platform::kServiceRunning);
    // Only the first device is removed; the PCI device is left in place.
    harness_.devices.devices = {{"ROOT\\BRINDLECOVE\\0000", {"root\\brindlecove\\qvwarden"}},
                                {"PCI\\VEN_1234\\1", {"PCI\\VEN_1234"}}};
    EXPECT_EQ(Install(), kExitSuccess);
    EXPECT_EQ(harness_.devices.removed, std::vector<std::string>{"ROOT\\BRINDLECOVE\\0000"});
    EXPECT_TRUE(Holds(harness_.output, "Removed 1 QVWarden root device instance(s).\n"));
    // After the replacement, the service runs the store copy of the new package.
    EXPECT_EQ(harness_.services.Get(kDriverServiceName).binaryPath, storedImage_);
}

TEST(InstallRestartTest, ARestartAskedForByRemovalOrInstallGives3010) {
    // Both routes to a restart are checked: a device entry with its third field set to true, or a
    // package install that needs a reboot. Each gives kExitRebootRequired, but the device removal
    // message appears only in the removal run.
    for (const bool byRemoval : {true, false}) {
        SCOPED_TRACE(byRemoval ? "removal" : "install");
        InstallerHarness harness;
        const std::string inf = harness.MakePackage();
        const std::string image = harness.StoreCopy(inf);
        harness.packages.onInstall = [&](const std::string&) {
            harness.AddService(InstallerHarness::FixtureConfig(image), platform::kServiceStopped);
        };
        if (byRemoval) harness.devices.devices = {{"ROOT\\BRINDLECOVE\\0000", {kRootDeviceHardwareId}, true}};
        harness.packages.needsReboot = !byRemoval;
        EXPECT_EQ(RunInstall(harness.Platform(), inf), kExitRebootRequired);
        EXPECT_TRUE(Holds(harness.output, "A reboot is required to complete driver installation.\n"));
        EXPECT_EQ(Holds(harness.output, "A reboot is required to complete driver device removal.\n"), byRemoval);
    }
}

TEST_F(InstallTest, NoServiceBeforeAndAFailedInstallRestoresNothing) {
    // With no service before the install, there is no snapshot, so a failed package install leaves
    // nothing behind and reports nothing about a restore.
    harness_.packages.installError = 5;
    EXPECT_EQ(Install(), kExitFailure);
    EXPECT_TRUE(Holds(harness_.error, "DiInstallDriver failed for QVWarden INF: error 5"));
    EXPECT_FALSE(Holds(harness_.error, "restore"));
    EXPECT_FALSE(harness_.ServiceExists());
}

TEST_F(InstallTest, AnInstallThatCreatesNoServiceFails) {
    // The package install succeeds but creates no service, which alone ends the install in
    // failure.
    harness_.packages.onInstall = nullptr;
    EXPECT_EQ(Install(), kExitFailure);
    EXPECT_TRUE(Holds(harness_.error, "DiInstallDriver did not create the QVWarden service from the signed INF.\n"));
}

TEST_F(InstallTest, AFailedVerificationPutsThePreviousServiceBack) {
    harness_.AddService(Previous(), platform::kServiceRunning);
    // The package's service comes up with an image outside the driver store.
    harness_.packages.onInstall = [this](const std::string&) {
        harness_.AddService(Previous(), platform::kServiceStopped);
    };
    EXPECT_EQ(Install(), kExitFailure);
    EXPECT_TRUE(Holds(harness_.error, "The installed QVWarden service does not match the requested signed package.\n"));
    const platform::FakeServiceRecord restored = harness_.services.Get(kDriverServiceName);
    EXPECT_EQ(restored.binaryPath, Previous().binaryPath);
    EXPECT_EQ(restored.dependencies, Previous().dependencies);
    EXPECT_EQ(restored.state, platform::kServiceRunning);
    EXPECT_FALSE(Holds(harness_.error, "Unable to restore"));
}

TEST_F(InstallTest, AFailedRestoreIsReported) {
    harness_.AddService(Previous(), platform::kServiceRunning);
    harness_.packages.onInstall = [this](const std::string&) {
        // Restore reaches this record through Open and fails at ChangeConfig, which produces the
        // restore failure message.
        platform::FakeServiceRecord broken;
        broken.changeConfigError = 5;
        harness_.services.Add(kDriverServiceName, broken);
    };
    EXPECT_EQ(Install(), kExitFailure);
    EXPECT_TRUE(Holds(harness_.error, "Unable to restore the previous QVWarden service after replacement failure.\n"));
}

TEST_F(InstallTest, AServiceThatDoesNotStopInThirtyPollsEndsTheInstall) {
    platform::ServiceConfig previous = Previous();
    harness_.AddService(previous, platform::kServiceRunning);
    platform::FakeServiceRecord record = harness_.services.Get(kDriverServiceName);
    // The stop never completes, so the install fails before any package install, and the previous
    // service is left in place.
    record.stopStaysPending = true;
    harness_.services.Add(kDriverServiceName, record);
    const auto before = harness_.clock.Monotonic();
    EXPECT_EQ(Install(), kExitFailure);
    EXPECT_TRUE(Holds(harness_.error, "QVWarden service did not stop in time.\n"));
    // 30 polls 500 ms apart for the stop, then the restore's own wait for running.
    EXPECT_GE(harness_.clock.Monotonic() - before, 15s);
    EXPECT_TRUE(harness_.packages.installed.empty());
    EXPECT_EQ(harness_.services.Get(kDriverServiceName).binaryPath, previous.binaryPath);
}

class UninstallTest : public testing::Test {
protected:
    uint32_t Uninstall(const std::string& inf) { return RunUninstall(harness_.Platform(), inf); }

    // Writes a file with that name into the drivers folder, creating the folder if needed, and
    // returns its path.
    std::string DriverFile(const std::string& name = "QVWarden64.sys") {
        fs::create_directories(PathFromUtf8(harness_.DriversDirectory()));
        const std::string path = JoinPath(harness_.DriversDirectory(), name);
        std::ofstream(PathFromUtf8(path)) << "driver";
        return path;
    }

    InstallerHarness harness_;
};

TEST_F(UninstallTest, RemovesServicePackageDevicesAndFiles) {
    const std::string inf = harness_.MakePackage();
    // The image path "x" does not matter, because the uninstall removes the service whatever it
    // points at.
    harness_.AddService(InstallerHarness::FixtureConfig("x"), platform::kServiceRunning);
    harness_.devices.devices = {{"ROOT\\BRINDLECOVE\\0000", {kRootDeviceHardwareId}}};
    const std::string driver = DriverFile();
    EXPECT_EQ(Uninstall(inf), kExitSuccess);
    EXPECT_FALSE(harness_.ServiceExists());
    EXPECT_EQ(harness_.packages.uninstalled, std::vector<std::string>{inf});
    EXPECT_FALSE(fs::exists(PathFromUtf8(driver)));
    EXPECT_TRUE(Holds(harness_.output, "Removed QVWarden driver binary " + driver + ".\n"));
}

TEST_F(UninstallTest, ABinaryInUseIsScheduledForTheNextStart) {
    const std::string inf = harness_.MakePackage();
    const std::string driver = DriverFile();
    // The direct delete fails, so the file is scheduled for deletion at restart and the uninstall
    // reports that a reboot is needed.
    harness_.deleteErrors[driver] = 32;  // ERROR_SHARING_VIOLATION
    EXPECT_EQ(Uninstall(inf), kExitRebootRequired);
    EXPECT_EQ(harness_.scheduled, std::vector<std::string>{driver});
    EXPECT_TRUE(Holds(harness_.output, "Scheduled QVWarden driver binary removal after reboot: " + driver + ".\n"));
}

TEST_F(UninstallTest, ABinaryThatCannotGoAtAllFails) {
    const std::string inf = harness_.MakePackage();
    const std::string driver = DriverFile();
    harness_.deleteErrors[driver] = 32;
    // When scheduling fails as well, the uninstall fails and both errors appear in one message.
    harness_.deleteAtRestartError = 5;
    EXPECT_EQ(Uninstall(inf), kExitFailure);
    EXPECT_TRUE(Holds(harness_.error, "Unable to delete QVWarden driver binary " + driver + ": error 32"));
    EXPECT_TRUE(Holds(harness_.error, "; delayed removal also failed: error 5"));
}

TEST_F(UninstallTest, InfNamesThatLeaveTheDriversFolderReachNoDeletion) {
    for (const char* file : {"parent_name.inf", "separator_name.inf"}) {
        SCOPED_TRACE(file);
        // Each package's file name would lead outside the drivers folder. The uninstall fails
        // before it uninstalls the package, schedules anything or deletes any file.
        const std::string inf = harness_.MakePackage(file, file);
        EXPECT_EQ(Uninstall(inf), kExitFailure);
        EXPECT_TRUE(harness_.scheduled.empty());
        EXPECT_TRUE(harness_.packages.uninstalled.empty());
        EXPECT_FALSE(Holds(harness_.output, "Removed QVWarden driver binary"));
    }
}

TEST_F(UninstallTest, AServiceThatDoesNotStopIsLeft) {
    const std::string inf = harness_.MakePackage();
    harness_.AddService(InstallerHarness::FixtureConfig("x"), platform::kServiceRunning);
    platform::FakeServiceRecord record = harness_.services.Get(kDriverServiceName);
    // The uninstall stops the service first. When the stop times out, the service and the package
    // are both left as they were.
    record.stopStaysPending = true;
    harness_.services.Add(kDriverServiceName, record);
    EXPECT_EQ(Uninstall(inf), kExitFailure);
    EXPECT_TRUE(Holds(harness_.error, "QVWarden service did not stop in time.\n"));
    EXPECT_TRUE(harness_.ServiceExists());
    EXPECT_TRUE(harness_.packages.uninstalled.empty());
}

TEST_F(UninstallTest, TheDriverPackageFunctionsMustBeThere) {
    const std::string inf = harness_.MakePackage();
    // The missing uninstall function and the library load failure are checked separately. The
    // error text is cleared between the two runs so the second check sees only its own message.
    harness_.packages.hasUninstall = false;
    EXPECT_EQ(Uninstall(inf), kExitFailure);
    EXPECT_EQ(harness_.error, "DiUninstallDriverW is unavailable on this Windows version.\n");
    harness_.error.clear();
    harness_.packages.loadError = 126;
    EXPECT_EQ(Uninstall(inf), kExitFailure);
    EXPECT_TRUE(Holds(harness_.error, "Unable to load newdev.dll for QVWarden driver package API: error 126"));
}

TEST(RootDevicesTest, FailuresAreReportedAndTheOtherDevicesStillRemoved) {
    InstallerHarness harness;
    // The first device has an empty instance ID, the second fails removal with error 5, and the
    // third lists the ID second and is removed. Removal goes on past each failure, but success
    // ends up false.
    harness.devices.devices = {{"", {kRootDeviceHardwareId}},
                               {"ROOT\\BRINDLECOVE\\0001", {kRootDeviceHardwareId}, false, 5},
                               {"ROOT\\BRINDLECOVE\\0002", {"OTHER", kRootDeviceHardwareId}}};
    // An error when enumeration ends is also reported, and it too makes the removal unsuccessful.
    harness.devices.endError = 13;
    const RootDeviceRemoval removal = RemoveRootDevices(harness.Platform(), kRootDeviceHardwareId);
    EXPECT_FALSE(removal.success);
    EXPECT_EQ(harness.devices.removed, std::vector<std::string>{"ROOT\\BRINDLECOVE\\0002"});
    EXPECT_TRUE(Holds(harness.error, "Unable to resolve QVWarden root device instance ID for removal.\n"));
    EXPECT_TRUE(Holds(harness.error, "Device removal enumeration failed: error 13"));
    EXPECT_TRUE(Holds(harness.error, "Unable to remove root device ROOT\\BRINDLECOVE\\0001: error 5"));
    EXPECT_EQ(harness.output, "Removed 1 QVWarden root device instance(s).\n");

    // When the device list cannot be opened, nothing is enumerated and the removal fails.
    harness.devices.openError = 5;
    EXPECT_FALSE(RemoveRootDevices(harness.Platform(), kRootDeviceHardwareId).success);
    EXPECT_TRUE(Holds(harness.error, "Unable to enumerate devices for removal: error 5"));
}

}  // namespace
}  // namespace qvsky::driverinstaller
