// The running Windows version, the native processor architecture and whether a 32-bit process runs
// under WOW64.
//
// Windows: RtlGetVersion resolved at run time in the loaded ntdll.dll, GetNativeSystemInfo,
// IsWow64Process on the current process.
// Linux: a stand-in version in the state directory ("windows_version": "MAJOR.MINOR.BUILD" on one
// line; supported Windows 10 build 19045 when there is none), the machine's own architecture, and
// never WOW64.
#pragma once

#include <cstdint>
#include <optional>

namespace qvsky::platform {

inline constexpr uint32_t kProcessorArchitectureIntel = 0;
inline constexpr uint32_t kProcessorArchitectureArm64 = 12;
inline constexpr uint32_t kProcessorArchitectureAmd64 = 9;
inline constexpr uint32_t kProcessorArchitectureUnknown = 0xFFFF;

struct OsVersion {
    uint32_t status = 0;  // RtlGetVersion's NTSTATUS
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
};

// Nothing when RtlGetVersion cannot be resolved.
std::optional<OsVersion> QueryOsVersion();

// GetNativeSystemInfo's wProcessorArchitecture.
uint32_t NativeProcessorArchitecture();

// IsWow64Process on the current process succeeded and answered true.
bool RunsUnderWow64();

}  // namespace qvsky::platform
