// The identity from fixed CPUID and SMBIOS fixtures (golden values), truncated and hostile
// tables, and this machine's identity across processes.
#include "service/common/settings/computer_identity.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "platform/file/file.h"
#include "platform/process/process.h"
#include "platform/system_info/system_info_fake.h"
#include "platform/testing/test_support.h"

namespace qvsky::service {
namespace {

using Bytes = std::vector<uint8_t>;

// One SMBIOS structure: its formatted area (type and length filled in) and string set.
Bytes Structure(uint8_t type, uint8_t length, std::initializer_list<std::pair<size_t, uint8_t>> fields,
                std::string_view strings = "") {
    // The area is zero-filled to the given length, so any offset not listed reads as zero. Every
    // listed offset must be below length.
    Bytes s(length, 0);
    s[0] = type;
    s[1] = length;
    for (const auto& [offset, value] : fields) s[offset] = value;
    // When strings are given, the first push_back below ends the last string and the second ends
    // the set.
    s.insert(s.end(), strings.begin(), strings.end());
    // Each string ends with a zero and the set with one more; no strings is two zeros too.
    s.push_back(0);
    s.push_back(0);
    return s;
}

Bytes WithUuid(uint8_t type, uint8_t length, const std::array<uint8_t, 16>& uuid) {
    Bytes s = Structure(type, length, {});
    // The 16 UUID bytes go to offsets 8-23, where ReadFirmwareSignature reads the type 1 UUID, so
    // length must leave room for them.
    std::copy(uuid.begin(), uuid.end(), s.begin() + 8);
    return s;
}

// The raw table with its header: SMBIOS 2.4, the length of the structures.
Bytes Table(std::initializer_list<Bytes> structures) {
    Bytes body;
    for (const Bytes& s : structures) body.insert(body.end(), s.begin(), s.end());
    const auto n = static_cast<uint32_t>(body.size());
    // Bytes 4-7 hold the total length of the structures, little-endian. ReadFirmwareSignature
    // skips all 8 header bytes without reading them.
    Bytes raw{0, 2, 4, 0, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    raw.insert(raw.end(), body.begin(), body.end());
    return raw;
}

// Bytes 0x10 to 0x1f in order, so the UUID text reads "101112" through "1f".
constexpr std::array<uint8_t, 16> kUuid = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                           0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};

// Each structure's contribution to kFirmware: the BIOS gives "3f80000b9801000000", then the first
// system UUID, then the board's "a0". The processor structures of length 42 and 48 give "_PROCfc"
// and "_PROC4", the one of length 41 is left out, and the final type 127 has no effect.
Bytes FixtureTable(const std::array<uint8_t, 16>& uuid) {
    return Table({Structure(0, 24, {{9, 0x3F}, {10, 0x80}, {12, 0x0B}, {13, 0x98}, {14, 0x01}}, "Vendor"),
                  WithUuid(1, 27, uuid), WithUuid(1, 27, kUuid),  // only the first system structure counts
                  Structure(2, 15, {{13, 0x0A}, {14, 0x00}}, "Board"), Structure(4, 42, {{38, 0xFC}}),
                  Structure(4, 48, {{38, 0x04}}), Structure(4, 41, {{38, 0x77}}),  // too short to count
                  Structure(127, 4, {})});
}

platform::FakeSystemInfo FixtureMachine() {
    platform::FakeSystemInfo m;
    // Leaf 0's EAX of 0x16 is the highest standard leaf, so leaf 1 is read.
    m.cpuid[0] = {0x16, 0x756e6547, 0x6c65746e, 0x49656e69};  // "GenuineIntel"
    // Leaf 1 gives "_F6M3aS9_C64_L16_FEATfbff", as traced in ReadProcessorSignature.
    m.cpuid[1] = {0x000306A9, 0x00100800, 0, 0xBFEBFBFF};
    m.cpuid[0x80000000] = {0x80000008, 0, 0, 0};
    m.cpuid[0x80000001] = {0, 0, 0, 0x28100800};
    m.smbios = FixtureTable(kUuid);
    // The memory is 16 GiB less 1 MiB, which rounds to "_MEM16G".
    m.facts = {8, 9, 6, 0x3a09, 4096, (uint64_t{16} << 30) - (1u << 20)};
    m.machineGuid = "6f1b0a52-93c4-4d8e-a1b7-2c5e8f0d3a91";
    return m;
}

// The expected firmware text of FixtureTable(kUuid). It is also the text of which every truncated
// table's result must be a prefix.
constexpr const char* kFirmware = "BIOS:3f80000b9801000000_UUID:101112131415161718191a1b1c1d1e1f_BRD:a0_PROCfc_PROC4";

// Golden values: a changed hash here means the composition of the identity text has changed.
TEST(ComputerIdentityTest, GoldenSourcesAndIdentity) {
    platform::FakeSystemInfo m = FixtureMachine();
    const ComputerIdentitySources sources = CollectComputerIdentitySources(m);
    EXPECT_EQ(sources.processorText, "GenuineIntel_F6M3aS9_C64_L16_FEATfbff_EXT0");
    EXPECT_EQ(sources.firmwareText, kFirmware);
    EXPECT_EQ(sources.systemText, "SYS:P8_ARCH9_LEV6_REV3a09_PAGE4096_MEM16G");
    EXPECT_EQ(sources.machineGuidText, m.machineGuid);
    EXPECT_EQ(ComputerIdentity(sources), "28f33d0a2a6b6d0aa1f353a74671eb3b5cd7b76032b1134237bd24154b3d91f4");
}

// Each of the three UUIDs counts as blank, the zero GUID is dropped and the memory part is absent,
// so every pass of the loop must hash to the same value.
TEST(ComputerIdentityTest, BlankUuidsZeroGuidAndNoMemoryAreLeftOut) {
    const std::array<uint8_t, 16> allZero{};
    std::array<uint8_t, 16> allFf;
    allFf.fill(0xFF);
    std::array<uint8_t, 16> mixed = allFf;
    mixed[3] = 0;
    for (const auto& uuid : {allZero, allFf, mixed}) {
        platform::FakeSystemInfo m = FixtureMachine();
        m.smbios = FixtureTable(uuid);
        m.machineGuid = "00000000-0000-0000-0000-000000000000";
        m.facts.totalPhysicalMemory.reset();
        EXPECT_EQ(GenerateComputerIdentity(m), "f2c48fc3a812438e620682190f24efc7853be3d1f93794d21d98cb4d8dfa9f56");
    }
}

// One CPUID fixture. Cases that leave a leaf out expect it to read as all zeros, as their expected
// texts show.
struct CpuCase {
    const char* name;
    std::map<uint32_t, platform::CpuidRegisters> leaves;
    const char* expected;
};

class ProcessorSignatureTest : public testing::TestWithParam<CpuCase> {};

TEST_P(ProcessorSignatureTest, ReadsTheLeaves) {
    platform::FakeSystemInfo m;
    m.cpuid = GetParam().leaves;
    EXPECT_EQ(ReadProcessorSignature(m), GetParam().expected);
}

// ExtendedFamily: EAX 0x00810F20 gives family 15 + 8 = 0x17 and model 2 without its extension,
// because the model step tests the already extended family. Family15WithoutExtension: 0x00010F43
// gives family 15 and model 4 + 0x10 = 0x14. NegativeMaximumLeaf: a leaf-0 EAX with its top bit
// set skips leaf 1.
const std::vector<CpuCase> kCpuCases = {
    // A family-15 part with an extended family keeps its base model.
    {"ExtendedFamily",
     {{0, {1, 0x68747541, 0x444d4163, 0x69746e65}}, {1, {0x00810F20, 0, 0, 0}}},
     "AuthenticAMD_F17M2S0_FEAT0"},
    {"Family15WithoutExtension",
     {{0, {1, 0x68747541, 0x444d4163, 0x69746e65}}, {1, {0x00010F43, 0, 0, 0x1}}},
     "AuthenticAMD_FfM14S3_FEAT1"},
    {"NoStandardLeaves", {{0, {0, 0x68747541, 0x444d4163, 0x69746e65}}, {1, {0x000306A9, 0, 0, 0}}}, "AuthenticAMD"},
    {"NegativeMaximumLeaf", {{0, {0x80000000, 0x41414141, 0, 0}}}, "AAAA"},
    {"VendorCutAtNul", {{0, {0, 0x00004241, 0x43434343, 0x44444444}}}, "AB"},
    {"OnlyExtendedLeaf", {{0x80000000, {0x80000001, 0, 0, 0}}, {0x80000001, {0, 0, 0, 0x1FF}}}, "_EXTff"},
};

INSTANTIATE_TEST_SUITE_P(Table, ProcessorSignatureTest, testing::ValuesIn(kCpuCases),
                         [](const testing::TestParamInfo<CpuCase>& param) { return std::string(param.param.name); });

// Checks every length from 0 bytes to the whole fixture, which covers cuts inside the header,
// inside each formatted area and inside each string set.
TEST(FirmwareSignatureTest, EveryTruncationStaysInsideTheTable) {
    const Bytes full = FixtureTable(kUuid);
    for (size_t size = 0; size <= full.size(); ++size) {
        SCOPED_TRACE(size);
        platform::FakeSystemInfo m;
        m.smbios.assign(full.begin(), full.begin() + static_cast<ptrdiff_t>(size));
        const std::string text = ReadFirmwareSignature(m);
        // Structures that fit come out in full, the rest not at all.
        EXPECT_EQ(std::string(kFirmware).rfind(text, 0), 0u) << text;
        // Below 8 bytes the header is incomplete, so the text must be empty; the prefix check
        // alone would not require that.
        if (size < 8) {
            EXPECT_EQ(text, "");
        }
    }
}

TEST(FirmwareSignatureTest, HostileTablesEndTheWalk) {
    // The BIOS part survives a following area whose length runs past the table. A length of 2 ends
    // the walk before the board. A type 1 area of 8 bytes is too short to count, and the board's
    // text is taken before its unterminated string set ends the walk. A bare header never enters
    // the loop.
    const std::vector<std::pair<Bytes, std::string>> cases = {
        // A formatted length beyond the table.
        {Table({Structure(0, 24, {{9, 1}}), {1, 200, 0, 0, 0, 0, 0, 0}}), "BIOS:1" + std::string(16, '0')},
        // A length below the header's size.
        {Table({{1, 2, 0, 0, 0, 0}, Structure(2, 15, {{13, 1}})}), ""},
        // A string set that never ends.
        {Table({Structure(1, 8, {}), {2, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 4, 'a', 'b', 0, 'c'}}), "_BRD:34"},
        // Only the header.
        {Table({}), ""},
    };
    // Each table is given to a fresh fake, so no earlier case can affect the next one.
    for (const auto& [table, expected] : cases) {
        platform::FakeSystemInfo m;
        m.smbios = table;
        EXPECT_EQ(ReadFirmwareSignature(m), expected);
    }
}

// The table shrinks on the second read, so the sizes from the two reads differ and the whole text
// is dropped.
TEST(FirmwareSignatureTest, ATableThatChangesBetweenTheReadsIsIgnored) {
    platform::FakeSystemInfo m = FixtureMachine();
    m.smbiosShrinksOnSecondRead = true;
    EXPECT_EQ(ReadFirmwareSignature(m), "");
}

TEST(ComputerIdentityTest, FailuresAndTheirRetry) {
    // The inner try checks the message text and rethrows, so EXPECT_THROW still sees the exception
    // type.
    EXPECT_THROW(
        {
            try {
                ComputerIdentity({});
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Computer identity source data is unavailable");
                throw;
            }
        },
        std::runtime_error);
    // Only a GUID: still the "_CPU[]" part, always present.
    EXPECT_EQ(ComputerIdentity({"", "", "", "x"}), "de34eed901c17d2d8899060421b51bbd3e4ca2458d42bd630b3dde9ad2a83882");

    // generate throws on its first call only. The cache must pass that failure through and then
    // store "second-2", and the third Get must not call generate, so calls stays at 2.
    ComputerIdentityCache cache;
    int calls = 0;
    const auto generate = [&]() -> std::string {
        if (++calls == 1) throw std::runtime_error("first fails");
        return "second-" + std::to_string(calls);
    };
    EXPECT_THROW(cache.Get(generate), std::runtime_error);
    EXPECT_EQ(cache.Get(generate), "second-2");
    EXPECT_EQ(cache.Get(generate), "second-2");
    EXPECT_EQ(calls, 2);
}

// Runs on the real machine: the cached value, a fresh computation and the value written by each of
// two child processes must all be the same 64 lower-case hex digits.
TEST(ComputerIdentityTest, ThisMachineIsStableAcrossProcesses) {
    const std::string identity = GetComputerIdentity();
    ASSERT_EQ(identity.size(), 64u);
    EXPECT_EQ(identity.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(GenerateComputerIdentity(platform::SystemInformation()), identity);
    platform::test::TempFolder folder;
    // QVSKY_IDENTITY_CHILD_NAME names the helper program built beside the test, which writes the
    // identity to the file given as its argument.
    const std::string child = platform::test::ProgramBesideThisOne(QVSKY_IDENTITY_CHILD_NAME);
    for (const char* name : {"first", "second"}) {
        const std::string out = folder.Utf8(name);
        const platform::NativeHandle process = platform::StartProcess(child, {out});
        ASSERT_NE(process, platform::NativeHandle{});
        // The child exits with 0 only when writing the file succeeded; 60000 ms is the wait limit.
        EXPECT_EQ(platform::WaitForProcessExit(process, 60'000), 0u);
        platform::CloseNativeHandle(process);
        // Each run writes to a different file name, so one run's output cannot satisfy the other's
        // check, and the file must equal the identity exactly.
        EXPECT_EQ(platform::ReadWholeFile(out), identity);
    }
}

}  // namespace
}  // namespace qvsky::service
