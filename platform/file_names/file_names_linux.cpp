// Full paths made lexically, environment references, and attributes from stat.
#include "platform/file_names/file_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/file/errno_linux.h"
#include "platform/system_dirs/system_dirs.h"
#include "platform/win_error.h"

namespace qvsky::platform {
namespace {

// Compares byte by byte, folded with std::tolower. The cast to unsigned char keeps bytes above 127
// from reaching tolower as negative values.
bool SameNameIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The stand-in Windows directory answers for the names Windows gives it.
std::optional<std::string> ValueOf(const std::string& name) {
    // The names are matched without case, so "systemroot" and "WINDIR" match too.
    if (SameNameIgnoringCase(name, "SystemRoot") || SameNameIgnoringCase(name, "windir")) {
        std::string directory;
        // If the directory cannot be found, the reference stays unexpanded.
        if (WindowsDirectory(directory) != 0) return std::nullopt;
        return directory;
    }
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace

char PathSeparator() { return '/'; }

uint32_t FullPathName(const std::string& path, std::string& full) {
    // An empty name is refused as an invalid name, and so is one with an embedded NUL, which the C
    // calls would cut short.
    if (path.empty() || path.find('\0') != std::string::npos) return kErrorInvalidName;
    std::error_code error;
    // absolute prepends the working directory to a relative path only. lexically_normal then
    // resolves "." and ".." without touching the disk, so "/t/a/../b.sys" becomes "/t/b.sys".
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) return WindowsErrorFromErrno(error.value(), path);
    std::string normal = absolute.lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    full = normal;
    return 0;
}

uint32_t ExpandEnvironment(const std::string& text, std::string& expanded) {
    std::string result;
    for (size_t at = 0; at < text.size();) {
        const size_t open = text.find('%', at);
        const size_t close = open == std::string::npos ? std::string::npos : text.find('%', open + 1);
        if (close == std::string::npos) {
            result.append(text, at, std::string::npos);
            break;
        }
        result.append(text, at, open - at);
        const std::string name = text.substr(open + 1, close - open - 1);
        // "%%" gives an empty name, which is never looked up. "a%%b" is copied as it stands.
        const std::optional<std::string> value = name.empty() ? std::nullopt : ValueOf(name);
        if (value) {
            result += *value;
            at = close + 1;
        } else {
            // The second "%" may open the next reference.
            result += "%" + name;
            // For "100% of %HOME%", the name " of " has no value, so "% of " is copied. The scan
            // then restarts at the second "%", which opens %HOME%.
            at = close;
        }
    }
    expanded = result;
    return 0;
}

uint32_t QueryFileAttributes(const std::string& path, uint32_t& attributes) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return WindowsErrorFromErrno(errno, path);
    // Only the directory bit is told apart. stat follows links, so a link reports its target.
    attributes = S_ISDIR(status.st_mode) ? kFileAttributeDirectory : kFileAttributeNormal;
    return 0;
}

uint32_t SetNormalFileAttributes(const std::string& path) {
    // Linux files carry no such attributes: only the file must be there.
    struct stat status {};
    // The call only checks that the path exists, and a missing path gives its error.
    return stat(path.c_str(), &status) != 0 ? WindowsErrorFromErrno(errno, path) : 0;
}

}  // namespace qvsky::platform
