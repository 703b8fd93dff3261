// Names and attributes of files: full paths, the separator, environment references, attributes.
//
// Windows: GetFullPathNameW, ExpandEnvironmentStringsW, GetFileAttributesW, SetFileAttributesW.
// Linux: a full path is the name made absolute against the working directory with "." and ".."
// resolved in the name (links are not followed); "%SystemRoot%" and "%windir%" are the stand-in
// Windows directory (system_dirs), other "%NAME%" come from the environment; attributes are
// FILE_ATTRIBUTE_DIRECTORY or FILE_ATTRIBUTE_NORMAL.
//
// Every call returns 0 or the Windows error number.
#pragma once

#include <cstdint>
#include <string>

namespace qvsky::platform {

inline constexpr uint32_t kFileAttributeDirectory = 0x10;
inline constexpr uint32_t kFileAttributeNormal = 0x80;

// "\" on Windows, "/" on Linux.
char PathSeparator();

uint32_t FullPathName(const std::string& path, std::string& full);

// "%NAME%" replaced by the variable's value; a name without a value stays as it is.
uint32_t ExpandEnvironment(const std::string& text, std::string& expanded);

uint32_t QueryFileAttributes(const std::string& path, uint32_t& attributes);

// Clears read-only and the other attributes (FILE_ATTRIBUTE_NORMAL).
uint32_t SetNormalFileAttributes(const std::string& path);

}  // namespace qvsky::platform
