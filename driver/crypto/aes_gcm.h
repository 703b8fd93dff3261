// AES-128-GCM authenticated decryption (NIST SP 800-38D) with a 96-bit nonce and a 16-byte tag, and
// the GHASH it uses. GHASH multiplies bit by bit (128 steps per block) on 64-bit halves, without
// key-dependent tables. Stack state only.
#pragma once

#include "driver/crypto/aes128.h"

inline constexpr SIZE_T GCM_NONCE_SIZE = 12;
inline constexpr SIZE_T GCM_TAG_SIZE = 16;

// An element of GF(2^128) as GCM writes it: High holds bytes 0..7 big-endian, Low bytes 8..15.
typedef struct _GHASH_BLOCK {
    ULONG64 High;
    ULONG64 Low;
} GHASH_BLOCK;

// *x = *x . h in GCM's field.
VOID GhashMultiply(_Inout_ GHASH_BLOCK* x, const GHASH_BLOCK* h);

// GHASH_H over the associated data and the ciphertext, each zero-padded to 16 bytes, then the block
// of both bit lengths.
VOID Ghash(const GHASH_BLOCK* h, _In_reads_bytes_opt_(aadLength) const UCHAR* aad, SIZE_T aadLength,
           _In_reads_bytes_opt_(ciphertextLength) const UCHAR* ciphertext, SIZE_T ciphertextLength,
           _Out_writes_bytes_(16) UCHAR* output);

// Decrypts `ciphertext` into `plaintext` (which may be the same buffer), then compares the computed
// tag with `tag` in all 16 bytes. TRUE when they are equal; on FALSE the caller discards the output.
BOOLEAN AesGcmOpen(const AES128_KEY_SCHEDULE* roundKeys, _In_reads_bytes_(GCM_NONCE_SIZE) const UCHAR* nonce,
                   _In_reads_bytes_opt_(aadLength) const UCHAR* aad, SIZE_T aadLength,
                   _In_reads_bytes_opt_(ciphertextLength) const UCHAR* ciphertext, SIZE_T ciphertextLength,
                   _In_reads_bytes_(GCM_TAG_SIZE) const UCHAR* tag,
                   _Out_writes_bytes_opt_(ciphertextLength) UCHAR* plaintext);
