/*
 * Derives the computer identity. CollectComputerIdentitySources reads four texts through
 * ISystemInfo: CPUID leaves, the raw SMBIOS table, system facts and the machine GUID.
 * ComputerIdentity joins those texts with fixed tags and hashes the result with SHA-256 into
 * lower-case hex. GetComputerIdentity keeps one mutex-guarded ComputerIdentityCache for the
 * process, so generation repeats on each call until it first succeeds. Any change in how a text is
 * written changes the resulting identity.
 */
#include "service/common/settings/computer_identity.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/sha256/sha256.h"

namespace qvsky::service {
namespace {

// Produces minimal-width lower-case hex with no leading zeros; the do loop makes 0 come out as
// "0". Example: 0x3a09 gives "3a09", and 6 gives "6".
std::string Hex(uint64_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), kDigits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return out;
}

// Always produces two digits, so runs of bytes keep their width: 0x0B gives "0b".
std::string Hex2(uint8_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    return {kDigits[value >> 4], kDigits[value & 0xF]};
}

// Appends the register's four bytes low byte first, which is the order of the vendor text held in
// EBX, EDX and ECX.
void AppendRegister(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((value >> (8 * i)) & 0xFF);
        out.push_back(c);
    }
}

}  // namespace

std::string ReadProcessorSignature(platform::ISystemInfo& system) {
    std::string text;
    const platform::CpuidRegisters leaf0 = system.Cpuid(0);
    std::string vendor;
    AppendRegister(vendor, leaf0.ebx);
    AppendRegister(vendor, leaf0.edx);
    AppendRegister(vendor, leaf0.ecx);
    // The vendor text is cut at its first NUL, so zeros in a register shorten it: the bytes 41 42
    // 00 00 give "AB".
    text += vendor.substr(0, vendor.find('\0'));
    // EAX of leaf 0 is the highest standard leaf. Read as signed, a value with its top bit set
    // counts as below 1, and leaf 1 is not queried.
    if (static_cast<int32_t>(leaf0.eax) >= 1) {
        const platform::CpuidRegisters leaf1 = system.Cpuid(1);
        const uint32_t stepping = leaf1.eax & 0xF;
        uint32_t family = (leaf1.eax >> 8) & 0xF;
        // The extended family in bits 20-27 is added only for base family 15. For example, EAX
        // 0x00810F20 gives 15 + 8 = 23, which is written as "17".
        if (family == 15) family += (leaf1.eax >> 20) & 0xFF;
        uint32_t model = (leaf1.eax >> 4) & 0xF;
        // Decided on the family computed so far: a family-15 part with an extended family keeps
        // its base model. The identity depends on exactly this.
        if (family == 6 || family == 15) model += ((leaf1.eax >> 16) & 0xF) << 4;
        // Worked: EAX 0x000306A9 gives stepping 9, family 6 and model 0xA + (3 << 4) = 0x3a, so
        // the text is "_F6M3aS9".
        text += "_F" + Hex(family) + "M" + Hex(model) + "S" + Hex(stepping);
        const uint32_t clflush = (leaf1.ebx >> 8) & 0xFF;
        // EBX bits 8-15 count 8-byte units, so 0x08 becomes "_C64". A zero field is left out
        // rather than written as 0, and the same holds for the logical count: 0x10 gives "_L16".
        if (clflush != 0) text += "_C" + std::to_string(clflush * 8);
        const uint32_t logical = (leaf1.ebx >> 16) & 0xFF;
        if (logical != 0) text += "_L" + std::to_string(logical);
        // Only the low 16 bits of EDX enter the text: 0xBFEBFBFF gives "fbff".
        text += "_FEAT" + Hex(leaf1.edx & 0xFFFF);
    }
    // The extended range is queried whatever leaf 0 reported. It is used only when its maximum
    // reaches 0x80000001, and then only the low byte of that leaf's EDX enters the text.
    const platform::CpuidRegisters extended = system.Cpuid(0x80000000);
    if (extended.eax >= 0x80000001u) {
        text += "_EXT" + Hex(system.Cpuid(0x80000001).edx & 0xFF);
    }
    return text;
}

std::string ReadFirmwareSignature(platform::ISystemInfo& system) {
    // This first read uses an empty buffer only to learn the size. If the second read returns a
    // different size, or the table is shorter than its 8-byte header, the text is empty.
    const uint32_t size = system.ReadSmbiosTable({});
    if (size == 0) return {};
    std::vector<uint8_t> table(size, 0);
    if (system.ReadSmbiosTable(table) != size || size < 8) return {};

    std::string text;
    bool biosSeen = false, systemSeen = false, boardSeen = false;
    const size_t end = table.size();
    // The walk starts after the 8-byte header that the raw table carries before its structures.
    size_t position = 8;
    // A structure needs its 4-byte header before the end; every read below is checked against `end`.
    while (end - position > 4) {
        const uint8_t type = table[position];
        const uint8_t length = table[position + 1];
        // A length below 4 is not a valid structure, so the walk ends there.
        if (length < 4) break;
        // A formatted area that runs past the table ends the walk: its fields are not there.
        if (length > end - position) break;
        const uint8_t* s = table.data() + position;
        // Types 0, 1 and 2 each count only at their first occurrence with a long enough area; a
        // later or shorter one is passed over. Type 4 counts at every occurrence. BIOS example:
        // s[9] 0x3F gives "3f", then bytes 10-17 follow as two digits each.
        if (type == 0 && length >= 24 && !biosSeen) {
            biosSeen = true;
            text += "BIOS:" + Hex(s[9]);
            for (size_t i = 10; i <= 17; ++i) text += Hex2(s[i]);
        } else if (type == 1 && length >= 25 && !systemSeen) {
            systemSeen = true;
            bool blank = true;
            // A UUID made only of 0x00 and 0xFF bytes, in any mix, counts as blank and is left
            // out.
            for (size_t i = 8; i <= 23; ++i) blank = blank && (s[i] == 0x00 || s[i] == 0xFF);
            if (!blank) {
                text += "_UUID:";
                for (size_t i = 8; i <= 23; ++i) text += Hex2(s[i]);
            }
        } else if (type == 2 && length >= 15 && !boardSeen) {
            boardSeen = true;
            // Bytes 13 and 14 are written in minimal hex, so 0x0A and 0x00 give "a0".
            text += "_BRD:" + Hex(s[13]) + Hex(s[14]);
        } else if (type == 4 && length >= 42) {
            text += "_PROC" + Hex(s[38]);
        }
        // The string set ends with two zero bytes; a table that lacks them ends here.
        position += length;
        while (position + 1 < end && !(table[position] == 0 && table[position + 1] == 0)) ++position;
        if (position + 1 >= end) break;
        position += 2;
    }
    return text;
}

std::string ReadSystemSignature(platform::ISystemInfo& system) {
    const platform::SystemFacts facts = system.GetSystemFacts();
    // Counts and the page size are written in decimal; architecture, level and revision are
    // written in hex. Example: facts 8, 9, 6, 0x3a09 and 4096 give
    // "SYS:P8_ARCH9_LEV6_REV3a09_PAGE4096".
    std::string text = "SYS:P" + std::to_string(facts.processorCount) + "_ARCH" + Hex(facts.processorArchitecture) +
                       "_LEV" + Hex(facts.processorLevel) + "_REV" + Hex(facts.processorRevision) + "_PAGE" +
                       std::to_string(facts.pageSize);
    if (facts.totalPhysicalMemory) {
        // Memory is rounded to the nearest GiB by adding 512 MiB before shifting, so 16 GiB less 1
        // MiB gives "_MEM16G". Without a memory value the part is left out.
        text += "_MEM" + std::to_string((*facts.totalPhysicalMemory + 0x20000000u) >> 30) + "G";
    }
    return text;
}

ComputerIdentitySources CollectComputerIdentitySources(platform::ISystemInfo& system) {
    ComputerIdentitySources sources;
    sources.processorText = ReadProcessorSignature(system);
    sources.firmwareText = ReadFirmwareSignature(system);
    sources.systemText = ReadSystemSignature(system);
    sources.machineGuidText = system.MachineGuid();
    return sources;
}

// Throws only when all four texts are empty; any single non-empty text is enough to produce a
// hash.
std::string ComputerIdentity(const ComputerIdentitySources& sources) {
    if (sources.processorText.empty() && sources.firmwareText.empty() && sources.systemText.empty() &&
        sources.machineGuidText.empty()) {
        throw std::runtime_error("Computer identity source data is unavailable");
    }
    std::string text;
    // When the GUID is left out, the hashed text starts with "_CPU[".
    if (!sources.machineGuidText.empty() && sources.machineGuidText != "00000000-0000-0000-0000-000000000000") {
        text += "MGUID[" + sources.machineGuidText + "]";
    }
    // The CPU part is written even when its text is empty, as "_CPU[]", so a GUID on its own still
    // hashes to a value that depends on this layout.
    text += "_CPU[" + sources.processorText + "]";
    if (!sources.firmwareText.empty()) text += "_SMB[" + sources.firmwareText + "]";
    if (!sources.systemText.empty()) text += "_CFG[" + sources.systemText + "]";
    const std::optional<platform::Sha256Digest> digest = platform::Sha256Of(std::string_view(text));
    if (!digest) throw std::runtime_error("Computer identity SHA-256 generation failed");
    return platform::ToLowerHex(*digest);
}

std::string GenerateComputerIdentity(platform::ISystemInfo& system) {
    return ComputerIdentity(CollectComputerIdentitySources(system));
}

std::string ComputerIdentityCache::Get(const std::function<std::string()>& generate) {
    // Not std::call_once alone: the value must stay unset after a failure.
    const std::lock_guard lock(mutex_);
    // generate runs under the lock. An exception leaves identity_ unset and reaches the caller.
    // Once a value is stored, later calls return a copy of it without calling generate.
    if (!identity_) identity_ = generate();
    return *identity_;
}

std::string GetComputerIdentity() {
    // The function-local static is built once, thread-safely, and lives for the whole process; the
    // lambda reads this machine only while the cache is still empty.
    static ComputerIdentityCache cache;
    return cache.Get([] { return GenerateComputerIdentity(platform::SystemInformation()); });
}

}  // namespace qvsky::service
