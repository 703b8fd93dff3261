// The Windows directory and the system directory.
//
// Windows: GetWindowsDirectoryW (260 characters), GetSystemDirectoryW (its buffer grown when 260
// characters do not suffice).
// Linux: a stand-in Windows directory "windows" in the state directory, with "system32" in it.
//
// Every call returns 0 or the Windows error number.
#pragma once

#include <cstdint>
#include <string>

namespace qvsky::platform {

uint32_t WindowsDirectory(std::string& directory);
uint32_t SystemDirectory(std::string& directory);

}  // namespace qvsky::platform
