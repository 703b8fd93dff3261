// GHASH and AES-GCM open.
#include "driver/crypto/aes_gcm.h"

namespace {

constexpr ULONG64 kReduction = 0xE100000000000000ULL;  // R = 11100001 || 0^120

inline ULONG64 LoadBigEndian64(const UCHAR* bytes) {
    ULONG64 value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
    return value;
}

inline void StoreBigEndian64(ULONG64 value, UCHAR* bytes) {
    for (int i = 7; i >= 0; --i) {
        bytes[i] = (UCHAR)value;
        value >>= 8;
    }
}

inline GHASH_BLOCK LoadBlock(const UCHAR* bytes) { return {LoadBigEndian64(bytes), LoadBigEndian64(bytes + 8)}; }

// Absorbs `length` bytes, the last block zero-padded.
void GhashUpdate(GHASH_BLOCK* y, const GHASH_BLOCK* h, const UCHAR* data, SIZE_T length) {
    while (length > 0) {
        GHASH_BLOCK block;
        if (length >= 16) {
            block = LoadBlock(data);
            data += 16;
            length -= 16;
        } else {
            UCHAR padded[16] = {};
            RtlCopyMemory(padded, data, length);
            block = LoadBlock(padded);
            length = 0;
        }
        y->High ^= block.High;
        y->Low ^= block.Low;
        GhashMultiply(y, h);
    }
}

}  // namespace

VOID GhashMultiply(GHASH_BLOCK* x, const GHASH_BLOCK* h) {
    // Algorithm 1 of SP 800-38D: Z accumulates V = H . x^i for every set bit i of X (bit 0 is the
    // top bit of byte 0). Masks made by arithmetic shifts instead of branches keep the time
    // independent of the data and the step short.
    ULONG64 zHigh = 0, zLow = 0;
    ULONG64 vHigh = h->High, vLow = h->Low;
    for (int half = 0; half < 2; ++half) {
        ULONG64 bits = half == 0 ? x->High : x->Low;
        for (int i = 0; i < 64; ++i) {
            const ULONG64 take = (ULONG64)((LONG64)bits >> 63);
            bits <<= 1;
            zHigh ^= vHigh & take;
            zLow ^= vLow & take;
            const ULONG64 carry = (ULONG64)((LONG64)(vLow << 63) >> 63);
            vLow = (vLow >> 1) | (vHigh << 63);
            vHigh = (vHigh >> 1) ^ (kReduction & carry);
        }
    }
    x->High = zHigh;
    x->Low = zLow;
}

VOID Ghash(const GHASH_BLOCK* h, const UCHAR* aad, SIZE_T aadLength, const UCHAR* ciphertext, SIZE_T ciphertextLength,
           UCHAR* output) {
    GHASH_BLOCK y = {0, 0};
    GhashUpdate(&y, h, aad, aadLength);
    GhashUpdate(&y, h, ciphertext, ciphertextLength);
    y.High ^= (ULONG64)aadLength * 8;
    y.Low ^= (ULONG64)ciphertextLength * 8;
    GhashMultiply(&y, h);
    StoreBigEndian64(y.High, output);
    StoreBigEndian64(y.Low, output + 8);
}

BOOLEAN AesGcmOpen(const AES128_KEY_SCHEDULE* roundKeys, const UCHAR* nonce, const UCHAR* aad, SIZE_T aadLength,
                   const UCHAR* ciphertext, SIZE_T ciphertextLength, const UCHAR* tag, UCHAR* plaintext) {
    UCHAR block[16] = {};
    Aes128EncryptBlock(roundKeys, block, block);
    const GHASH_BLOCK h = LoadBlock(block);

    // The tag is computed over the ciphertext, which the output may overwrite: hash first.
    UCHAR expected[16];
    Ghash(&h, aad, aadLength, ciphertext, ciphertextLength, expected);

    UCHAR counter[16];
    RtlCopyMemory(counter, nonce, GCM_NONCE_SIZE);
    counter[12] = 0;
    counter[13] = 0;
    counter[14] = 0;
    counter[15] = 1;
    Aes128EncryptBlock(roundKeys, counter, block);  // E(K, J0)
    for (int i = 0; i < 16; ++i) expected[i] ^= block[i];

    ULONG count = 1;
    for (SIZE_T offset = 0; offset < ciphertextLength; offset += 16) {
        ++count;
        counter[12] = (UCHAR)(count >> 24);
        counter[13] = (UCHAR)(count >> 16);
        counter[14] = (UCHAR)(count >> 8);
        counter[15] = (UCHAR)count;
        Aes128EncryptBlock(roundKeys, counter, block);
        SIZE_T take = ciphertextLength - offset;
        if (take > 16) take = 16;
        for (SIZE_T i = 0; i < take; ++i) plaintext[offset + i] = (UCHAR)(ciphertext[offset + i] ^ block[i]);
    }

    UCHAR difference = 0;
    for (int i = 0; i < 16; ++i) difference |= (UCHAR)(expected[i] ^ tag[i]);
    return difference == 0;
}
