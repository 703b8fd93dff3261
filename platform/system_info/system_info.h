// Facts about the machine that identify it and describe it to the cloud: CPUID, the raw SMBIOS
// table, processor and memory figures, the machine GUID, the computer name and the values under
// the registry's "SOFTWARE\Microsoft\Windows NT\CurrentVersion".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qvsky::platform {

struct CpuidRegisters {
    uint32_t eax = 0;
    uint32_t ebx = 0;
    uint32_t ecx = 0;
    uint32_t edx = 0;
};

// As GetSystemInfo and GlobalMemoryStatusEx report them.
struct SystemFacts {
    uint32_t processorCount = 0;
    uint16_t processorArchitecture = 0;  // 9 for x86-64
    uint16_t processorLevel = 0;         // the CPU family on x86
    uint16_t processorRevision = 0;      // model << 8 | stepping on x86
    uint32_t pageSize = 0;
    std::optional<uint64_t> totalPhysicalMemory;  // bytes; nothing when the query failed
};

class ISystemInfo {
public:
    virtual ~ISystemInfo() = default;

    virtual CpuidRegisters Cpuid(uint32_t leaf) = 0;

    // GetSystemFirmwareTable('RSMB', 0): the raw SMBIOS data behind its 8-byte header (calling
    // method, major and minor version, DMI revision, u32 length). Returns the table's size, 0 when
    // there is none; copies the table only when `buffer` holds all of it.
    virtual uint32_t ReadSmbiosTable(std::span<uint8_t> buffer) = 0;

    virtual SystemFacts GetSystemFacts() = 0;

    // The machine GUID as stored (ANSI text); empty when it cannot be read.
    virtual std::string MachineGuid() = 0;

    // The computer's NetBIOS name in the ANSI code page; nothing when it cannot be read.
    virtual std::optional<std::string> ComputerName() = 0;

    // A plain string value of the OS version key, trailing NULs removed; nothing when it is
    // missing, empty, of another type or unreadable.
    virtual std::optional<std::u16string> CurrentVersionValue(std::u16string_view name) = 0;
};

ISystemInfo& SystemInformation();

}  // namespace qvsky::platform
