/*
 * Reads the two views of the driver package's INF that the installer needs. Each call opens the
 * file afresh through platform::OpenInfFile and resets its output first. ReadInfPackageInfo takes
 * the catalog name, the DestinationDirs number for DriverCopyFiles and every nonempty
 * DriverCopyFiles entry, then requires each named file to be a bare name. ReadInfServiceInfo picks
 * the DefaultInstall services section decorated for the native architecture, follows its
 * AddService line to the service section, and reads the display name, three numbers and the
 * dependency list. Each problem is written through platform.writeError before false is returned.
 */
#include "driverinstaller/inf_package.h"

#include <memory>

#include "driverinstaller/error_text.h"
#include "platform/inf_file/inf_file.h"

namespace qvsky::driverinstaller {
namespace {

using platform::InfFile;
using platform::InfLine;

constexpr size_t kPackageFieldCapacity = 260;
constexpr size_t kServiceFieldCapacity = 256;

// True only when the key's first line in the section is found and its field at index reads, with
// both calls returning 0.
bool ReadString(InfFile& inf, const std::string& section, const std::string& key, uint32_t index, size_t capacity,
                std::string& value) {
    InfLine line;
    return inf.FindFirstLine(section, key, line) == 0 && inf.StringField(line, index, capacity, value) == 0;
}

// Reads field 1 of the key's first line. A negative number wraps in the cast, so -1 becomes
// 4294967295.
bool ReadInteger(InfFile& inf, const std::string& section, const std::string& key, uint32_t& value) {
    InfLine line;
    int32_t number = 0;
    if (inf.FindFirstLine(section, key, line) != 0 || inf.IntField(line, 1, number) != 0) return false;
    value = static_cast<uint32_t>(number);
    return true;
}

}  // namespace

// Any slash, any backslash, or ".." anywhere rejects the name: "QVWarden64.sys" passes, but
// "drivers/x.sys" and "a..b.sys" do not. An empty string passes.
bool IsBareFileName(const std::string& name) {
    return name.find_first_of("\\/") == std::string::npos && name.find("..") == std::string::npos;
}

bool ReadInfPackageInfo(const InstallerPlatform& platform, const std::string& infPath, InfPackageInfo& info) {
    info = {};
    std::unique_ptr<InfFile> inf;
    uint32_t errorLine = 0;
    const uint32_t openError = platform::OpenInfFile(infPath, errorLine, inf);
    if (openError != 0) {
        platform.writeError("SetupOpenInfFile failed for QVWarden INF at line " + std::to_string(errorLine) + ": " +
                            FormatWin32Error(openError) + "\n");
        return false;
    }
    // ok collects the CatalogFile and DestinationDirs problems so that both get reported. From
    // DriverCopyFiles on, a failure returns at once.
    bool ok = true;
    if (!ReadString(*inf, "Version", "CatalogFile", 1, kPackageFieldCapacity, info.catalogFile) ||
        info.catalogFile.empty()) {
        // A failed read may have left partial text. Clearing it makes the final check fail and
        // keeps the catalog out of the bare-name check.
        info.catalogFile.clear();
        platform.writeError("QVWarden INF does not define a CatalogFile.\n");
        ok = false;
    }
    uint32_t directory = 0;
    if (ReadInteger(*inf, "DestinationDirs", "DriverCopyFiles", directory)) {
        // Any other number still reads successfully but leaves the flag false. RunUninstall then
        // skips UninstallDriverPackage, and InstalledPackageMatches answers false.
        info.installsToDriverStore = directory == 13;
    } else {
        platform.writeError("QVWarden INF does not define DestinationDirs/DriverCopyFiles.\n");
        ok = false;
    }
    InfLine line;
    // The search uses an empty key. Each line of the section is then walked by FindNextLine until
    // it returns nonzero.
    if (inf->FindFirstLine("DriverCopyFiles", "", line) != 0) {
        platform.writeError("QVWarden INF does not define DriverCopyFiles.\n");
        return false;
    }
    do {
        std::string name;
        const uint32_t error = inf->StringField(line, 1, kPackageFieldCapacity, name);
        if (error != 0) {
            platform.writeError("Unable to read QVWarden DriverCopyFiles entry: " + FormatWin32Error(error) + "\n");
            return false;
        }
        // Lines with an empty first field are skipped. If every line is empty, driverFiles stays
        // empty and the final check fails without a message of its own.
        if (!name.empty()) info.driverFiles.push_back(name);
    } while (inf->FindNextLine(line) == 0);
    // The names are joined to the drivers folder and the driver store: one that could leave them
    // makes the INF malformed.
    std::vector<std::string> names = info.driverFiles;
    if (!info.catalogFile.empty()) names.push_back(info.catalogFile);
    for (const std::string& name : names) {
        if (!IsBareFileName(name)) {
            platform.writeError("QVWarden INF names a file that is not a bare file name: " + name + "\n");
            return false;
        }
    }
    return ok && !info.catalogFile.empty() && !info.driverFiles.empty();
}

bool ReadInfServiceInfo(const InstallerPlatform& platform, const std::string& infPath, InfServiceInfo& info) {
    info = {};
    std::string decoration;
    // Only x86 and amd64 have a decorated section name. Any other architecture is refused before
    // the file is opened.
    const uint32_t architecture = platform.nativeArchitecture();
    if (architecture == platform::kProcessorArchitectureIntel) {
        decoration = "NTx86";
    } else if (architecture == platform::kProcessorArchitectureAmd64) {
        decoration = "NTamd64";
    } else {
        platform.writeError("Unsupported native processor architecture in QVWarden INF.\n");
        return false;
    }
    std::unique_ptr<InfFile> inf;
    uint32_t errorLine = 0;
    const uint32_t openError = platform::OpenInfFile(infPath, errorLine, inf);
    if (openError != 0) {
        platform.writeError("SetupOpenInfFile failed for QVWarden service metadata at line " +
                            std::to_string(errorLine) + ": " + FormatWin32Error(openError) + "\n");
        return false;
    }
    // Starts false, so a missing AddService line or an empty section name ends in the single
    // malformed message below.
    bool ok = false;
    std::string serviceSection;
    // Field 3 of the AddService line names the section that holds the service's values.
    if (ReadString(*inf, "DefaultInstall." + decoration + ".Services", "AddService", 3, kServiceFieldCapacity,
                   serviceSection) &&
        !serviceSection.empty()) {
        ok = ReadString(*inf, serviceSection, "DisplayName", 1, kServiceFieldCapacity, info.displayName) &&
             !info.displayName.empty();
        // The read comes before && ok, so each value is still read and filled even after an
        // earlier one failed.
        ok = ReadInteger(*inf, serviceSection, "ServiceType", info.serviceType) && ok;
        ok = ReadInteger(*inf, serviceSection, "StartType", info.startType) && ok;
        ok = ReadInteger(*inf, serviceSection, "ErrorControl", info.errorControl) && ok;
        InfLine line;
        uint32_t count = 0;
        // A Dependencies line is required. Each field from 1 to count inclusive is read and empty
        // fields are dropped. A failing field marks the metadata malformed without stopping the
        // loop.
        if (inf->FindFirstLine(serviceSection, "Dependencies", line) == 0 && inf->FieldCount(line, count) == 0) {
            for (uint32_t index = 1; index <= count; ++index) {
                std::string dependency;
                if (inf->StringField(line, index, kServiceFieldCapacity, dependency) != 0) {
                    ok = false;
                } else if (!dependency.empty()) {
                    info.dependencies.push_back(dependency);
                }
            }
        } else {
            ok = false;
        }
    }
    if (!ok) {
        platform.writeError("QVWarden INF service metadata is incomplete or malformed.\n");
        return false;
    }
    return true;
}

}  // namespace qvsky::driverinstaller
