// The held program file on both backends: what opens, and that its digest is read through the open
// file from its start, however often and wherever an earlier read stopped.
#include "platform/program_file/program_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/testing/test_support.h"
#include "platform/win_error.h"

namespace qvsky::platform {
namespace {

// One Open attempt: the name under the test's folder and the error Open must answer, 0 meaning
// success.
struct OpenCase {
    std::string name;
    std::string child;  // inside the test's folder
    uint32_t want;
};

class ProgramFileOpenTest : public testing::TestWithParam<OpenCase> {};

// The folder holds a file "program" and a subfolder "folder". A failed Open must leave the object
// closed with an empty Path, and a successful one keeps the path exactly as given.
TEST_P(ProgramFileOpenTest, Error) {
    test::TempFolder folder;
    std::ofstream(test::PathFromUtf8(folder.Utf8("program")), std::ios::binary) << "program";
    std::filesystem::create_directories(test::PathFromUtf8(folder.Utf8("folder")));
    ProgramFile file;
    const std::string path = folder.Utf8(GetParam().child);
    EXPECT_EQ(file.Open(path), GetParam().want);
    EXPECT_EQ(file.IsOpen(), GetParam().want == 0);
    EXPECT_EQ(file.Path(), GetParam().want == 0 ? path : "");
}

// A missing name must give kErrorFileNotFound and a folder kErrorAccessDenied, the same Windows
// error numbers on each backend.
INSTANTIATE_TEST_SUITE_P(Cases, ProgramFileOpenTest,
                         testing::Values(OpenCase{"File", "program", 0},
                                         OpenCase{"Missing", "missing", kErrorFileNotFound},
                                         OpenCase{"Folder", "folder", kErrorAccessDenied}),
                         [](const testing::TestParamInfo<OpenCase>& param) { return param.param.name; });

struct DigestCase {
    std::string name;
    size_t size;
};

class ProgramFileDigestTest : public testing::TestWithParam<DigestCase> {};

TEST_P(ProgramFileDigestTest, WholeFileFromItsStart) {
    test::TempFolder folder;
    std::string bytes(GetParam().size, '\0');
    // A fill that depends on the position, not all zeros, so the expected digest is Sha256Of over
    // the very bytes written.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    std::ofstream(test::PathFromUtf8(folder.Utf8("program")), std::ios::binary) << bytes;
    ProgramFile file;
    ASSERT_EQ(file.Open(folder.Utf8("program")), 0u);
    const std::optional<Sha256Digest> want = Sha256Of(bytes);
    EXPECT_EQ(file.Sha256(), want);
    // A read that stops in the middle leaves nothing behind for the next digest.
    uint8_t some[3];
    size_t read = 0;
    ASSERT_TRUE(file.ReadAt(bytes.size() / 2, some, sizeof some, read));
    // min(3, size - size/2): size 0 gives 0, size 1 gives 1, and 200001 reads at offset 100000 and
    // gives 3.
    EXPECT_EQ(read, std::min<size_t>(sizeof some, bytes.size() - bytes.size() / 2));
    EXPECT_EQ(file.Sha256(), want);
    // A read exactly at the end must still succeed with zero bytes; for the empty file that end is
    // offset 0.
    ASSERT_TRUE(file.ReadAt(bytes.size(), some, sizeof some, read));
    EXPECT_EQ(read, 0u) << "the end of the file";
}

// Sizes of zero, one, 64 KiB and 200001 bytes, the last not a multiple of 64 KiB.
INSTANTIATE_TEST_SUITE_P(Cases, ProgramFileDigestTest,
                         testing::Values(DigestCase{"Empty", 0}, DigestCase{"OneByte", 1},
                                         DigestCase{"OneSlice", 64 * 1024}, DigestCase{"SeveralSlices", 200'001}),
                         [](const testing::TestParamInfo<DigestCase>& param) { return param.param.name; });

// Before Open and after Close, ReadAt fails and Sha256 is empty; only an open file reads or gives
// a digest.
TEST(ProgramFileTest, AClosedFileReadsNothing) {
    test::TempFolder folder;
    std::ofstream(test::PathFromUtf8(folder.Utf8("program")), std::ios::binary) << "program";
    ProgramFile file;
    uint8_t byte = 0;
    size_t read = 0;
    EXPECT_FALSE(file.ReadAt(0, &byte, 1, read));
    EXPECT_EQ(file.Sha256(), std::nullopt);
    ASSERT_EQ(file.Open(folder.Utf8("program")), 0u);
    EXPECT_TRUE(file.Sha256().has_value());
    file.Close();
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.Sha256(), std::nullopt);
}

}  // namespace
}  // namespace qvsky::platform
