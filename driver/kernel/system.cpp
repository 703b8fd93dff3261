// The system as the driver sees it at start-up: its version, the routines it exports by name (with a
// stand-in NtQuerySystemInformation for the pool-zeroing query), the Rtl helpers and debug output.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "driver/kernel/host_control.h"
#include "driver/kernel/host_internal.h"

namespace qvsky::kernel {
namespace {

// The only information class StandInNtQuerySystemInformation answers; any other gives
// STATUS_INVALID_INFO_CLASS.
constexpr ULONG kSystemPoolZeroingInformation = 227;

NTSTATUS NTAPI StandInNtQuerySystemInformation(ULONG SystemInformationClass, PVOID SystemInformation,
                                               ULONG SystemInformationLength, PULONG ReturnLength);

// What tests may change; the defaults are the system the driver expects.
struct SystemSettings {
    OsVersion version;
    // Names that MmGetSystemRoutineAddress resolves; by default only NtQuerySystemInformation.
    std::map<std::string, PVOID> routines{
        {"NtQuerySystemInformation", reinterpret_cast<PVOID>(&StandInNtQuerySystemInformation)}};
    // The zeroing query returns a failing status as it is, before looking at the buffer.
    NTSTATUS zeroingStatus = STATUS_SUCCESS;
    UCHAR zeroingSupported = 1;
};

// The mutex lives outside SystemSettings so a reset can reassign the settings without touching the
// lock it holds.
struct SystemState : SystemSettings {
    std::mutex lock;
};

// A function-local static, constructed once on first use.
SystemState& TheSystem() {
    static SystemState system;
    return system;
}

// Reports zeroing support as one byte; a configured failure is checked before the buffer length,
// and ReturnLength is optional.
NTSTATUS NTAPI StandInNtQuerySystemInformation(ULONG SystemInformationClass, PVOID SystemInformation,
                                               ULONG SystemInformationLength, PULONG ReturnLength) {
    if (SystemInformationClass != kSystemPoolZeroingInformation) {
        return STATUS_INVALID_INFO_CLASS;
    }
    SystemState& system = TheSystem();
    std::lock_guard guard(system.lock);
    if (!NT_SUCCESS(system.zeroingStatus)) {
        return system.zeroingStatus;
    }
    if (SystemInformationLength < 1) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    *static_cast<PUCHAR>(SystemInformation) = system.zeroingSupported;
    if (ReturnLength != NULL) {
        *ReturnLength = 1;
    }
    return STATUS_SUCCESS;
}

// Encodes one code point as 1 to 4 UTF-8 bytes; 0xE9 gives 0xC3 then 0xA9.
void AppendUtf8(std::string& text, ULONG c) {
    if (c < 0x80) {
        text += static_cast<char>(c);
    } else if (c < 0x800) {
        text += static_cast<char>(0xC0 | (c >> 6));
        text += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        text += static_cast<char>(0xE0 | (c >> 12));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | (c >> 18));
        text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

// Length is in bytes, so 6 bytes give 3 WCHARs, each encoded on its own; a NULL string or buffer
// gives an empty result.
std::string TextOf(PCUNICODE_STRING text) {
    std::string result;
    if (text == NULL || text->Buffer == NULL) {
        return result;
    }
    for (USHORT i = 0; i < text->Length / sizeof(WCHAR); ++i) {
        AppendUtf8(result, static_cast<ULONG>(text->Buffer[i]));
    }
    return result;
}

PVOID DefaultNtQuerySystemInformation() { return reinterpret_cast<PVOID>(&StandInNtQuerySystemInformation); }

void SetOsVersion(const OsVersion& version) {
    Locked(TheSystem(), [&version](SystemState& system) { system.version = version; });
}

// A null address removes the name, so lookups for it return NULL.
void SetSystemRoutine(const std::string& name, PVOID address) {
    Locked(TheSystem(), [&](SystemState& system) {
        if (address == nullptr) {
            system.routines.erase(name);
        } else {
            system.routines[name] = address;
        }
    });
}

void SetPoolZeroingAnswer(NTSTATUS status, UCHAR supported) {
    Locked(TheSystem(), [=](SystemState& system) {
        system.zeroingStatus = status;
        system.zeroingSupported = supported;
    });
}

// True only when the query status succeeds and the byte is non-zero.
bool PoolZeroingSupported() {
    return Locked(TheSystem(),
                  [](SystemState& system) { return NT_SUCCESS(system.zeroingStatus) && system.zeroingSupported != 0; });
}

// Resets only the SystemSettings base, leaving the mutex held by Locked alone.
void ResetSystemControls() {
    Locked(TheSystem(), [](SystemState& system) { static_cast<SystemSettings&>(system) = SystemSettings{}; });
}

void ResetKernelControls() {
    ResetClockControls();
    ResetPoolControls();
    ResetSystemControls();
    ResetIoControls();
    ResetFilteringControls();
    ResetNetBufferControls();
}

}  // namespace qvsky::kernel

using namespace qvsky::kernel;

extern "C" {

// The caller's size field must be at least the structure size; a configured failure status is
// returned before any field is filled.
NTSTATUS NTAPI RtlGetVersion(PRTL_OSVERSIONINFOW lpVersionInformation) {
    if (lpVersionInformation->dwOSVersionInfoSize < sizeof(RTL_OSVERSIONINFOW)) {
        return STATUS_INVALID_PARAMETER;
    }
    SystemState& system = TheSystem();
    std::lock_guard guard(system.lock);
    if (!NT_SUCCESS(system.version.status)) {
        return system.version.status;
    }
    lpVersionInformation->dwMajorVersion = system.version.major;
    lpVersionInformation->dwMinorVersion = system.version.minor;
    lpVersionInformation->dwBuildNumber = system.version.build;
    lpVersionInformation->dwPlatformId = 2;
    lpVersionInformation->szCSDVersion[0] = 0;
    return STATUS_SUCCESS;
}

// TRUE for any version up to the configured ntddi.
BOOLEAN NTAPI RtlIsNtDdiVersionAvailable(ULONG Version) {
    SystemState& system = TheSystem();
    std::lock_guard guard(system.lock);
    return Version <= system.version.ntddi ? TRUE : FALSE;
}

// The name is converted to UTF-8 and must match a key exactly.
PVOID NTAPI MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "MmGetSystemRoutineAddress");
    const std::string name = TextOf(SystemRoutineName);
    SystemState& system = TheSystem();
    std::lock_guard guard(system.lock);
    const auto found = system.routines.find(name);
    return found == system.routines.end() ? NULL : found->second;
}

// Counts WCHARs up to the terminator: L"ab" gives Length 4 and MaximumLength 6, and NULL gives 0,
// 0 and a NULL buffer.
VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    USHORT length = 0;
    if (SourceString != NULL) {
        while (SourceString[length] != 0) {
            ++length;
        }
    }
    DestinationString->Length = (USHORT)(length * sizeof(WCHAR));
    DestinationString->MaximumLength = SourceString != NULL ? (USHORT)((length + 1) * sizeof(WCHAR)) : 0;
    DestinationString->Buffer = const_cast<PWCH>(SourceString);
}

// Counts leading equal bytes, stopping at the first difference or at Length; "abc" against "abd"
// with Length 3 gives 2.
SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
    const auto* left = static_cast<const UCHAR*>(Source1);
    const auto* right = static_cast<const UCHAR*>(Source2);
    SIZE_T equal = 0;
    while (equal < Length && left[equal] == right[equal]) {
        ++equal;
    }
    return equal;
}

// Prints only when QVSKY_KERNEL_DEBUG is set to any value; component and level are ignored, and
// the result is 0 either way.
ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...) {
    UNREFERENCED_PARAMETER(ComponentId);
    UNREFERENCED_PARAMETER(Level);
    if (std::getenv("QVSKY_KERNEL_DEBUG") == nullptr) {
        return 0;
    }
    va_list arguments;
    va_start(arguments, Format);
    std::vfprintf(stderr, Format, arguments);
    va_end(arguments);
    return 0;
}

}  // extern "C"
