// The Linux stand-in of the machine facts: CPUID from the processor itself, the SMBIOS table and
// its entry point from sysfs (wrapped in the header GetSystemFirmwareTable puts before it),
// figures from sysconf and sysinfo, /etc/machine-id for the machine GUID, gethostname, and
// /etc/os-release in place of the OS version key.
#include "platform/system_info/system_info.h"

#include <cpuid.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/text/text.h"

namespace qvsky::platform {
namespace {

// Reads the whole file as bytes. It answers nothing when the file cannot be opened or a read error
// occurs, and an empty string for an empty file.
std::optional<std::string> ReadSmallFile(const char* path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return std::nullopt;
    return content;
}

// The raw table as Windows hands it out: calling method, SMBIOS major and minor version, DMI
// revision, then the table length (u32, little-endian) and the structures.
std::vector<uint8_t> LoadRawSmbios() {
    const auto table = ReadSmallFile("/sys/firmware/dmi/tables/DMI");
    const auto entry = ReadSmallFile("/sys/firmware/dmi/tables/smbios_entry_point");
    // Without both the table and its entry point there is no header to build, so the answer is
    // empty, which ReadSmbiosTable reports as size 0.
    if (!table || table->empty() || !entry) return {};
    uint8_t major = 0, minor = 0, revision = 0;
    // A "_SM3_" entry point holds the major and minor version at offsets 7 and 8, while the older
    // "_SM_" one holds them one byte earlier at 6 and 7. Both take the revision from 0x0A, so at
    // least 0x0B bytes are required.
    if (entry->size() >= 0x0B && entry->compare(0, 5, "_SM3_") == 0) {
        major = static_cast<uint8_t>((*entry)[7]);
        minor = static_cast<uint8_t>((*entry)[8]);
        revision = static_cast<uint8_t>((*entry)[0x0A]);
    } else if (entry->size() >= 0x0B && entry->compare(0, 4, "_SM_") == 0) {
        major = static_cast<uint8_t>((*entry)[6]);
        minor = static_cast<uint8_t>((*entry)[7]);
        revision = static_cast<uint8_t>((*entry)[0x0A]);
    } else {
        // An unrecognised entry point yields no table at all rather than a header with zero
        // versions.
        return {};
    }
    const auto length = static_cast<uint32_t>(table->size());
    // Byte 0, the calling method, is written as 0, and the length follows little-endian: for
    // example, a 0x1234-byte table gives 34 12 00 00.
    std::vector<uint8_t> raw{0,
                             major,
                             minor,
                             revision,
                             static_cast<uint8_t>(length),
                             static_cast<uint8_t>(length >> 8),
                             static_cast<uint8_t>(length >> 16),
                             static_cast<uint8_t>(length >> 24)};
    raw.insert(raw.end(), table->begin(), table->end());
    return raw;
}

// A shell-style value of os-release: quotes removed, backslash escapes resolved.
std::string Unquote(std::string_view value) {
    // Strips one pair of matching outer quotes, so "Ubuntu 22.04" becomes Ubuntu 22.04; a lone or
    // mismatched quote is kept.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        // A backslash drops itself and keeps the next character, so \" yields a quote; a backslash
        // at the very end stays as it is.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out.push_back(value[i]);
    }
    return out;
}

std::optional<std::string> OsReleaseValue(std::string_view key) {
    const auto content = ReadSmallFile("/etc/os-release");
    if (!content) return std::nullopt;
    size_t start = 0;
    // Scans line by line, and the last line need not end with a newline.
    while (start < content->size()) {
        size_t end = content->find('\n', start);
        if (end == std::string::npos) end = content->size();
        const std::string_view line(content->data() + start, end - start);
        // Matches only KEY= at the start of a line, so NAME does not match PRETTY_NAME=. The first
        // matching line wins.
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
            return Unquote(line.substr(key.size() + 1));
        }
        start = end + 1;
    }
    return std::nullopt;
}

class LinuxSystemInfo final : public ISystemInfo {
public:
    CpuidRegisters Cpuid(uint32_t leaf) override {
        CpuidRegisters registers;
        // Subleaf 0 is passed for every leaf, so leaves with subleaves always answer their first
        // one.
        __cpuid_count(leaf, 0, registers.eax, registers.ebx, registers.ecx, registers.edx);
        return registers;
    }

    uint32_t ReadSmbiosTable(std::span<uint8_t> buffer) override {
        // The sysfs files are read again on every call, so a size query and the copy that follows
        // each load the table afresh.
        const std::vector<uint8_t> raw = LoadRawSmbios();
        // Copies only when the buffer takes the whole table, and answers the full size either way,
        // so a caller can size its buffer from a first call.
        if (!raw.empty() && buffer.size() >= raw.size()) std::copy(raw.begin(), raw.end(), buffer.begin());
        return static_cast<uint32_t>(raw.size());
    }

    SystemFacts GetSystemFacts() override {
        SystemFacts facts;
        const long processors = sysconf(_SC_NPROCESSORS_ONLN);
        // sysconf answers -1 on failure, and at least one processor is always reported.
        facts.processorCount = processors > 0 ? static_cast<uint32_t>(processors) : 1;
        facts.processorArchitecture = 9;  // PROCESSOR_ARCHITECTURE_AMD64
        // Windows derives level and revision from CPUID leaf 1 the same way.
        const CpuidRegisters leaf1 = Cpuid(1);
        // Family and model come from EAX bits 8-11 and 4-7, extended by bits 20-27 for family 0xF
        // and by bits 16-19 for family 6 and 0xF and above. For example, EAX 0x000906EA gives
        // family 6 and model 0xE | 0x9<<4 = 0x9E. With stepping 0xA, that gives a revision of
        // 0x9E0A.
        uint32_t family = (leaf1.eax >> 8) & 0xF;
        uint32_t model = (leaf1.eax >> 4) & 0xF;
        if (family == 0xF) family += (leaf1.eax >> 20) & 0xFF;
        if (family == 6 || family >= 0xF) model |= ((leaf1.eax >> 16) & 0xF) << 4;
        facts.processorLevel = static_cast<uint16_t>(family);
        facts.processorRevision = static_cast<uint16_t>((model << 8) | (leaf1.eax & 0xF));
        const long page = sysconf(_SC_PAGESIZE);
        // Falls back to 4096 when sysconf cannot tell the page size.
        facts.pageSize = page > 0 ? static_cast<uint32_t>(page) : 4096;
        struct sysinfo memory {};
        if (sysinfo(&memory) == 0) {
            // totalram counts units of mem_unit bytes, so the product is formed in 64 bits.
            facts.totalPhysicalMemory = static_cast<uint64_t>(memory.totalram) * memory.mem_unit;
        }
        return facts;
    }

    std::string MachineGuid() override {
        const auto content = ReadSmallFile("/etc/machine-id");
        if (!content) return {};
        // Keeps the first line only, at most 255 characters; without a line break find_first_of
        // answers npos, which min turns into 255.
        return content->substr(0, std::min(content->find_first_of("\r\n", 0), size_t{255}));
    }

    std::optional<std::string> ComputerName() override {
        char buffer[256] = {};
        // One byte is held back from gethostname, so the zeroed buffer still ends in a NUL if a
        // truncated name has none, and strnlen stays inside it.
        if (gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
        return std::string(buffer, strnlen(buffer, sizeof buffer));
    }

    std::optional<std::u16string> CurrentVersionValue(std::u16string_view name) override {
        // The os-release field that plays each role of the Windows value.
        const char* key = name == u"ProductName"          ? "NAME"
                          : name == u"DisplayVersion"     ? "VERSION_ID"
                          : name == u"CurrentBuildNumber" ? "BUILD_ID"
                                                          : nullptr;
        // Names other than the three mapped ones answer nothing, as a missing registry value
        // would.
        if (key == nullptr) return std::nullopt;
        const auto value = OsReleaseValue(key);
        // An empty field counts as missing, as the interface requires of empty values.
        if (!value || value->empty()) return std::nullopt;
        return Utf8ToUtf16(*value);
    }
};

}  // namespace

ISystemInfo& SystemInformation() {
    // A single instance for the process, built on first use; it holds no state.
    static LinuxSystemInfo info;
    return info;
}

}  // namespace qvsky::platform
