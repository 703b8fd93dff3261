// Contract of SHA-256 on every backend: the FIPS 180-4 example messages, whole and fed in uneven
// pieces, and the once-only Finish.
#include "platform/sha256/sha256.h"

#include <gtest/gtest.h>

namespace qvsky::platform {
namespace {

struct DigestCase {
    const char* name;
    std::string message;
    const char* digest;  // lower-case hex, from FIPS 180-4's examples (NIST CSRC)
};

// Piece sizes around the 64-byte block, so that pieces end inside, at and across block ends.
constexpr size_t kPieceSizes[] = {1, 63, 64, 65, 3, 127, 4096, 55};

class Sha256DigestTest : public testing::TestWithParam<DigestCase> {};

TEST_P(Sha256DigestTest, OneShot) {
    const std::optional<Sha256Digest> digest = Sha256Of(GetParam().message);
    ASSERT_TRUE(digest);
    EXPECT_EQ(ToLowerHex(*digest), GetParam().digest);
}

TEST_P(Sha256DigestTest, UnevenPieces) {
    const std::string_view message = GetParam().message;
    Sha256 hash;
    size_t offset = 0;
    for (size_t piece = 0; offset < message.size(); ++piece) {
        const size_t size = kPieceSizes[piece % std::size(kPieceSizes)];
        ASSERT_TRUE(hash.Update(message.substr(offset, size)));
        offset += size;
    }
    const std::optional<Sha256Digest> digest = hash.Finish();
    ASSERT_TRUE(digest);
    EXPECT_EQ(ToLowerHex(*digest), GetParam().digest);
}

INSTANTIATE_TEST_SUITE_P(
    Fips180Examples, Sha256DigestTest,
    testing::Values(DigestCase{"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                    DigestCase{"Abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                    DigestCase{"TwoBlocks448Bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                               "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
                    DigestCase{"MillionA", std::string(1'000'000, 'a'),
                               "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    [](const testing::TestParamInfo<DigestCase>& param) { return std::string(param.param.name); });

TEST(Sha256Test, LowerHexKeepsEachByteTwoDigits) {
    Sha256Digest digest{};
    digest[0] = 0x0A;
    digest[31] = 0xF0;
    EXPECT_EQ(ToLowerHex(digest), "0a" + std::string(60, '0') + "f0");
}

TEST(Sha256Test, FinishesOnlyOnce) {
    Sha256 hash;
    ASSERT_TRUE(hash.Update("abc"));
    ASSERT_TRUE(hash.Finish());
    EXPECT_FALSE(hash.Finish());
    EXPECT_FALSE(hash.Update("abc"));
}

}  // namespace
}  // namespace qvsky::platform
