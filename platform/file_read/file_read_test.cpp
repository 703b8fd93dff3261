// Contract of file reads on every backend: slices until a read of 0, reads from a position, the
// Windows error numbers of a failed open, and sharing that lets the file be deleted while it is read.
#include "platform/file_read/file_read.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/file/file.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

std::string ReadAll(InputFile& file, size_t slice) {
    std::string content;
    std::vector<uint8_t> buffer(slice);
    for (;;) {
        size_t read = 0;
        if (!file.Read(buffer.data(), buffer.size(), read)) return "<read failed>";
        if (read == 0) return content;
        content.append(reinterpret_cast<const char*>(buffer.data()), read);
    }
}

TEST(InputFileTest, ReadsEveryByteInSlicesThenZero) {
    test::TempFolder folder;
    const std::string path = folder.Utf8("data-\xC3\xA5.bin");
    const std::string content = std::string("a\0b\xFF", 4) + std::string(70'000, 'x');
    ASSERT_TRUE(AppendToFile(path, content));
    InputFile file;
    ASSERT_EQ(file.Open(path), 0u);
    EXPECT_EQ(ReadAll(file, 65536), content);
}

TEST(InputFileTest, ReadsFromWhereItWasMoved) {
    test::TempFolder folder;
    const std::string path = folder.Utf8("lines");
    const std::string content = "first\nsecond\nthird\n";
    ASSERT_TRUE(AppendToFile(path, content));
    InputFile file;
    ASSERT_EQ(file.Open(path), 0u);
    uint64_t size = 0;
    ASSERT_TRUE(file.Size(size));
    EXPECT_EQ(size, content.size());
    // Backwards, as a reader of a file's newest lines goes, and past the end.
    for (const uint64_t offset : {uint64_t{13}, uint64_t{6}, uint64_t{0}, uint64_t{19}, uint64_t{100}}) {
        SCOPED_TRACE(offset);
        ASSERT_TRUE(file.Seek(offset));
        EXPECT_EQ(ReadAll(file, 4), offset < content.size() ? content.substr(offset) : "");
    }
}

TEST(InputFileTest, OpenFailuresGiveWindowsErrorNumbers) {
    test::TempFolder folder;
    InputFile missingFile;
    EXPECT_EQ(missingFile.Open(folder.Utf8("missing")), 2u);
    InputFile missingFolder;
    EXPECT_EQ(missingFolder.Open(folder.Utf8("missing/file")), 3u);
    InputFile notOpen;
    size_t read = 7;
    uint8_t byte = 0;
    EXPECT_FALSE(notOpen.Read(&byte, 1, read));
    EXPECT_EQ(read, 0u);
    uint64_t size = 0;
    EXPECT_FALSE(notOpen.Size(size));
    EXPECT_FALSE(notOpen.Seek(0));
}

TEST(InputFileTest, FileCanBeDeletedWhileOpen) {
    test::TempFolder folder;
    const std::string path = folder.Utf8("program");
    ASSERT_TRUE(AppendToFile(path, "old"));
    InputFile file;
    ASSERT_EQ(file.Open(path), 0u);
    EXPECT_EQ(DeleteFileAt(path), 0u);
    EXPECT_EQ(ReadAll(file, 16), "old");
}

}  // namespace
}  // namespace qvsky::platform
