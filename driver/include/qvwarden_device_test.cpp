// The shared key hashes: the fixed vectors every side must reproduce, and the table-driven forms held
// against the bit-at-a-time definition on random keys.
#include "driver/include/qvwarden_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "driver/testing/blocklist_reference.h"

namespace {

struct HashVector {
    const char* name;
    std::vector<uint8_t> key;
    bool domain;
    uint64_t h1;
    uint64_t h2;
};

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

const HashVector kVectors[] = {
    {"abc", Bytes("abc"), true, 0xE71FA2190541574Bull, 0xCC2DC480A155BB25ull},
    {"ABC", Bytes("ABC"), true, 0xE71FA2190541574Bull, 0xCC2DC480A155BB25ull},
    {"aBc", Bytes("aBc"), true, 0xE71FA2190541574Bull, 0xCC2DC480A155BB25ull},
    {"ipv4_1_2_3_4", {4, 3, 2, 1}, false, 0xB345225E3644EDB5ull, 0x72A3ED6FC2611341ull},
};

TEST(QvWardenDeviceTest, KnownVectors) {
    for (const HashVector& v : kVectors) {
        SCOPED_TRACE(v.name);
        const uint64_t h1 =
            v.domain ? QvWardenDomainH1(v.key.data(), v.key.size()) : QvWardenKeyH1(v.key.data(), v.key.size());
        const uint64_t h2 =
            v.domain ? QvWardenDomainH2(v.key.data(), v.key.size()) : QvWardenKeyH2(v.key.data(), v.key.size());
        EXPECT_EQ(h1, v.h1);
        EXPECT_EQ(h2, v.h2);
        EXPECT_EQ(blocklist_reference::H1(v.key.data(), v.key.size(), v.domain), v.h1);
        EXPECT_EQ(blocklist_reference::H2(v.key.data(), v.key.size(), v.domain), v.h2);
    }
    // The IPv4 key is the host-order value stored little-endian.
    const _HASH_ENTRY address = QvWardenHashIpv4(0x01020304u);
    EXPECT_EQ(address.h1, 0xB345225E3644EDB5ull);
    EXPECT_EQ(address.h2, 0x72A3ED6FC2611341ull);
    static_assert(QvWardenDomainH2("abc", 3) == 0xCC2DC480A155BB25ull, "the hashes are usable at compile time");
}

// Every length up to well past the eight-byte steps, every byte value (so folding sees the bytes next to
// 'A', 'Z' and their top-bit twins), keys at every alignment.
TEST(QvWardenDeviceTest, TableFormsEqualBitSerialOnRandomKeys) {
    std::mt19937_64 random(20240601);
    std::vector<uint8_t> buffer(320 + 8);
    for (int round = 0; round < 4000; ++round) {
        const size_t length = round % 300;
        const size_t offset = round % 8;
        for (auto& b : buffer) b = static_cast<uint8_t>(random());
        if (round % 3 == 0) {  // mostly letters, dots and digits, as in host names
            static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ@[`{.-0123456789";
            for (auto& b : buffer) b = static_cast<uint8_t>(kAlphabet[random() % (sizeof(kAlphabet) - 1)]);
        }
        const uint8_t* key = buffer.data() + offset;
        SCOPED_TRACE(testing::Message() << "round " << round << " length " << length);
        ASSERT_EQ(QvWardenKeyH1(key, length), blocklist_reference::H1(key, length, false));
        ASSERT_EQ(QvWardenKeyH2(key, length), blocklist_reference::H2(key, length, false));
        ASSERT_EQ(QvWardenDomainH1(key, length), blocklist_reference::H1(key, length, true));
        ASSERT_EQ(QvWardenDomainH2(key, length), blocklist_reference::H2(key, length, true));
    }
}

// Only A-Z change, in each of the eight lanes of the word-at-a-time fold.
TEST(QvWardenDeviceTest, FoldChangesOnlyAsciiCapitals) {
    for (unsigned c = 0; c < 256; ++c) {
        const uint8_t expected = c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : static_cast<uint8_t>(c);
        ASSERT_EQ(QvWardenFoldAscii(static_cast<uint8_t>(c)), expected) << c;
        for (int lane = 0; lane < 8; ++lane) {
            const uint64_t filler = 0x5A41C15BDA40FF7Full;  // Z A (top-bit A) [ (top-bit Z) @ 0xFF 0x7F
            const uint64_t word = (filler & ~(0xFFull << (8 * lane))) | (static_cast<uint64_t>(c) << (8 * lane));
            uint64_t folded = 0;
            for (int i = 0; i < 8; ++i) {
                folded |= static_cast<uint64_t>(QvWardenFoldAscii(static_cast<uint8_t>(word >> (8 * i)))) << (8 * i);
            }
            ASSERT_EQ(QvWardenFoldAscii8(word), folded) << c << " lane " << lane;
        }
    }
}

}  // namespace
