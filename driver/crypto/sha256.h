// SHA-256 (FIPS 180-4) and HMAC-SHA-256 (RFC 2104) for the QUIC Initial key derivation. No
// allocation and no locks: every context lives on the caller's stack, so any IRQL may call them.
#pragma once

#include "driver/kernel/kernel.h"

inline constexpr SIZE_T SHA256_BLOCK_SIZE = 64;
inline constexpr SIZE_T SHA256_DIGEST_SIZE = 32;

typedef struct _SHA256_CONTEXT {
    ULONG State[8];
    ULONG64 BitCount;
    UCHAR Block[SHA256_BLOCK_SIZE];
} SHA256_CONTEXT;

VOID Sha256Init(_Out_ SHA256_CONTEXT* context);
// Compresses one 64-byte block into the state.
VOID Sha256Transform(_Inout_ SHA256_CONTEXT* context, _In_reads_bytes_(SHA256_BLOCK_SIZE) const UCHAR* block);
VOID Sha256Update(_Inout_ SHA256_CONTEXT* context, _In_reads_bytes_(length) const UCHAR* data, SIZE_T length);
VOID Sha256Final(_Inout_ SHA256_CONTEXT* context, _Out_writes_bytes_(SHA256_DIGEST_SIZE) UCHAR* digest);

// A keyed HMAC: the hash states after the inner and the outer padded key block. Several messages
// under one key (the expand-label steps of one derivation) start from these instead of re-hashing
// the pads.
typedef struct _HMAC_SHA256_KEY {
    SHA256_CONTEXT Inner;
    SHA256_CONTEXT Outer;
} HMAC_SHA256_KEY;

// A key longer than the 64-byte block is hashed first, as RFC 2104 requires.
VOID HmacSha256SetKey(_Out_ HMAC_SHA256_KEY* hmacKey, _In_reads_bytes_(keyLength) const UCHAR* key, SIZE_T keyLength);

// HMAC of the concatenation of up to three message parts (any may be empty), so the callers need no
// buffer to join them.
VOID HmacSha256Keyed(const HMAC_SHA256_KEY* hmacKey, _In_reads_bytes_opt_(length1) const UCHAR* part1, SIZE_T length1,
                     _In_reads_bytes_opt_(length2) const UCHAR* part2, SIZE_T length2,
                     _In_reads_bytes_opt_(length3) const UCHAR* part3, SIZE_T length3,
                     _Out_writes_bytes_(SHA256_DIGEST_SIZE) UCHAR* output);

VOID HmacSha256(_In_reads_bytes_(keyLength) const UCHAR* key, SIZE_T keyLength,
                _In_reads_bytes_opt_(messageLength) const UCHAR* message, SIZE_T messageLength,
                _Out_writes_bytes_(SHA256_DIGEST_SIZE) UCHAR* output);
