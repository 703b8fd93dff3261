// The machine facts on the built backend: answers that are stable and shaped as the identity and
// the client description expect them.
#include "platform/system_info/system_info.h"

#include <gtest/gtest.h>

#include <vector>

namespace qvsky::platform {
namespace {

TEST(SystemInfoTest, CpuidNamesAVendorAndAnswersTheSameTwice) {
    ISystemInfo& info = SystemInformation();
    const CpuidRegisters leaf0 = info.Cpuid(0);
    // EBX of leaf 0 holds the first four characters of the vendor string, so it is non-zero on a
    // real processor.
    EXPECT_NE(leaf0.ebx, 0u);
    const CpuidRegisters again = info.Cpuid(0);
    EXPECT_EQ(leaf0.eax, again.eax);
    EXPECT_EQ(leaf0.ebx, again.ebx);
}

TEST(SystemInfoTest, SmbiosTableIsWholeAndCarriesItsHeader) {
    ISystemInfo& info = SystemInformation();
    // An empty span asks for the size only, and a size of 0 means there is no table, so the test
    // is skipped.
    const uint32_t size = info.ReadSmbiosTable({});
    if (size == 0) GTEST_SKIP() << "this machine exposes no SMBIOS table";
    std::vector<uint8_t> table(size);
    // The second read must report the same size and fill the buffer of exactly that size.
    ASSERT_EQ(info.ReadSmbiosTable(table), size);
    ASSERT_GE(size, 8u);
    // Bytes 4-7 are the little-endian table length, which must equal everything after the 8-byte
    // header.
    const uint32_t length = table[4] | table[5] << 8 | table[6] << 16 | static_cast<uint32_t>(table[7]) << 24;
    EXPECT_EQ(length, size - 8);
    // Byte 1 is the SMBIOS major version.
    EXPECT_GE(table[1], 2u);  // SMBIOS major version
}

TEST(SystemInfoTest, FactsAreSane) {
    const SystemFacts facts = SystemInformation().GetSystemFacts();
    EXPECT_GE(facts.processorCount, 1u);
    EXPECT_GE(facts.pageSize, 4096u);
    ASSERT_TRUE(facts.totalPhysicalMemory.has_value());
    EXPECT_GT(*facts.totalPhysicalMemory, 0u);
}

TEST(SystemInfoTest, MachineGuidAndComputerNameAreStable) {
    ISystemInfo& info = SystemInformation();
    const std::string guid = info.MachineGuid();
    EXPECT_FALSE(guid.empty());
    EXPECT_EQ(guid, info.MachineGuid());
    // The GUID must be a single line, since /etc/machine-id ends with a newline that the backend
    // must cut off.
    EXPECT_EQ(guid.find('\n'), std::string::npos);
    const auto name = info.ComputerName();
    ASSERT_TRUE(name.has_value());
    EXPECT_FALSE(name->empty());
}

TEST(SystemInfoTest, OsProductNameIsReadAndUnknownValuesAreAbsent) {
    ISystemInfo& info = SystemInformation();
    const auto product = info.CurrentVersionValue(u"ProductName");
    ASSERT_TRUE(product.has_value());
    EXPECT_FALSE(product->empty());
    // Trailing NULs must already have been stripped from the value.
    EXPECT_NE(product->back(), u'\0');
    EXPECT_FALSE(info.CurrentVersionValue(u"NoSuchValueAnywhere").has_value());
}

}  // namespace
}  // namespace qvsky::platform
