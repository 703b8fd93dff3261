// Contract of the mapped file on every backend: exact size, exclusive hold, writes that reach the
// file, and the same error numbers.
#include "platform/file_mapping/file_mapping.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/file/file.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

// 1 << 20 bytes is a whole number of 4096-byte and 65536-byte pages, so the cases below can put
// stretches on page edges and in the middle of pages.
constexpr uint64_t kSize = 1 << 20;

// Each test gets its own temporary folder in folder_, and Path names a file inside it.
class FileMappingTest : public testing::Test {
protected:
    std::string Path(std::string_view name) const { return folder_.Utf8(name); }
    test::TempFolder folder_;
};

TEST_F(FileMappingTest, CreateMapsAZeroFilledFileOfTheSize) {
    // The name holds bytes outside ASCII, so the UTF-8 path has to reach the file system unchanged
    // on both backends.
    const std::string path = Path("new-\xC3\xA5.bin");
    MappedFile file;
    ASSERT_EQ(file.Open(path, MappedFileMode::CreateAlways, kSize), 0u);
    ASSERT_TRUE(file.IsOpen());
    EXPECT_EQ(file.Size(), kSize);
    const std::string zeros(kSize, '\0');
    // A new file reads as zeros over all kSize bytes.
    EXPECT_EQ(std::memcmp(file.Data(), zeros.data(), kSize), 0);
    // The file on disk already has the requested size while the mapping is still open.
    EXPECT_EQ(QueryFileSize(path), kSize);
}

TEST_F(FileMappingTest, WritesReachTheFileAfterFlushAndClose) {
    const std::string path = Path("written.bin");
    MappedFile file;
    ASSERT_EQ(file.Open(path, MappedFileMode::CreateAlways, kSize), 0u);
    // One write lands near the start and one on the last three bytes, so both the first and the
    // last page have to reach the file.
    std::memcpy(file.Data() + 10, "mapped", 6);
    std::memcpy(file.Data() + kSize - 3, "end", 3);
    EXPECT_EQ(file.Flush(), 0u);
    file.Close();
    // Close resets the object, so it reports no view and size 0 afterwards.
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.Data(), nullptr);
    EXPECT_EQ(file.Size(), 0u);
    const auto content = ReadWholeFile(path);
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(content->substr(10, 6), "mapped");
    EXPECT_EQ(content->substr(kSize - 3), "end");
}

TEST_F(FileMappingTest, OpenExistingResizesToTheRequestedSize) {
    struct Case {
        const char* name;
        uint64_t before;
    };
    // A shorter file grows to kSize, a longer one is cut down to kSize, and an equal one is kept
    // as it is.
    for (const Case& c : {Case{"shorter", 100}, Case{"longer", kSize + 4096}, Case{"equal", kSize}}) {
        SCOPED_TRACE(c.name);
        const std::string path = Path(c.name);
        ASSERT_TRUE(AppendToFile(path, std::string(c.before, 'x')));
        MappedFile file;
        ASSERT_EQ(file.Open(path, MappedFileMode::OpenExisting, kSize), 0u);
        EXPECT_EQ(file.Size(), kSize);
        EXPECT_EQ(file.Data()[0], 'x');  // existing content kept
        const uint64_t tail = kSize - 1;
        // With tail = 1048575, "longer" and "equal" (before of 1052672 and 1048576, both larger
        // than tail) still hold 'x' there, while "shorter" (100) reads 0 in its grown part.
        EXPECT_EQ(file.Data()[tail], c.before > tail ? 'x' : 0);
        file.Close();
        EXPECT_EQ(QueryFileSize(path), kSize);
    }
}

// A file written only here and there, as a table sized far beyond its entries is: opened again, every
// byte reads as written, the written stretches and the never-written gaps between them alike.
TEST_F(FileMappingTest, OpenExistingReadsAFileWrittenOnlyInStretches) {
    struct Stretch {
        uint64_t offset;
        uint64_t length;
    };
    struct Case {
        const char* name;
        std::vector<Stretch> written;
    };
    const Case cases[] = {
        {"nothing written", {}},
        {"the first bytes", {{0, 100}}},
        {"mid-page after a gap", {{3 * 65536 + 1000, 5000}}},
        {"up to the end", {{kSize - 70000, 70000}}},
        {"the last byte", {{kSize - 1, 1}}},
        {"several with gaps", {{0, 48}, {300000, 4096}, {700001, 10}, {kSize - 16, 16}}},
    };
    // The serial number gives each case its own file, so bytes left from one case cannot pass for
    // another's.
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path("stretches-" + std::to_string(++serial) + ".bin");
        std::string expected(kSize, '\0');
        {
            MappedFile file;
            ASSERT_EQ(file.Open(path, MappedFileMode::CreateAlways, kSize), 0u);
            for (const Stretch& s : c.written) {
                for (uint64_t i = 0; i < s.length; ++i) {
                    // Each byte depends on its absolute offset: offset 27 gives 'a' + 1 = 'b'. A
                    // stretch read back at a shifted place would therefore not match.
                    const char byte = static_cast<char>('a' + (s.offset + i) % 26);
                    file.Data()[s.offset + i] = static_cast<uint8_t>(byte);
                    expected[s.offset + i] = byte;
                }
            }
            // The inner scope closes this holder before the second open, which the exclusive hold
            // would otherwise refuse.
            ASSERT_EQ(file.Flush(), 0u);
        }
        MappedFile file;
        ASSERT_EQ(file.Open(path, MappedFileMode::OpenExisting, kSize), 0u);
        ASSERT_EQ(file.Size(), kSize);
        EXPECT_EQ(std::memcmp(file.Data(), expected.data(), kSize), 0);
    }
}

TEST_F(FileMappingTest, CreateAlwaysEmptiesAnExistingFile) {
    const std::string path = Path("replaced.bin");
    ASSERT_TRUE(AppendToFile(path, std::string(64, 'y')));
    MappedFile file;
    ASSERT_EQ(file.Open(path, MappedFileMode::CreateAlways, kSize), 0u);
    // CreateAlways empties the file first, so the 64 'y' bytes are gone.
    EXPECT_EQ(file.Data()[0], 0);
}

TEST_F(FileMappingTest, MissingFileOrFolderAndASecondHolderFail) {
    MappedFile file;
    // A missing file gives 2 and a missing folder gives 3, in either mode.
    EXPECT_EQ(file.Open(Path("missing"), MappedFileMode::OpenExisting, kSize), 2u);
    EXPECT_EQ(file.Open(Path("no-folder/file"), MappedFileMode::OpenExisting, kSize), 3u);
    EXPECT_EQ(file.Open(Path("no-folder/file"), MappedFileMode::CreateAlways, kSize), 3u);
    EXPECT_FALSE(file.IsOpen());
    // Flush on a file that is not open returns an error.
    EXPECT_NE(file.Flush(), 0u);

    const std::string path = Path("held.bin");
    ASSERT_EQ(file.Open(path, MappedFileMode::CreateAlways, kSize), 0u);
    MappedFile second;
    // The first holder makes a second open fail with 32. Once it closes, the same path opens.
    EXPECT_EQ(second.Open(path, MappedFileMode::OpenExisting, kSize), 32u);
    EXPECT_FALSE(second.IsOpen());
    file.Close();
    EXPECT_EQ(second.Open(path, MappedFileMode::OpenExisting, kSize), 0u);
}

}  // namespace
}  // namespace qvsky::platform
