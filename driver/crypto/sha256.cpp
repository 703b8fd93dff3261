// SHA-256 and HMAC-SHA-256, written straight from FIPS 180-4 and RFC 2104.
#include "driver/crypto/sha256.h"

namespace {

// There are 64 per-round constants, and Sha256Transform adds one of them in each of its 64 rounds.
constexpr ULONG kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The count must be between 1 and 31, since a shift by 32 is undefined. Every caller passes a
// fixed count in that range.
inline ULONG RotateRight(ULONG value, int count) { return (value >> count) | (value << (32 - count)); }

}  // namespace

VOID Sha256Init(SHA256_CONTEXT* context) {
    static constexpr ULONG kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    for (int i = 0; i < 8; ++i) context->State[i] = kInitialState[i];
    // The Block bytes are left as they are, because Update and Final only read Block positions
    // below the count derived from BitCount.
    context->BitCount = 0;
}

VOID Sha256Transform(SHA256_CONTEXT* context, const UCHAR* block) {
    ULONG w[64];
    // The 64-byte block is read as 16 big-endian 32-bit words.
    for (int i = 0; i < 16; ++i) {
        w[i] = ((ULONG)block[4 * i] << 24) | ((ULONG)block[4 * i + 1] << 16) | ((ULONG)block[4 * i + 2] << 8) |
               block[4 * i + 3];
    }
    // The message schedule grows from 16 to 64 words. Each new word mixes four earlier words.
    for (int i = 16; i < 64; ++i) {
        const ULONG s0 = RotateRight(w[i - 15], 7) ^ RotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const ULONG s1 = RotateRight(w[i - 2], 17) ^ RotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    ULONG a = context->State[0], b = context->State[1], c = context->State[2], d = context->State[3];
    ULONG e = context->State[4], f = context->State[5], g = context->State[6], h = context->State[7];
    // All additions are on ULONG, so they wrap modulo 2^32 as the algorithm requires.
    for (int i = 0; i < 64; ++i) {
        const ULONG t1 = h + (RotateRight(e, 6) ^ RotateRight(e, 11) ^ RotateRight(e, 25)) + ((e & f) ^ (~e & g)) +
                         kRoundConstants[i] + w[i];
        const ULONG t2 = (RotateRight(a, 2) ^ RotateRight(a, 13) ^ RotateRight(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The working variables are added back into the chaining state rather than replacing it.
    context->State[0] += a;
    context->State[1] += b;
    context->State[2] += c;
    context->State[3] += d;
    context->State[4] += e;
    context->State[5] += f;
    context->State[6] += g;
    context->State[7] += h;
}

VOID Sha256Update(SHA256_CONTEXT* context, const UCHAR* data, SIZE_T length) {
    // This is the number of bytes already waiting in Block. For example, after 70 bytes BitCount
    // is 560 and used is 6.
    SIZE_T used = (SIZE_T)((context->BitCount >> 3) % SHA256_BLOCK_SIZE);
    // The total grows before the loop, so the loop needs only the local used count.
    context->BitCount += (ULONG64)length << 3;
    while (length > 0) {
        // When nothing is buffered, whole blocks are compressed straight from the caller's data
        // without a copy.
        if (used == 0 && length >= SHA256_BLOCK_SIZE) {
            Sha256Transform(context, data);
            data += SHA256_BLOCK_SIZE;
            length -= SHA256_BLOCK_SIZE;
            continue;
        }
        SIZE_T take = SHA256_BLOCK_SIZE - used;
        if (take > length) take = length;
        RtlCopyMemory(context->Block + used, data, take);
        used += take;
        data += take;
        length -= take;
        // A block that has just been filled is compressed at once, so used is always below 64
        // between calls.
        if (used == SHA256_BLOCK_SIZE) {
            Sha256Transform(context, context->Block);
            used = 0;
        }
    }
}

VOID Sha256Final(SHA256_CONTEXT* context, UCHAR* digest) {
    const ULONG64 bitCount = context->BitCount;
    SIZE_T used = (SIZE_T)((bitCount >> 3) % SHA256_BLOCK_SIZE);
    // There is always room for the 0x80 byte, because used is at most 63 here.
    context->Block[used++] = 0x80;
    // Once the 0x80 byte is in, the 8-byte length must fit after it. If more than 56 bytes are
    // taken, this block is padded and compressed, and the length goes into a fresh block. With 55
    // message bytes, used becomes 56 and one block is enough; with 56, two blocks are needed.
    if (used > SHA256_BLOCK_SIZE - 8) {
        RtlZeroMemory(context->Block + used, SHA256_BLOCK_SIZE - used);
        Sha256Transform(context, context->Block);
        used = 0;
    }
    RtlZeroMemory(context->Block + used, SHA256_BLOCK_SIZE - 8 - used);
    // The bit count is written big-endian into the last 8 bytes: i = 0 puts its lowest byte at
    // position 63.
    for (int i = 0; i < 8; ++i) context->Block[SHA256_BLOCK_SIZE - 1 - i] = (UCHAR)(bitCount >> (8 * i));
    Sha256Transform(context, context->Block);
    // Each state word is emitted big-endian, giving the 32-byte digest.
    for (int i = 0; i < 8; ++i) {
        digest[4 * i] = (UCHAR)(context->State[i] >> 24);
        digest[4 * i + 1] = (UCHAR)(context->State[i] >> 16);
        digest[4 * i + 2] = (UCHAR)(context->State[i] >> 8);
        digest[4 * i + 3] = (UCHAR)context->State[i];
    }
}

VOID HmacSha256SetKey(HMAC_SHA256_KEY* hmacKey, const UCHAR* key, SIZE_T keyLength) {
    // A key is zero-padded to the 64-byte block. A longer key is first hashed to 32 bytes and then
    // padded.
    UCHAR block[SHA256_BLOCK_SIZE] = {};
    if (keyLength > SHA256_BLOCK_SIZE) {
        SHA256_CONTEXT keyHash;
        Sha256Init(&keyHash);
        Sha256Update(&keyHash, key, keyLength);
        Sha256Final(&keyHash, block);
    } else if (keyLength > 0) {
        RtlCopyMemory(block, key, keyLength);
    }
    // XOR with 0x36 turns the padded key into the inner pad block.
    for (SIZE_T i = 0; i < SHA256_BLOCK_SIZE; ++i) block[i] ^= 0x36;
    Sha256Init(&hmacKey->Inner);
    // Each state absorbs exactly one full block, so every message hashed from it later starts on a
    // block boundary.
    Sha256Update(&hmacKey->Inner, block, SHA256_BLOCK_SIZE);
    // XOR with 0x36 ^ 0x5c turns the inner pad block into the outer one without needing a second
    // copy of the key.
    for (SIZE_T i = 0; i < SHA256_BLOCK_SIZE; ++i) block[i] ^= 0x36 ^ 0x5c;
    Sha256Init(&hmacKey->Outer);
    Sha256Update(&hmacKey->Outer, block, SHA256_BLOCK_SIZE);
}

VOID HmacSha256Keyed(const HMAC_SHA256_KEY* hmacKey, const UCHAR* part1, SIZE_T length1, const UCHAR* part2,
                     SIZE_T length2, const UCHAR* part3, SIZE_T length3, UCHAR* output) {
    // The inner state is copied, so hmacKey stays unchanged and can serve any number of messages.
    SHA256_CONTEXT context = hmacKey->Inner;
    // Empty parts are skipped, so a NULL pointer with a zero length never reaches Sha256Update.
    if (length1 > 0) Sha256Update(&context, part1, length1);
    if (length2 > 0) Sha256Update(&context, part2, length2);
    if (length3 > 0) Sha256Update(&context, part3, length3);
    UCHAR innerDigest[SHA256_DIGEST_SIZE];
    Sha256Final(&context, innerDigest);
    // The outer hash runs over the 32-byte inner digest and writes the final MAC.
    context = hmacKey->Outer;
    Sha256Update(&context, innerDigest, SHA256_DIGEST_SIZE);
    Sha256Final(&context, output);
}

VOID HmacSha256(const UCHAR* key, SIZE_T keyLength, const UCHAR* message, SIZE_T messageLength, UCHAR* output) {
    HMAC_SHA256_KEY hmacKey;
    HmacSha256SetKey(&hmacKey, key, keyLength);
    HmacSha256Keyed(&hmacKey, message, messageLength, NULL, 0, NULL, 0, output);
}
