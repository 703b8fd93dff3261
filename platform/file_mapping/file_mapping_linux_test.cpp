// Linux: the mapped file on a disk without room. Its whole space is reserved at the open, so a full
// disk fails the open with 112 instead of a later store into the mapping with SIGBUS, and a failed
// new file takes nothing of the disk.
#include "platform/file_mapping/file_mapping.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/file/file.h"
#include "platform/testing/small_file_system_linux.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

constexpr uint64_t kDiskBytes = 1 << 20;

struct FullDiskCase {
    const char* name;
    uint64_t sparseBefore;  // the size of a sparse file already there; 0: none
    MappedFileMode mode;
    uint64_t size;
    bool filledToTheBrim;
    uint32_t result;
};

TEST(FileMappingLinuxTest, TheOpenReservesTheWholeFileOrFailsWithDiskFull) {
    test::TempFolder folder;
    test::SmallFileSystem disk(folder.Utf8(), kDiskBytes);
    if (!disk.Mounted()) GTEST_SKIP() << "a file system of the test's own needs root";
    const FullDiskCase cases[] = {
        {"a new file with room", 0, MappedFileMode::CreateAlways, kDiskBytes / 4, false, 0},
        {"a new file larger than the room", 0, MappedFileMode::CreateAlways, 2 * kDiskBytes, false, kErrorDiskFull},
        {"a sparse file larger than the room", 2 * kDiskBytes, MappedFileMode::OpenExisting, 2 * kDiskBytes, false,
         kErrorDiskFull},
        {"a new page on a disk filled to the brim", 0, MappedFileMode::CreateAlways, 4096, true, kErrorDiskFull},
    };
    for (const FullDiskCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.Utf8("cache.bin");
        if (c.sparseBefore != 0) {
            ASSERT_TRUE(AppendToFile(path, "x"));
            std::filesystem::resize_file(test::PathFromUtf8(path), c.sparseBefore);
        }
        if (c.filledToTheBrim) {
            ASSERT_TRUE(disk.FillToTheBrim());
        }
        const uint64_t free = disk.FreeBytes();
        MappedFile file;
        ASSERT_EQ(file.Open(path, c.mode, c.size), c.result);
        if (c.result == 0) {
            // Every page of it is there to be written.
            std::memset(file.Data(), 0xA5, c.size);
            EXPECT_EQ(file.Flush(), 0u);
        } else {
            EXPECT_FALSE(file.IsOpen());
            if (c.mode == MappedFileMode::CreateAlways) {
                EXPECT_EQ(disk.FreeBytes(), free) << "a failed new file takes nothing";
            }
        }
        file.Close();
        std::filesystem::remove(test::PathFromUtf8(path));
        std::filesystem::remove(test::PathFromUtf8(folder.Utf8("filler")));
    }
}

}  // namespace
}  // namespace qvsky::platform
