/*
 * Decides whether the installed driver service already is the package an INF describes, so an
 * install can skip replacement. InstalledPackageMatches compares the INF's service values with a
 * ServiceSnapshot and normalizes the snapshot's image path to a full path. It requires that path
 * inside the driver store's file repository, then byte-compares the INF, catalog and driver file
 * beside the INF with their copies beside the image. The cheap comparisons come first, and any
 * failure answers false.
 */
#include "driverinstaller/package_match.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "driverinstaller/inf_package.h"
#include "driverinstaller/paths.h"
#include "platform/file_names/file_names.h"
#include "platform/shared_read/shared_read.h"
#include "platform/text/text.h"

namespace qvsky::driverinstaller {
namespace {

constexpr size_t kCompareBlock = 65536;
// The Windows directory, measured in UTF-16 units, must be 1 to 259 long.
constexpr size_t kWindowsDirectoryCapacity = 260;

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// Order matters and case does not: {"BFE","TcpIp"} matches {"bfe","tcpip"} but not
// {"TcpIp","BFE"}.
bool SameDependencies(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!EqualIgnoringCase(a[i], b[i])) return false;
    }
    return true;
}

}  // namespace

std::string NormalizeImagePath(const InstallerPlatform& platform, const std::string& imagePath) {
    std::string path = imagePath;
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
    if (StartsWithIgnoringCase(path, "\\??\\")) path.erase(0, 4);
    constexpr std::string_view kSystemRoot = "\\SystemRoot";
    if (StartsWithIgnoringCase(path, kSystemRoot)) {
        std::string windows;
        if (platform.windowsDirectory(windows) != 0) return {};
        const size_t length = platform::Utf8ToUtf16(windows).size();
        if (length < 1 || length >= kWindowsDirectoryCapacity) return {};
        path = windows + path.substr(kSystemRoot.size());
    } else if (path.find('%') != std::string::npos) {
        std::string expanded;
        if (platform::ExpandEnvironment(path, expanded) != 0 || expanded.empty()) return {};
        path = expanded;
    }
    return GetFullPath(path);
}

// Reads both files in 64 KiB blocks. A failed open, size or read, unequal sizes or unequal read
// counts all answer false. A zero-byte read on both files marks the end, with every block equal.
bool FilesAreIdentical(const std::string& pathA, const std::string& pathB) {
    platform::SharedReadFile a;
    platform::SharedReadFile b;
    if (a.Open(pathA) != 0 || b.Open(pathB) != 0) return false;
    uint64_t sizeA = 0;
    uint64_t sizeB = 0;
    if (a.Size(sizeA) != 0 || b.Size(sizeB) != 0 || sizeA != sizeB) return false;
    std::vector<unsigned char> blockA(kCompareBlock);
    std::vector<unsigned char> blockB(kCompareBlock);
    for (;;) {
        size_t readA = 0;
        size_t readB = 0;
        if (a.Read(blockA.data(), blockA.size(), readA) != 0 || b.Read(blockB.data(), blockB.size(), readB) != 0 ||
            readA != readB) {
            return false;
        }
        if (readA == 0) return true;
        if (!std::equal(blockA.begin(), blockA.begin() + static_cast<std::ptrdiff_t>(readA), blockB.begin())) {
            return false;
        }
    }
}

bool InstalledPackageMatches(const InstallerPlatform& platform, const std::string& infPath,
                             const ServiceSnapshot& snapshot) {
    InfPackageInfo package;
    // Only a single-file package placed in the driver store can match. Anything else is replaced.
    if (!ReadInfPackageInfo(platform, infPath, package) || !package.installsToDriverStore ||
        package.driverFiles.size() != 1) {
        return false;
    }
    InfServiceInfo service;
    if (!ReadInfServiceInfo(platform, infPath, service)) return false;
    // The display name is compared ignoring case, while the three numbers must be exactly equal.
    if (!EqualIgnoringCase(snapshot.displayName, service.displayName) || snapshot.serviceType != service.serviceType ||
        snapshot.startType != service.startType || snapshot.errorControl != service.errorControl ||
        !SameDependencies(snapshot.dependencies, service.dependencies)) {
        return false;
    }
    std::string image;
    // GetFullPath may throw from inside NormalizeImagePath, and that counts as no match.
    try {
        image = NormalizeImagePath(platform, snapshot.binaryPathName);
    } catch (const std::runtime_error&) {
        return false;
    }
    const std::string& driverFile = package.driverFiles.front();
    if (image.empty() || !EqualIgnoringCase(FileNameOf(image), driverFile)) return false;
    const std::string imageDirectory = DirectoryOf(image);
    const char separator = platform::PathSeparator();
    // With a backslash separator this is \system32\driverstore\filerepository\, which is looked
    // for anywhere in the lowered image directory.
    const std::string repository =
        std::string(1, separator) + "system32" + separator + "driverstore" + separator + "filerepository" + separator;
    const std::string lowered = Lowered(imageDirectory);
    if (lowered.size() < repository.size() || lowered.find(repository) == std::string::npos) {
        return false;
    }
    const std::string infDirectory = DirectoryOf(infPath);
    // The INF must also sit beside the image under its own file name. && stops at the first pair
    // that differs.
    return FilesAreIdentical(infPath, JoinPath(imageDirectory, FileNameOf(infPath))) &&
           FilesAreIdentical(JoinPath(infDirectory, package.catalogFile),
                             JoinPath(imageDirectory, package.catalogFile)) &&
           FilesAreIdentical(JoinPath(infDirectory, driverFile), image);
}

}  // namespace qvsky::driverinstaller
