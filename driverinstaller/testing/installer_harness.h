// Test-only: the driver installer on fakes (service manager, devices, driver packages, virtual
// clock), its output kept, its Windows directory inside a temporary folder, and the project's
// package fixtures staged into package folders and a driver store.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "driverinstaller/driver_service.h"
#include "driverinstaller/installer_platform.h"
#include "platform/clock/clock_fake.h"
#include "platform/device_setup/device_setup_fake.h"
#include "platform/driver_package/driver_package_fake.h"
#include "platform/service_control/service_control_fake.h"
#include "platform/testing/test_support.h"

namespace qvsky::driverinstaller::test {

namespace fs = std::filesystem;
using platform::test::PathFromUtf8;
using platform::test::Utf8FromPath;

// A path of the platform's own form (its separator throughout).
inline std::string Native(const fs::path& path) {
    // make_preferred changes the path it is called on, so it works on a copy and leaves the
    // caller's path unchanged.
    fs::path copy = path;
    return Utf8FromPath(copy.make_preferred());
}

inline std::string Fixture(const std::string& name) {
    // Fixtures are looked up under "testdata" beside the test program.
    return Native(PathFromUtf8(platform::test::ProgramBesideThisOne("testdata")) / PathFromUtf8(name));
}

// An empty `as` keeps the fixture's own name. The folder is created if needed, and an existing
// file there is overwritten.
inline void CopyFixture(const std::string& name, const fs::path& folder, const std::string& as = {}) {
    fs::create_directories(folder);
    fs::copy_file(PathFromUtf8(Fixture(name)), folder / PathFromUtf8(as.empty() ? name : as),
                  fs::copy_options::overwrite_existing);
}

// Each Platform() call returns callbacks that capture this harness, so the harness must outlive
// them. Because the callbacks read the fields at call time, changing a field after Platform()
// still takes effect.
class InstallerHarness {
public:
    platform::FakeServiceControl services;
    platform::FakeDeviceSetup devices;
    platform::FakeDriverPackages packages;
    platform::FakeClock clock;
    platform::test::TempFolder folder;
    std::string output;
    std::string error;
    bool wow64 = false;
    std::optional<platform::OsVersion> version = platform::OsVersion{0, 10, 0, 19045};
    uint32_t architecture = platform::kProcessorArchitectureAmd64;
    // When non-zero, the Windows-directory callback returns this code while still filling in the
    // harness path.
    uint32_t windowsDirectoryError = 0;
    // Keyed by the exact path string. A matching path returns its code and is left on disk.
    std::map<std::string, uint32_t> deleteErrors;  // by path; others are deleted
    uint32_t deleteAtRestartError = 0;
    // Paths are recorded only while deleteAtRestartError is 0.
    std::vector<std::string> scheduled;

    InstallerPlatform Platform() {
        return InstallerPlatform{
            services,
            devices,
            packages,
            clock,
            [this](std::string_view text) { output += text; },
            [this](std::string_view text) { error += text; },
            [this] { return wow64; },
            [this] { return version; },
            [this] { return architecture; },
            [this](std::string& directory) {
                directory = WindowsDirectory();
                return windowsDirectoryError;
            },
            [this](std::string& directory) {
                directory = SystemDirectory();
                return 0u;
            },
            [this](const std::string& path) {
                const auto found = deleteErrors.find(path);
                if (found != deleteErrors.end()) return found->second;
                std::error_code ignored;
                // The result of the removal is ignored, so deleting a missing file also reports
                // success.
                fs::remove(PathFromUtf8(path), ignored);
                return 0u;
            },
            [this](const std::string& path) {
                if (deleteAtRestartError == 0) scheduled.push_back(path);
                return deleteAtRestartError;
            },
        };
    }

    // The fake system layout is windows, then system32, then drivers, all inside the temporary
    // folder.
    std::string WindowsDirectory() const { return folder.Utf8("windows"); }
    std::string SystemDirectory() const { return Native(PathFromUtf8(WindowsDirectory()) / "system32"); }
    std::string DriversDirectory() const { return Native(PathFromUtf8(SystemDirectory()) / "drivers"); }

    // A package folder of the fixture INF (under its own name) with the catalog and driver file.
    std::string MakePackage(const std::string& inf = "qvwarden.inf", const std::string& folderName = "package") {
        // Calling this again with the same folder name overwrites the earlier package files.
        const fs::path package = PathFromUtf8(folder.Utf8(folderName));
        CopyFixture(inf, package);
        CopyFixture("qvwarden.cat", package);
        CopyFixture("QVWarden64.sys", package);
        return Native(package / PathFromUtf8(inf));
    }

    // The package copied into the driver store; returns the stored driver file's path.
    std::string StoreCopy(const std::string& infPath, const std::string& folderName = "qvwarden.inf_amd64_test") {
        // An empty folderName places the files directly in FileRepository.
        const fs::path store = PathFromUtf8(SystemDirectory()) / "DriverStore" / "FileRepository" / folderName;
        fs::create_directories(store);
        const fs::path source = PathFromUtf8(infPath);
        // The catalog and driver are always taken under these fixed names, whatever the INF is
        // called. The INF keeps its own file name.
        for (const char* name : {"qvwarden.cat", "QVWarden64.sys"}) {
            fs::copy_file(source.parent_path() / name, store / name, fs::copy_options::overwrite_existing);
        }
        fs::copy_file(source, store / source.filename(), fs::copy_options::overwrite_existing);
        return Native(store / "QVWarden64.sys");
    }

    // The configuration the fixture INF declares, with the given image.
    static platform::ServiceConfig FixtureConfig(const std::string& image) {
        // Built from the named kernel-driver, demand-start and normal error-control constants,
        // with the fixture's display name and dependencies.
        return {platform::kServiceKernelDriver, platform::kServiceDemandStart,
                platform::kServiceErrorNormal,  image,
                "QVWarden Network Filter",      {"BFE", "TcpIp"}};
    }

    // Copies the configuration into a fake record under kDriverServiceName, in the running state
    // unless told otherwise.
    void AddService(const platform::ServiceConfig& config, uint32_t state = platform::kServiceRunning) {
        platform::FakeServiceRecord record;
        record.type = config.serviceType;
        record.startType = config.startType;
        record.errorControl = config.errorControl;
        record.binaryPath = config.binaryPath;
        record.displayName = config.displayName;
        record.dependencies = config.dependencies;
        record.state = state;
        services.Add(kDriverServiceName, record);
    }

    // Both handles are closed even when opening fails and a handle is still null.
    bool ServiceExists() {
        platform::ServiceControlHandle manager = nullptr;
        platform::ServiceControlHandle service = nullptr;
        services.OpenManager(0, manager);
        const bool exists = services.Open(manager, kDriverServiceName, 0, service) == 0;
        services.Close(service);
        services.Close(manager);
        return exists;
    }
};

}  // namespace qvsky::driverinstaller::test
