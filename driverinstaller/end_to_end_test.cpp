// The installer program on Linux end to end: the stand-in service manager, the stand-in driver
// store and the driver host, as the demo runs them. The package's driver file is the driver host.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/service_control/service_control.h"
#include "platform/service_manager/service_manager_linux.h"
#include "platform/testing/test_support.h"

namespace qvsky::driverinstaller {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ScopedServiceControlHandle;

// exitCode stays -1 when popen fails or when no "EXIT=" line is found.
struct ProgramRun {
    int exitCode = -1;
    std::string output;  // standard output and standard error
};

class InstallerEndToEndTest : public testing::Test {
protected:
    // Both directories point into the temporary folder and are set before the service manager
    // process is started.
    void SetUp() override {
        setenv("QVSKY_RUNTIME_DIR", folder_.Utf8("run").c_str(), 1);
        setenv("QVSKY_STATE_DIR", folder_.Utf8("state").c_str(), 1);
        manager_ = std::make_unique<platform::ServiceManagerProcess>(QVSKY_SERVICE_MANAGER_PROGRAM);
        ASSERT_TRUE(manager_->Running());
        const fs::path fixtures = fs::path(platform::test::ProgramBesideThisOne("testdata"));
        fs::create_directories(package_);
        // The package holds the fixture INF and catalog, with the driver host program copied in
        // under the package's driver file name.
        for (const char* name : {"qvwarden.inf", "qvwarden.cat"}) fs::copy_file(fixtures / name, package_ / name);
        fs::copy_file(QVWARDEN_HOST_PROGRAM, package_ / "QVWarden64.sys");
        // owner_all includes owner execute, so the copied host can be run as a program.
        fs::permissions(package_ / "QVWarden64.sys", fs::perms::owner_all);
    }

    void TearDown() override {
        // The manager process is stopped before the variables it was started with are removed.
        manager_.reset();
        unsetenv("QVSKY_RUNTIME_DIR");
        unsetenv("QVSKY_STATE_DIR");
    }

    // The program through the shell, which reports its exit status on a last line of its own.
    ProgramRun Installer(const std::string& verb) {
        // The program path and INF path are single-quoted for the shell. 2>&1 merges standard
        // error into the captured text, and the echo adds the exit status as a final line.
        const std::string command =
            std::string("'") + QVSKY_INSTALLER_PROGRAM + "' " + verb + " '" + Inf() + "' 2>&1; echo \"EXIT=$?\"";
        ProgramRun run;
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) return run;
        std::array<char, 512> buffer;
        size_t length;
        while ((length = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
            run.output.append(buffer.data(), length);
        pclose(pipe);
        // For example, the output "...installed from X.\nEXIT=0\n" gives exitCode 0 from the five
        // characters after "EXIT=". Erasing from that point drops the line, so output can be
        // compared exactly.
        const size_t exit = run.output.rfind("EXIT=");
        if (exit == std::string::npos) return run;
        run.exitCode = std::atoi(run.output.c_str() + exit + 5);
        run.output.erase(exit);
        return run;
    }

    std::string Inf() const { return (package_ / "qvwarden.inf").string(); }

    // Opens the manager and the service with full access and returns the first open error;
    // otherwise it returns what use returns. The uninstall check relies on this passing back the
    // does-not-exist error.
    uint32_t WithService(const std::function<uint32_t(platform::ServiceControlHandle)>& use) {
        ScopedServiceControlHandle manager(control_);
        ScopedServiceControlHandle service(control_);
        if (const uint32_t error = control_.OpenManager(platform::kScManagerAllAccess, manager.Out())) return error;
        if (const uint32_t error =
                control_.Open(manager.Get(), "QVWarden", platform::kServiceAllAccess, service.Out())) {
            return error;
        }
        return use(service.Get());
    }

    // The result of the query is ignored, so on failure a default-constructed status comes back.
    platform::ServiceStatusProcess Status() {
        platform::ServiceStatusProcess status;
        WithService([&](platform::ServiceControlHandle service) { return control_.QueryStatus(service, status); });
        return status;
    }

    platform::ServiceConfig Config() {
        platform::ServiceConfig config;
        WithService([&](platform::ServiceControlHandle service) { return control_.QueryConfig(service, config); });
        return config;
    }

    // The store copy is expected to sit one folder below this path, which is why the test compares
    // the binary path's grandparent.
    fs::path Repository() const {
        return fs::path(folder_.Utf8("state")) / "windows/system32/driverstore/filerepository";
    }

    platform::test::TempFolder folder_;
    fs::path package_ = fs::path(folder_.Utf8("package"));
    std::unique_ptr<platform::ServiceManagerProcess> manager_;
    platform::IServiceControl& control_ = platform::SystemServiceControl();
};

TEST_F(InstallerEndToEndTest, InstallsKeepsReplacesAndRemovesThePackage) {
    const ProgramRun first = Installer("install");
    ASSERT_EQ(first.exitCode, 0) << first.output;
    EXPECT_EQ(first.output, "QVWarden driver package installed from " + Inf() + ".\n");
    const platform::ServiceConfig installed = Config();
    EXPECT_EQ(installed.serviceType, platform::kServiceKernelDriver);
    EXPECT_EQ(installed.displayName, "QVWarden Network Filter");
    EXPECT_EQ(installed.dependencies, (std::vector<std::string>{"BFE", "TcpIp"}));
    EXPECT_EQ(fs::path(installed.binaryPath).parent_path().parent_path(), Repository());

    // The service runs the driver host from the store.
    ASSERT_EQ(WithService([&](platform::ServiceControlHandle service) { return control_.Start(service, {}); }), 0u);
    const platform::ServiceStatusProcess running = Status();
    ASSERT_EQ(running.currentState, platform::kServiceRunning);
    EXPECT_TRUE(fs::exists(fs::path(folder_.Utf8("run")) / "QVWarden.device"));

    // The upper-case verb is accepted and sees the installed package as already matching.
    const ProgramRun again = Installer("INSTALL");
    EXPECT_EQ(again.exitCode, 0) << again.output;
    EXPECT_EQ(again.output,
              "The installed QVWarden package already matches the signed package exactly; no driver replacement is "
              "required.\n");
    EXPECT_EQ(Status().currentState, platform::kServiceRunning);
    // The unchanged process ID shows the running service was left alone rather than restarted.
    EXPECT_EQ(Status().processId, running.processId);

    // A changed package replaces the running one.
    std::ofstream(package_ / "qvwarden.inf", std::ios::app) << "; a later build of the package\n";
    const ProgramRun replaced = Installer("install");
    EXPECT_EQ(replaced.exitCode, 0) << replaced.output;
    const platform::ServiceConfig replacement = Config();
    // The replacement lands in a different store folder, and the service is left stopped
    // afterwards.
    EXPECT_NE(fs::path(replacement.binaryPath).parent_path(), fs::path(installed.binaryPath).parent_path());
    EXPECT_EQ(Status().currentState, platform::kServiceStopped);

    const fs::path drivers = fs::path(folder_.Utf8("state")) / "windows/system32/drivers";
    fs::create_directories(drivers);
    // An older copy in the drivers folder, which the uninstall must remove as well.
    std::ofstream(drivers / "QVWarden64.sys") << "an older copy";
    const ProgramRun removed = Installer("uninstall");
    EXPECT_EQ(removed.exitCode, 0) << removed.output;
    // The callback does nothing, so the result is just the open error, which must be
    // does-not-exist.
    EXPECT_EQ(WithService([](platform::ServiceControlHandle) { return 0u; }), platform::kErrorServiceDoesNotExist);
    EXPECT_FALSE(fs::exists(fs::path(replacement.binaryPath).parent_path()));
    EXPECT_FALSE(fs::exists(drivers / "QVWarden64.sys"));
}

TEST_F(InstallerEndToEndTest, AnOlderWindowsIsRefused) {
    fs::create_directories(folder_.Utf8("state"));
    // A windows_version file in the state folder sets the version the installer sees; an older
    // build is refused with exit code 2.
    std::ofstream(folder_.Utf8("state/windows_version")) << "6.1.7601\n";
    const ProgramRun run = Installer("install");
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.output.find("QVWarden requires Windows 10 version 1809 (build 17763) or later."), std::string::npos);
}

}  // namespace
}  // namespace qvsky::driverinstaller
