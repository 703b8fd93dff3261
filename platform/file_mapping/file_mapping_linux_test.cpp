// Linux: the mapped file on a disk without room. Its whole space is reserved at the open, so a full
// disk fails the open with 112 instead of a later store into the mapping with SIGBUS, and a failed
// new file takes nothing of the disk; a file that has all its space opens on a full disk. On a file
// system without fallocate the space is written once, not at every open.
#include "platform/file_mapping/file_mapping.h"

#include <gtest/gtest.h>

#include <chrono>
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
    uint64_t wholeBefore = 0;  // the size of a file already there, written whole; 0: none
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
        {"a whole file on a disk filled to the brim", 0, MappedFileMode::OpenExisting, kDiskBytes / 4, true, 0,
         kDiskBytes / 4},
    };
    for (const FullDiskCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.Utf8("cache.bin");
        if (c.sparseBefore != 0) {
            ASSERT_TRUE(AppendToFile(path, "x"));
            std::filesystem::resize_file(test::PathFromUtf8(path), c.sparseBefore);
        }
        if (c.wholeBefore != 0) {
            ASSERT_TRUE(AppendToFile(path, std::string(c.wholeBefore, 'w')));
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
            } else {
                EXPECT_EQ(QueryFileSize(path), c.sparseBefore) << "a failed open leaves the file as it was";
            }
        }
        file.Close();
        std::filesystem::remove(test::PathFromUtf8(path));
        std::filesystem::remove(test::PathFromUtf8(folder.Utf8("filler")));
    }
}

// A file system without fallocate (ramfs): the space a file lacks is written with zeros at the open
// that finds it missing, and a later open writes nothing, where a stand-in for fallocate would write
// through the whole file at every open.
TEST(FileMappingLinuxTest, WithoutFallocateTheSpaceIsWrittenOnceNotAtEveryOpen) {
    test::TempFolder folder;
    test::SmallFileSystem disk(folder.Utf8(), kDiskBytes, "ramfs");
    if (!disk.Mounted()) GTEST_SKIP() << "a file system of the test's own needs root";
    struct Case {
        const char* name;
        MappedFileMode mode;
        uint64_t before;  // the size of a file already there, written whole; 0: none
    };
    const uint64_t size = kDiskBytes / 4;
    for (const Case& c : {Case{"a new file", MappedFileMode::CreateAlways, 0},
                          Case{"a shorter file", MappedFileMode::OpenExisting, size / 2 + 100}}) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.Utf8("cache.bin");
        if (c.before != 0) {
            ASSERT_TRUE(AppendToFile(path, std::string(c.before, 'w')));
        }
        {
            MappedFile file;
            ASSERT_EQ(file.Open(path, c.mode, size), 0u);
            file.Data()[0] = 'a';
            EXPECT_EQ(file.Data()[size - 1], 0);
            ASSERT_EQ(file.Flush(), 0u);
        }
        // Long past: a write at the next open would make it now.
        const std::filesystem::path file = test::PathFromUtf8(path);
        const auto past = std::filesystem::last_write_time(file) - std::chrono::hours(24);
        std::filesystem::last_write_time(file, past);
        MappedFile again;
        ASSERT_EQ(again.Open(path, MappedFileMode::OpenExisting, size), 0u);
        EXPECT_EQ(again.Data()[0], 'a');
        again.Close();
        EXPECT_EQ(std::filesystem::last_write_time(file), past) << "the open wrote to the file again";
        std::filesystem::remove(file);
    }
}

}  // namespace
}  // namespace qvsky::platform
