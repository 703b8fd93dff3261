// Machine facts from the Windows calls: __cpuid, GetSystemFirmwareTable, GetSystemInfo,
// GlobalMemoryStatusEx, the registry (the machine GUID through the registry facility) and
// GetComputerNameA.
#include "platform/system_info/system_info.h"

#include <windows.h>
#include <cpuid.h>

#include <vector>

#include "platform/registry/registry.h"
#include "platform/text/wide_win32.h"

namespace qvsky::platform {
namespace {

// 'RSMB' as the four-character provider code the call expects.
constexpr DWORD kRawSmbiosProvider = (DWORD{'R'} << 24) | (DWORD{'S'} << 16) | (DWORD{'M'} << 8) | DWORD{'B'};

// Each call queries the system anew; the object keeps no state between calls.
class Win32SystemInfo final : public ISystemInfo {
public:
    CpuidRegisters Cpuid(uint32_t leaf) override {
        CpuidRegisters registers;
        // Subleaf 0 is passed for every leaf, as on Linux, so both backends answer a leaf alike.
        __cpuid_count(leaf, 0, registers.eax, registers.ebx, registers.ecx, registers.edx);
        return registers;
    }

    uint32_t ReadSmbiosTable(std::span<uint8_t> buffer) override {
        // An empty span becomes a null buffer of size 0, which makes the call answer only the size
        // the table needs.
        return GetSystemFirmwareTable(kRawSmbiosProvider, 0, buffer.empty() ? nullptr : buffer.data(),
                                      static_cast<DWORD>(buffer.size()));
    }

    SystemFacts GetSystemFacts() override {
        SYSTEM_INFO info{};
        GetSystemInfo(&info);
        SystemFacts facts;
        facts.processorCount = info.dwNumberOfProcessors;
        facts.processorArchitecture = info.wProcessorArchitecture;
        facts.processorLevel = info.wProcessorLevel;
        facts.processorRevision = info.wProcessorRevision;
        facts.pageSize = info.dwPageSize;
        MEMORYSTATUSEX memory{};
        memory.dwLength = sizeof memory;
        // When GlobalMemoryStatusEx fails, the total stays absent rather than 0; dwLength must be
        // set before the call.
        if (GlobalMemoryStatusEx(&memory)) facts.totalPhysicalMemory = memory.ullTotalPhys;
        return facts;
    }

    std::string MachineGuid() override {
        // The 64-bit view first, then the plain read right, then query-value alone: the first key
        // that opens is the only one asked.
        for (const uint32_t access : {kKeyRead | kKeyWow64View64, kKeyRead, kKeyQueryValue}) {
            RegistryKeyResult opened = SystemRegistry().OpenKey("SOFTWARE\\Microsoft\\Cryptography", access);
            // A failed open moves on to the next access right, and the open error itself is not
            // reported.
            if (opened.error != 0) continue;
            // 256 characters, as many as the ANSI value's 256 bytes hold.
            const RegistryValue value = opened.key->Query("MachineGuid", 512);
            // A read error after a successful open answers empty, without trying the remaining
            // access rights.
            if (value.error != 0) return {};
            // Data that RegistryStringText cannot turn into text also ends as an empty GUID.
            return RegistryStringText(value.data).value_or(std::string());
        }
        return {};
    }

    std::optional<std::string> ComputerName() override {
        char buffer[256] = {};
        // size carries the buffer's capacity in and the name's length out; the zeroed buffer keeps
        // strnlen within bounds.
        DWORD size = sizeof buffer;
        if (!GetComputerNameA(buffer, &size)) return std::nullopt;
        return std::string(buffer, strnlen(buffer, sizeof buffer));
    }

    std::optional<std::u16string> CurrentVersionValue(std::u16string_view name) override {
        const std::wstring valueName = ToWide(name);
        constexpr const wchar_t* kKey = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
        DWORD bytes = 0;
        // The first call passes no buffer and so only learns the byte count, and RRF_RT_REG_SZ
        // makes a value of another type fail here. Two bytes or fewer hold at most a lone NUL, so
        // such a value counts as absent.
        if (RegGetValueW(HKEY_LOCAL_MACHINE, kKey, valueName.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
                ERROR_SUCCESS ||
            bytes <= 2) {
            return std::nullopt;
        }
        // Allocates bytes / 2 characters plus one spare zero, so 24 bytes give 13 characters. The
        // call is told only the byte count, so the spare character is never written.
        std::vector<wchar_t> buffer(bytes / 2 + 1, L'\0');
        DWORD size = bytes;
        if (RegGetValueW(HKEY_LOCAL_MACHINE, kKey, valueName.c_str(), RRF_RT_REG_SZ, nullptr, buffer.data(), &size) !=
            ERROR_SUCCESS) {
            return std::nullopt;
        }
        // size now holds what the second call wrote, which may be less than the first answer, and
        // half of it gives the character count.
        std::u16string value(buffer.begin(), buffer.begin() + size / 2);
        while (!value.empty() && value.back() == u'\0') value.pop_back();
        // A value made only of NULs becomes absent.
        if (value.empty()) return std::nullopt;
        return value;
    }
};

}  // namespace

ISystemInfo& SystemInformation() {
    // A single instance for the process, built on first use.
    static Win32SystemInfo info;
    return info;
}

}  // namespace qvsky::platform
