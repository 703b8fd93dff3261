// The stand-in Windows directory in the state directory.
#include "platform/system_dirs/system_dirs.h"

#include <filesystem>

#include "platform/runtime_dirs/runtime_dirs_linux.h"

namespace qvsky::platform {
namespace {

// Creates the directory and any missing parents, an existing one counting as success; any failure
// answers 3, so callers get a Windows error number as they would on Windows.
uint32_t Ensure(const std::string& directory) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    return error ? 3 : 0;  // ERROR_PATH_NOT_FOUND
}

}  // namespace

uint32_t WindowsDirectory(std::string& directory) {
    directory = StateDirectory() + "/windows";
    return Ensure(directory);
}

// Built from the state directory directly rather than through WindowsDirectory, yet Ensure also
// creates the windows directory as its parent.
uint32_t SystemDirectory(std::string& directory) {
    directory = StateDirectory() + "/windows/system32";
    return Ensure(directory);
}

}  // namespace qvsky::platform
