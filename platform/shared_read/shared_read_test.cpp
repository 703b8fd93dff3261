// A file read to its end in blocks; what cannot be opened says why.
#include "platform/shared_read/shared_read.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

// 100,000 bytes against 65,536-byte blocks, so the loop needs more than one read and ends only on
// a zero-byte read.
TEST(SharedReadTest, ReadsSizeAndBytesToTheEnd) {
    test::TempFolder folder;
    const std::string bytes(100'000, 'q');
    std::ofstream(test::PathFromUtf8(folder.Utf8("f")), std::ios::binary) << bytes;
    SharedReadFile file;
    ASSERT_EQ(file.Open(folder.Utf8("f")), 0u);
    uint64_t size = 0;
    ASSERT_EQ(file.Size(size), 0u);
    EXPECT_EQ(size, bytes.size());
    std::string read;
    std::vector<char> block(65536);
    for (;;) {
        size_t count = 0;
        ASSERT_EQ(file.Read(block.data(), block.size(), count), 0u);
        if (count == 0) break;
        read.append(block.data(), count);
    }
    EXPECT_EQ(read, bytes);

    SharedReadFile missing;
    // 2 is the Windows not-found error; a folder must fail too, with whatever error the backend
    // gives.
    EXPECT_EQ(missing.Open(folder.Utf8("missing")), 2u);
    SharedReadFile directory;
    EXPECT_NE(directory.Open(folder.Utf8()), 0u);
}

}  // namespace
}  // namespace qvsky::platform
