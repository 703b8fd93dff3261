// The stand-in driver store below the stand-in Windows directory (driver_package.h).
#include "platform/driver_package/driver_package.h"

#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/file/file.h"
#include "platform/inf_file/inf_file.h"
#include "platform/os_version/os_version.h"
#include "platform/service_control/service_control.h"
#include "platform/sha256/sha256.h"
#include "platform/system_dirs/system_dirs.h"
#include "platform/win_error.h"

namespace qvsky::platform {
namespace {

// The capacity passed to StringField for every string read from the INF.
constexpr size_t kFieldCapacity = 260;

// What the store takes from the INF.
struct Package {
    std::string catalogFile;
    std::string driverFile;
    std::string serviceName;
    ServiceConfig service;
};

// A name is accepted only when it is non-empty and has no slash, backslash or "..", so joined to a
// folder it names a file directly inside that folder.
bool IsBareName(const std::string& name) {
    return !name.empty() && name.find_first_of("\\/") == std::string::npos && name.find("..") == std::string::npos;
}

// Reads the field at `index` (1-based) of the first line with `key` in `section`; an error from
// either step is returned unchanged.
uint32_t ReadString(InfFile& inf, const std::string& section, const std::string& key, uint32_t index,
                    std::string& value) {
    InfLine line;
    const uint32_t error = inf.FindFirstLine(section, key, line);
    return error != 0 ? error : inf.StringField(line, index, kFieldCapacity, value);
}

// Reads field 1 as a signed integer and stores its bits as unsigned. When the line or field is
// missing, `value` is 0 and that error is returned.
uint32_t ReadNumber(InfFile& inf, const std::string& section, const std::string& key, uint32_t& value) {
    InfLine line;
    int32_t number = 0;
    uint32_t error = inf.FindFirstLine(section, key, line);
    if (error == 0) error = inf.IntField(line, 1, number);
    value = static_cast<uint32_t>(number);
    return error;
}

uint32_t ReadPackage(const std::string& infPath, Package& package) {
    std::unique_ptr<InfFile> inf;
    uint32_t errorLine = 0;
    uint32_t error = OpenInfFile(infPath, errorLine, inf);
    if (error != 0) return error;
    const uint32_t architecture = NativeProcessorArchitecture();
    // An amd64 machine reads "DefaultInstall.NTamd64.Services", and every other architecture reads
    // "DefaultInstall.NTx86.Services".
    const std::string decoration = architecture == kProcessorArchitectureAmd64 ? "NTamd64" : "NTx86";
    std::string serviceSection;
    InfLine copyLine;
    uint32_t count = 0;
    // The reads stop at the first error. The AddService line gives the service name in field 1
    // and, in field 3, the section that holds the service's settings; the driver file is field 1
    // of the first DriverCopyFiles line.
    if ((error = ReadString(*inf, "Version", "CatalogFile", 1, package.catalogFile)) != 0 ||
        (error = inf->FindFirstLine("DriverCopyFiles", "", copyLine)) != 0 ||
        (error = inf->StringField(copyLine, 1, kFieldCapacity, package.driverFile)) != 0 ||
        (error = ReadString(*inf, "DefaultInstall." + decoration + ".Services", "AddService", 1,
                            package.serviceName)) != 0 ||
        (error = ReadString(*inf, "DefaultInstall." + decoration + ".Services", "AddService", 3, serviceSection)) !=
            0 ||
        (error = ReadString(*inf, serviceSection, "DisplayName", 1, package.service.displayName)) != 0 ||
        (error = ReadNumber(*inf, serviceSection, "ServiceType", package.service.serviceType)) != 0 ||
        (error = ReadNumber(*inf, serviceSection, "StartType", package.service.startType)) != 0 ||
        (error = ReadNumber(*inf, serviceSection, "ErrorControl", package.service.errorControl)) != 0) {
        return error;
    }
    InfLine dependencies;
    // Dependencies are optional: a missing line is skipped and empty fields are dropped, but a
    // field that fails to read fails the whole package.
    if (inf->FindFirstLine(serviceSection, "Dependencies", dependencies) == 0 &&
        inf->FieldCount(dependencies, count) == 0) {
        for (uint32_t index = 1; index <= count; ++index) {
            std::string name;
            if ((error = inf->StringField(dependencies, index, kFieldCapacity, name)) != 0) return error;
            if (!name.empty()) package.service.dependencies.push_back(name);
        }
    }
    // The store copies these names out of the INF's folder and into its own: bare names only.
    if (!IsBareName(package.catalogFile) || !IsBareName(package.driverFile) || package.serviceName.empty()) {
        return kErrorInvalidName;
    }
    // Only a kernel-driver service type is accepted; any other type gives kErrorInvalidData.
    return package.service.serviceType == kServiceKernelDriver ? 0 : kErrorInvalidData;
}

std::string Lowered(std::string text) {
    // tolower gets the byte as unsigned char, so bytes above 127 are passed as valid values.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// "NAME_ID": the INF's name and the start of its content's SHA-256, so that every version of a
// package has a folder of its own.
uint32_t StoreFolder(const std::string& infPath, std::string& folder) {
    const std::optional<std::string> bytes = ReadWholeFile(infPath);
    if (!bytes) return kErrorFileNotFound;
    Sha256 hash;
    hash.Update(*bytes);
    const std::optional<Sha256Digest> digest = hash.Finish();
    if (!digest) return kErrorInvalidData;
    // The first 8 digest bytes give 16 hex digits. For example, "Qv.INF" goes to
    // ".../filerepository/qv.inf_" followed by those digits. Because the folder depends on the
    // content, Uninstall finds the folder only when given the same INF bytes that were installed.
    const std::string id = ToLowerHex(std::span(*digest).first(8));
    std::string windows;
    const uint32_t error = WindowsDirectory(windows);
    if (error != 0) return error;
    folder = windows + "/system32/driverstore/filerepository/" +
             Lowered(std::filesystem::path(infPath).filename().string()) + "_" + id;
    return 0;
}

class LinuxDriverPackages final : public IDriverPackages {
public:
    // There is nothing to load, and both functions are always present.
    uint32_t Load() override { return 0; }
    bool HasInstall() override { return true; }
    bool HasUninstall() override { return true; }

    uint32_t Install(const std::string& infPath, uint32_t, bool& needsReboot) override {
        // Flags are ignored, and a reboot is never requested.
        needsReboot = false;
        Package package;
        std::string folder;
        uint32_t error = ReadPackage(infPath, package);
        if (error == 0) error = StoreFolder(infPath, folder);
        if (error != 0) return error;
        const std::filesystem::path source = std::filesystem::path(infPath).parent_path();
        std::error_code failure;
        // A failure to create the folder shows up as the failure of the first copy below.
        std::filesystem::create_directories(folder, failure);
        for (const std::string& name :
             {std::filesystem::path(infPath).filename().string(), package.catalogFile, package.driverFile}) {
            std::filesystem::copy_file(source / name, std::filesystem::path(folder) / name,
                                       std::filesystem::copy_options::overwrite_existing, failure);
            if (failure) return kErrorCannotCopy;
        }
        // The manager splits a binary path at blanks: one that holds any is quoted, as Windows reads it.
        package.service.binaryPath = folder + "/" + package.driverFile;
        if (package.service.binaryPath.find_first_of(" \t") != std::string::npos) {
            package.service.binaryPath = "\"" + package.service.binaryPath + "\"";
        }
        // The service is created in the system service manager with the stored driver file as its
        // image.
        IServiceControl& services = SystemServiceControl();
        ScopedServiceControlHandle manager(services);
        error = services.OpenManager(kScManagerCreateService | kScManagerConnect, manager.Out());
        if (error != 0) return error;
        ScopedServiceControlHandle service(services);
        error = services.CreateConfigured(manager.Get(), package.serviceName, kServiceAllAccess, package.service,
                                          service.Out());
        // An existing service counts as success and keeps its old configuration, including its old
        // image path.
        return error == kErrorServiceExists ? 0 : error;
    }

    // Removes only the store folder; the service that Install created stays.
    uint32_t Uninstall(const std::string& infPath, uint32_t, bool& needsReboot) override {
        needsReboot = false;
        std::string folder;
        const uint32_t error = StoreFolder(infPath, folder);
        if (error != 0) return error;
        std::error_code failure;
        // A missing folder gives kErrorFileNotFound, and any failure to remove the folder is
        // reported as kErrorAccessDenied.
        if (!std::filesystem::exists(folder, failure)) return kErrorFileNotFound;
        std::filesystem::remove_all(folder, failure);
        return failure ? kErrorAccessDenied : 0;
    }
};

}  // namespace

IDriverPackages& SystemDriverPackages() {
    static LinuxDriverPackages packages;
    return packages;
}

}  // namespace qvsky::platform
