// Paths as the driver installer builds them.
#pragma once

#include <string>
#include <string_view>

namespace qvsky::driverinstaller {

// The full path (GetFullPathNameW); throws std::runtime_error "GetFullPathNameW failed".
std::string GetFullPath(const std::string& path);

// The name below the directory, with one separator between them.
std::string JoinPath(std::string_view directory, std::string_view name);

// The parts before and after the last separator.
std::string DirectoryOf(const std::string& path);
std::string FileNameOf(const std::string& path);

// ASCII letters folded, the way the names compared here are written.
std::string Lowered(std::string_view text);
bool EqualIgnoringCase(std::string_view a, std::string_view b);

}  // namespace qvsky::driverinstaller
