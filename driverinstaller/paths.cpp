/*
 * String helpers for installer paths, using the platform's separator and ASCII-only case folding.
 */
#include "driverinstaller/paths.h"

#include <stdexcept>

#include "platform/file_names/file_names.h"

namespace qvsky::driverinstaller {

std::string GetFullPath(const std::string& path) {
    std::string full;
    // A non-zero result from platform::FullPathName is turned into an exception.
    if (platform::FullPathName(path, full) != 0) throw std::runtime_error("GetFullPathNameW failed");
    return full;
}

std::string JoinPath(std::string_view directory, std::string_view name) {
    std::string path(directory);
    // A separator is added only when the directory is non-empty and lacks one. With a backslash
    // separator, "dir" and "a.sys" give "dir\a.sys". An empty directory gives just the name.
    if (!path.empty() && path.back() != platform::PathSeparator()) path.push_back(platform::PathSeparator());
    path.append(name);
    return path;
}

std::string DirectoryOf(const std::string& path) {
    const size_t at = path.rfind(platform::PathSeparator());
    // With no separator, DirectoryOf gives "" and FileNameOf gives the whole path. For example,
    // "a\b\c.sys" splits into "a\b" and "c.sys".
    return at == std::string::npos ? std::string() : path.substr(0, at);
}

std::string FileNameOf(const std::string& path) {
    const size_t at = path.rfind(platform::PathSeparator());
    return at == std::string::npos ? path : path.substr(at + 1);
}

std::string Lowered(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        // Only A–Z are folded. All other bytes, including non-ASCII UTF-8, stay unchanged.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) { return Lowered(a) == Lowered(b); }

}  // namespace qvsky::driverinstaller
