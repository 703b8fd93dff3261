// The fixed file information's reading, and the version of a program file the build stamped.
#include "platform/file_version/file_version.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/module_path/module_path.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

// Writes the first six 32-bit words little-endian: signature, structure version, the two
// file-version words and two more. The rest of `size` stays zero, and a word that would not fit
// whole is left out.
std::vector<uint8_t> FixedInfo(uint32_t signature, uint32_t most, uint32_t least, size_t size = 52) {
    std::vector<uint8_t> bytes(size);
    const uint32_t words[] = {signature, 0x00010000, most, least, 0x00090009, 0x00090009};
    for (size_t i = 0; i < std::size(words) && i * 4 + 4 <= size; ++i)
        for (size_t b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<uint8_t>(words[i] >> (8 * b));
    return bytes;
}

TEST(FixedFileInfoTest, Table) {
    // The high half of each word comes first, so 0x00040000 and 0x00070001 give 4.0.7.1.
    EXPECT_EQ(ParseFixedFileInfo(FixedInfo(0xFEEF04BD, 0x00040000, 0x00070001)), (FileVersionParts{4, 0, 7, 1}))
        << "the file version, not the product version";
    EXPECT_EQ(ParseFixedFileInfo(FixedInfo(0xFEEF04BD, 0xFFFFFFFF, 0xFFFFFFFF, 60)),
              (FileVersionParts{65535, 65535, 65535, 65535}));
    // One byte below the default 52 is refused, and so is a signature that differs by one.
    EXPECT_EQ(ParseFixedFileInfo(FixedInfo(0xFEEF04BD, 0x00040000, 0x00070001, 51)), std::nullopt);
    EXPECT_EQ(ParseFixedFileInfo(FixedInfo(0xFEEF04BC, 0x00040000, 0x00070001)), std::nullopt);
    EXPECT_EQ(ParseFixedFileInfo({}), std::nullopt);
}

TEST(FileVersionTest, StampedProgram) {
    EXPECT_EQ(ReadFileVersion(test::ProgramBesideThisOne(QVSKY_TEST_CHILD_NAME)), (FileVersionParts{1, 2, 3, 4}));
}

TEST(FileVersionTest, NoVersion) {
    test::TempFolder folder;
    EXPECT_EQ(ReadFileVersion(folder.Utf8("missing")), std::nullopt);
    EXPECT_EQ(ReadFileVersion(folder.Utf8()), std::nullopt) << "a folder";
    EXPECT_EQ(ReadFileVersion(ProgramFilePath()), std::nullopt) << "an unstamped program";
}

}  // namespace
}  // namespace qvsky::platform
