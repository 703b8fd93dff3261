// A machine made of fixed answers, so identity and description logic meets exact inputs.
#pragma once

#include <algorithm>
#include <map>
#include <vector>

#include "platform/system_info/system_info.h"

namespace qvsky::platform {

class FakeSystemInfo final : public ISystemInfo {
public:
    std::map<uint32_t, CpuidRegisters> cpuid;  // a leaf not listed answers zeros
    std::vector<uint8_t> smbios;               // with its 8-byte header; empty: no table
    SystemFacts facts;
    std::string machineGuid;
    std::optional<std::string> computerName;
    std::map<std::u16string, std::u16string> currentVersion;
    int smbiosReads = 0;
    // Answers a different size on the second read, as a table changing between the calls would.
    bool smbiosShrinksOnSecondRead = false;

    CpuidRegisters Cpuid(uint32_t leaf) override {
        const auto found = cpuid.find(leaf);
        return found == cpuid.end() ? CpuidRegisters{} : found->second;
    }

    uint32_t ReadSmbiosTable(std::span<uint8_t> buffer) override {
        ++smbiosReads;
        const auto size = static_cast<uint32_t>(smbios.size());
        if (smbiosShrinksOnSecondRead && smbiosReads >= 2) return size - 1;
        if (buffer.size() >= smbios.size()) std::copy(smbios.begin(), smbios.end(), buffer.begin());
        return size;
    }

    SystemFacts GetSystemFacts() override { return facts; }
    std::string MachineGuid() override { return machineGuid; }
    std::optional<std::string> ComputerName() override { return computerName; }

    std::optional<std::u16string> CurrentVersionValue(std::u16string_view name) override {
        const auto found = currentVersion.find(std::u16string(name));
        if (found == currentVersion.end() || found->second.empty()) return std::nullopt;
        return found->second;
    }
};

}  // namespace qvsky::platform
