// The stand-in Windows version from the state directory, and this machine's architecture.
#include "platform/os_version/os_version.h"

#include <sys/utsname.h>

#include <cstdio>
#include <string>

#include "platform/file/file.h"
#include "platform/runtime_dirs/runtime_dirs_linux.h"

namespace qvsky::platform {
namespace {

// Windows 10 22H2: a supported release.
constexpr OsVersion kDefaultVersion{0, 10, 0, 19045};

}  // namespace

std::optional<OsVersion> QueryOsVersion() {
    const std::optional<std::string> text = ReadWholeFile(StateDirectory() + "/windows_version");
    // A missing file falls back to the default, so this backend never answers nullopt, and status
    // is always 0.
    if (!text) return kDefaultVersion;
    OsVersion version;
    char end = 0;
    // The trailing %c reads at most one character after the build number. If the text ends right
    // after the build, sscanf returns 3 and end stays 0. A newline is also accepted, so
    // "6.1.7601\n" gives 6, 1 and 7601, while "6.1.7601x" or "seven" falls back.
    if (std::sscanf(text->c_str(), "%u.%u.%u%c", &version.major, &version.minor, &version.build, &end) < 3 ||
        (end != 0 && end != '\n')) {
        return kDefaultVersion;
    }
    return version;
}

uint32_t NativeProcessorArchitecture() {
    utsname name{};
    if (uname(&name) != 0) return kProcessorArchitectureUnknown;
    const std::string machine = name.machine;
    if (machine == "x86_64") return kProcessorArchitectureAmd64;
    if (machine == "i386" || machine == "i686") return kProcessorArchitectureIntel;
    if (machine == "aarch64") return kProcessorArchitectureArm64;
    // Any other machine string, such as armv7l, gives Unknown.
    return kProcessorArchitectureUnknown;
}

bool RunsUnderWow64() { return false; }

}  // namespace qvsky::platform
