// RtlGetVersion from the loaded ntdll.dll (its answer does not depend on the program's manifest),
// GetNativeSystemInfo and IsWow64Process.
#include "platform/os_version/os_version.h"

#include <windows.h>

namespace qvsky::platform {
namespace {

// The leading members of OSVERSIONINFOW, which is 276 bytes long.
struct VersionInfo {
    ULONG size;
    ULONG major;
    ULONG minor;
    ULONG build;
    ULONG platformId;
    WCHAR servicePack[128];
};
static_assert(sizeof(VersionInfo) == 276);

using RtlGetVersionFunction = LONG(WINAPI*)(VersionInfo*);

}  // namespace

std::optional<OsVersion> QueryOsVersion() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return std::nullopt;
    const auto function =
        reinterpret_cast<RtlGetVersionFunction>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    if (function == nullptr) return std::nullopt;
    VersionInfo info{};
    info.size = sizeof(info);
    const LONG status = function(&info);
    return OsVersion{static_cast<uint32_t>(status), info.major, info.minor, info.build};
}

uint32_t NativeProcessorArchitecture() {
    SYSTEM_INFO info{};
    GetNativeSystemInfo(&info);
    return info.wProcessorArchitecture;
}

bool RunsUnderWow64() {
    BOOL wow64 = FALSE;
    return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

}  // namespace qvsky::platform
