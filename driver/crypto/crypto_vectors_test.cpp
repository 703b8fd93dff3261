// The primitives against their published vectors: FIPS 180-4 (SHA-256), RFC 4231 (HMAC-SHA-256),
// RFC 5869 (HKDF, SHA-256 cases), RFC 9001 A.1 and RFC 9369 A.1 (HKDF-Expand-Label as QUIC uses it),
// FIPS 197 C.1 (AES-128) and the GCM paper's AES-128 cases with 96-bit IVs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/crypto/aes_gcm.h"
#include "driver/crypto/hkdf.h"
#include "driver/crypto/sha256.h"
#include "driver/testing/hex.h"

namespace {

using qvwarden_test::Bytes;
using qvwarden_test::Hex;
using qvwarden_test::ToHex;

// One-shot digest as hex, used both for the published vectors and as the reference for the
// piecewise test.
std::string Sha256Hex(const std::vector<uint8_t>& message) {
    SHA256_CONTEXT context;
    Sha256Init(&context);
    Sha256Update(&context, message.data(), message.size());
    uint8_t digest[32];
    Sha256Final(&context, digest);
    return ToHex(digest, 32);
}

// Covers an empty message, one block, two blocks and a million bytes. The last one drives many
// compression calls through a single update.
TEST(Sha256, Fips180Vectors) {
    const struct {
        const char* name;
        std::vector<uint8_t> message;
        const char* digest;
    } cases[] = {
        {"empty", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", Bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks", Bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"million a", std::vector<uint8_t>(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Sha256Hex(c.message), c.digest);
    }
}

// Piece sizes sit around the 64-byte block and the 56-byte point past which the length field no
// longer fits in the final block. That tests buffering across every kind of boundary.
TEST(Sha256, UpdateInPiecesEqualsOneUpdate) {
    std::vector<uint8_t> message(1000);
    // `i * 7` wraps modulo 256, so the bytes vary within each block instead of repeating every 64
    // bytes.
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 7);
    for (size_t piece : {1u, 3u, 55u, 56u, 63u, 64u, 65u, 129u}) {
        SCOPED_TRACE(piece);
        SHA256_CONTEXT context;
        Sha256Init(&context);
        for (size_t offset = 0; offset < message.size(); offset += piece) {
            // The last piece is cut short when the size does not divide 1000. For example, pieces
            // of 129 leave 1000 - 7 * 129 = 97 bytes.
            Sha256Update(&context, message.data() + offset, std::min(piece, message.size() - offset));
        }
        uint8_t digest[32];
        Sha256Final(&context, digest);
        EXPECT_EQ(ToHex(digest, 32), Sha256Hex(message));
    }
}

TEST(HmacSha256, Rfc4231Vectors) {
    // At 131 bytes the key is longer than the 64-byte block, so HMAC must hash it before padding.
    const std::vector<uint8_t> longKey(131, 0xaa);
    const struct {
        const char* name;
        std::vector<uint8_t> key;
        std::vector<uint8_t> data;
        const char* mac;  // case 5 is truncated to 128 bits
    } cases[] = {
        {"case 1", std::vector<uint8_t>(20, 0x0b), Bytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"case 2", Bytes("Jefe"), Bytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"case 3", std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"case 4", Hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::vector<uint8_t>(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"case 5", std::vector<uint8_t>(20, 0x0c), Bytes("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
        {"case 6 (131-byte key)", longKey, Bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"case 7 (131-byte key)", longKey,
         Bytes("This is a test using a larger than block-size key and a larger than block-size data. The key "
               "needs to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t mac[32];
        HmacSha256(c.key.data(), c.key.size(), c.data.data(), c.data.size(), mac);
        const std::string expected = c.mac;
        // Compares only as many hex characters as the expected string has. Case 5's 32 characters
        // check the first 16 bytes of the 32-byte MAC.
        EXPECT_EQ(ToHex(mac, 32).substr(0, expected.size()), expected);
    }
}

// Case 2 uses 80-byte inputs, longer than one block, built as byte counts starting at 0, 0x60 and
// 0xb0. Case 3 checks an empty salt and empty info.
TEST(Hkdf, Rfc5869Sha256Vectors) {
    std::vector<uint8_t> ikm2, salt2, info2;
    for (int i = 0; i < 80; ++i) {
        ikm2.push_back(static_cast<uint8_t>(i));
        salt2.push_back(static_cast<uint8_t>(0x60 + i));
        info2.push_back(static_cast<uint8_t>(0xb0 + i));
    }
    const struct {
        const char* name;
        std::vector<uint8_t> ikm, salt, info;
        const char* prk;
        const char* okm;
    } cases[] = {
        {"case 1", std::vector<uint8_t>(22, 0x0b), Hex("000102030405060708090a0b0c"), Hex("f0f1f2f3f4f5f6f7f8f9"),
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"case 2", ikm2, salt2, info2, "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
         "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"case 3",
         std::vector<uint8_t>(22, 0x0b),
         {},
         {},
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t prk[32];
        HkdfExtract(c.salt.data(), c.salt.size(), c.ikm.data(), c.ikm.size(), prk);
        EXPECT_EQ(ToHex(prk, 32), c.prk);
        HMAC_SHA256_KEY key;
        HmacSha256SetKey(&key, prk, 32);
        // The output length is half the expected hex length. An 84-character expectation, for
        // example, asks HkdfExpand for 42 bytes, which needs two 32-byte blocks.
        std::vector<uint8_t> okm(std::string(c.okm).size() / 2);
        ASSERT_TRUE(HkdfExpand(&key, c.info.data(), c.info.size(), okm.data(), okm.size()));
        EXPECT_EQ(ToHex(okm), c.okm);
    }
}

// RFC 9001 A.1 and RFC 9369 A.1: the client Initial secrets of the DCID 8394c8f03e515708.
TEST(Hkdf, QuicInitialSecretVectors) {
    // The same destination connection ID feeds both versions, which differ only in salt and
    // labels.
    const std::vector<uint8_t> dcid = Hex("8394c8f03e515708");
    const struct {
        const char* name;
        const char* salt;
        const char* initialSecret;
        const char* clientSecret;
        const char* keyLabel;
        const char* ivLabel;
        const char* hpLabel;
        const char* key;
        const char* iv;
        const char* hp;
    } cases[] = {
        {"version 1", "38762cf7f55934b34d179ae6a4c80cadccbb7f0a",
         "7db5df06e7a69e432496adedb00851923595221596ae2ae9fb8115c1e9ed0a44",
         "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea", "quic key", "quic iv", "quic hp",
         "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c", "9f50449e04a0e810283a1e9933adedd2"},
        {"version 2", "0dede3def700a6db819381be6e269dcbf9bd2ed9", nullptr,
         "14ec9d6eb9fd7af83bf5a668bc17a7e283766aade7ecd0891f70f9ff7f4bf47b", "quicv2 key", "quicv2 iv", "quicv2 hp",
         "8b1a0bc121284290a29e0971b5cd045d", "91f73e2351d8fa91660e909f", "45b95e15235d6f45a6b19cbcb0294ba9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> salt = Hex(c.salt);
        uint8_t initial[32], client[32], key[16], iv[12], hp[16];
        HkdfExtract(salt.data(), salt.size(), dcid.data(), dcid.size(), initial);
        // The version 2 row gives no initial secret, so that stage is checked only through the
        // secrets derived from it.
        if (c.initialSecret != nullptr) {
            EXPECT_EQ(ToHex(initial, 32), c.initialSecret);
        }
        // Label lengths are passed explicitly and never include a terminator: "client in" is 9
        // bytes.
        ASSERT_TRUE(HkdfExpandLabel(initial, "client in", 9, client, 32));
        EXPECT_EQ(ToHex(client, 32), c.clientSecret);
        // Key, IV and header-protection key come from the client secret at 16, 12 and 16 bytes,
        // the sizes AES-128-GCM with a 96-bit nonce uses.
        ASSERT_TRUE(HkdfExpandLabel(client, c.keyLabel, strlen(c.keyLabel), key, 16));
        ASSERT_TRUE(HkdfExpandLabel(client, c.ivLabel, strlen(c.ivLabel), iv, 12));
        ASSERT_TRUE(HkdfExpandLabel(client, c.hpLabel, strlen(c.hpLabel), hp, 16));
        EXPECT_EQ(ToHex(key, 16), c.key);
        EXPECT_EQ(ToHex(iv, 12), c.iv);
        EXPECT_EQ(ToHex(hp, 16), c.hp);
    }
}

// The limit tested is the "tls13 " prefix plus the label, capped at 31 bytes. A zero output length
// is also refused.
TEST(Hkdf, ExpandLabelRefusesLongLabelsAndZeroLength) {
    // The secret's contents do not matter here, since only the length checks are under test.
    const uint8_t secret[32] = {1};
    uint8_t out[32] = {};
    const std::string longest(25, 'x');  // "tls13 " + 25 = 31 bytes: accepted
    EXPECT_TRUE(HkdfExpandLabel(secret, longest.data(), longest.size(), out, 32));
    const std::string tooLong(26, 'x');  // 32 bytes: refused
    EXPECT_FALSE(HkdfExpandLabel(secret, tooLong.data(), tooLong.size(), out, 32));
    EXPECT_FALSE(HkdfExpandLabel(secret, "quic key", 8, out, 0));
}

// A single block through the key schedule and all ten rounds, checked against the published
// ciphertext.
TEST(Aes128, Fips197AppendixC1) {
    const std::vector<uint8_t> key = Hex("000102030405060708090a0b0c0d0e0f");
    const std::vector<uint8_t> plaintext = Hex("00112233445566778899aabbccddeeff");
    AES128_KEY_SCHEDULE schedule;
    Aes128ExpandKey(key.data(), &schedule);
    uint8_t out[16];
    Aes128EncryptBlock(&schedule, plaintext.data(), out);
    EXPECT_EQ(ToHex(out, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
}

// RFC 9001 A.2: header protection of the client Initial; the sample gives the mask 437b9aec36.
TEST(Aes128, QuicHeaderProtectionMask) {
    const std::vector<uint8_t> hp = Hex("9f50449e04a0e810283a1e9933adedd2");
    const std::vector<uint8_t> sample = Hex("d1b1c98dd7689fb8ec11d242b123dc9b");
    AES128_KEY_SCHEDULE schedule;
    Aes128ExpandKey(hp.data(), &schedule);
    uint8_t mask[16];
    Aes128EncryptBlock(&schedule, sample.data(), mask);
    // Only the first five mask bytes are compared, since header protection uses one byte for the
    // first header byte and up to four for the packet number.
    EXPECT_EQ(ToHex(mask, 5), "437b9aec36");
}

// Hex strings for one GCM case. Cases 1 and 4 give their plaintext and ciphertext as "", and case
// 4's are filled in by the test instead.
struct GcmCase {
    const char* name;
    const char* key;
    const char* iv;
    const char* plaintext;
    const char* aad;
    const char* ciphertext;
    const char* tag;
};

// Key, IV, plaintext and ciphertext shared by cases 3 and 4.
constexpr const char* kGcmKey = "feffe9928665731c6d6a8f9467308308";
constexpr const char* kGcmIv = "cafebabefacedbaddecaf888";
constexpr const char* kGcmPlaintext =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
    "b16aedf5aa0de657ba637b391aafd255";
constexpr const char* kGcmCiphertext =
    "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa05"
    "1ba30b396a0aac973d58e091473f5985";

// Test cases 1 to 4 of the GCM paper (AES-128, 96-bit IV); case 4 has associated data and a
// partial last block.
const GcmCase kGcmCases[] = {
    {"case 1", "00000000000000000000000000000000", "000000000000000000000000", "", "", "",
     "58e2fccefa7e3061367f1d57a4e7455a"},
    {"case 2", "00000000000000000000000000000000", "000000000000000000000000", "00000000000000000000000000000000", "",
     "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    {"case 3", kGcmKey, kGcmIv, kGcmPlaintext, "", kGcmCiphertext, "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"case 4", kGcmKey, kGcmIv, "", "feedfacedeadbeeffeedfacedeadbeefabaddad2", "", "5bc94fbc3221a5db94fae95ae7121a47"},
};

TEST(AesGcm, PaperVectorsOpenAndAFlippedTagBitFails) {
    for (const GcmCase& c : kGcmCases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> plaintext = Hex(c.plaintext), ciphertext = Hex(c.ciphertext);
        // Case 4 truncates case 3's plaintext and ciphertext to 60 bytes, which is 3 * 16 + 12.
        // The last block is therefore partial and runs through the zero-padding path of
        // GhashUpdate.
        if (std::string(c.name) == "case 4") {  // the first 60 bytes of case 3
            plaintext = Hex(kGcmPlaintext);
            plaintext.resize(60);
            ciphertext = Hex(kGcmCiphertext);
            ciphertext.resize(60);
        }
        const std::vector<uint8_t> key = Hex(c.key), iv = Hex(c.iv), aad = Hex(c.aad);
        std::vector<uint8_t> tag = Hex(c.tag);
        AES128_KEY_SCHEDULE schedule;
        Aes128ExpandKey(key.data(), &schedule);
        std::vector<uint8_t> out(ciphertext.size());
        EXPECT_TRUE(AesGcmOpen(&schedule, iv.data(), aad.data(), aad.size(), ciphertext.data(), ciphertext.size(),
                               tag.data(), out.data()));
        EXPECT_EQ(out, plaintext);
        // Flips the top bit of byte 0, bit 0x04 of byte 9 (77 / 8 = 9, 0x80 >> 5) and the lowest
        // bit of byte 15. That touches both 64-bit halves and both ends of the tag.
        for (size_t bit : {0u, 77u, 127u}) {
            std::vector<uint8_t> flipped = tag;
            flipped[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
            // These failing opens still write `out`, which is why the plaintext was compared
            // before them.
            EXPECT_FALSE(AesGcmOpen(&schedule, iv.data(), aad.data(), aad.size(), ciphertext.data(), ciphertext.size(),
                                    flipped.data(), out.data()));
        }
    }
}

// Passes one buffer as both ciphertext and plaintext. This passes only because AesGcmOpen finishes
// GHASH over the ciphertext before decryption overwrites it.
TEST(AesGcm, OpensInPlace) {
    const GcmCase& c = kGcmCases[2];
    const std::vector<uint8_t> key = Hex(c.key), iv = Hex(c.iv), tag = Hex(c.tag);
    std::vector<uint8_t> buffer = Hex(c.ciphertext);
    AES128_KEY_SCHEDULE schedule;
    Aes128ExpandKey(key.data(), &schedule);
    // Null associated data with length 0 checks that an absent optional input is accepted.
    EXPECT_TRUE(AesGcmOpen(&schedule, iv.data(), nullptr, 0, buffer.data(), buffer.size(), tag.data(), buffer.data()));
    EXPECT_EQ(buffer, Hex(c.plaintext));
}

}  // namespace
