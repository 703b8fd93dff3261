// Contract of the mapped file on every backend: exact size, exclusive hold, writes that reach the
// file, and the same error numbers.
#include "platform/file_mapping/file_mapping.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/file/file.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

constexpr uint64_t kSize = 1 << 20;

class FileMappingTest : public testing::Test {
protected:
    std::string Path(std::string_view name) const { return folder_.Utf8(name); }
    test::TempFolder folder_;
};

TEST_F(FileMappingTest, CreateMapsAZeroFilledFileOfTheSize) {
    const std::string path = Path("new-\xC3\xA5.bin");
    MappedFile file;
    ASSERT_EQ(file.Open(path, MappedFileMode::CreateAlways, kSize), 0u);
    ASSERT_TRUE(file.IsOpen());
    EXPECT_EQ(file.Size(), kSize);
    const std::string zeros(kSize, '\0');
    EXPECT_EQ(std::memcmp(file.Data(), zeros.data(), kSize), 0);
    EXPECT_EQ(QueryFileSize(path), kSize);
}

TEST_F(FileMappingTest, WritesReachTheFileAfterFlushAndClose) {
    const std::string path = Path("written.bin");
    MappedFile file;
    ASSERT_EQ(file.Open(path, MappedFileMode::CreateAlways, kSize), 0u);
    std::memcpy(file.Data() + 10, "mapped", 6);
    std::memcpy(file.Data() + kSize - 3, "end", 3);
    EXPECT_EQ(file.Flush(), 0u);
    file.Close();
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
    for (const Case& c : {Case{"shorter", 100}, Case{"longer", kSize + 4096}, Case{"equal", kSize}}) {
        SCOPED_TRACE(c.name);
        const std::string path = Path(c.name);
        ASSERT_TRUE(AppendToFile(path, std::string(c.before, 'x')));
        MappedFile file;
        ASSERT_EQ(file.Open(path, MappedFileMode::OpenExisting, kSize), 0u);
        EXPECT_EQ(file.Size(), kSize);
        EXPECT_EQ(file.Data()[0], 'x');  // existing content kept
        const uint64_t tail = kSize - 1;
        EXPECT_EQ(file.Data()[tail], c.before > tail ? 'x' : 0);
        file.Close();
        EXPECT_EQ(QueryFileSize(path), kSize);
    }
}

TEST_F(FileMappingTest, CreateAlwaysEmptiesAnExistingFile) {
    const std::string path = Path("replaced.bin");
    ASSERT_TRUE(AppendToFile(path, std::string(64, 'y')));
    MappedFile file;
    ASSERT_EQ(file.Open(path, MappedFileMode::CreateAlways, kSize), 0u);
    EXPECT_EQ(file.Data()[0], 0);
}

TEST_F(FileMappingTest, MissingFileOrFolderAndASecondHolderFail) {
    MappedFile file;
    EXPECT_EQ(file.Open(Path("missing"), MappedFileMode::OpenExisting, kSize), 2u);
    EXPECT_EQ(file.Open(Path("no-folder/file"), MappedFileMode::OpenExisting, kSize), 3u);
    EXPECT_EQ(file.Open(Path("no-folder/file"), MappedFileMode::CreateAlways, kSize), 3u);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_NE(file.Flush(), 0u);

    const std::string path = Path("held.bin");
    ASSERT_EQ(file.Open(path, MappedFileMode::CreateAlways, kSize), 0u);
    MappedFile second;
    EXPECT_EQ(second.Open(path, MappedFileMode::OpenExisting, kSize), 32u);
    EXPECT_FALSE(second.IsOpen());
    file.Close();
    EXPECT_EQ(second.Open(path, MappedFileMode::OpenExisting, kSize), 0u);
}

}  // namespace
}  // namespace qvsky::platform
