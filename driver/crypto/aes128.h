// The AES-128 forward cipher (FIPS 197) with the standard S-box: all that QUIC Initial protection
// needs (header-protection masks and GCM counter blocks). No decryption direction, no allocation.
#pragma once

#include "driver/kernel/kernel.h"

inline constexpr SIZE_T AES_BLOCK_SIZE = 16;
inline constexpr SIZE_T AES128_KEY_SIZE = 16;

// The 11 round keys (176 bytes), each column a 32-bit word holding its bytes in rows 0..3 from the
// low end up.
typedef struct _AES128_KEY_SCHEDULE {
    ULONG Words[44];
} AES128_KEY_SCHEDULE;
static_assert(sizeof(AES128_KEY_SCHEDULE) == 176);

VOID Aes128ExpandKey(_In_reads_bytes_(AES128_KEY_SIZE) const UCHAR* key, _Out_ AES128_KEY_SCHEDULE* roundKeys);

// `output` may equal `input`.
VOID Aes128EncryptBlock(const AES128_KEY_SCHEDULE* roundKeys, _In_reads_bytes_(AES_BLOCK_SIZE) const UCHAR* input,
                        _Out_writes_bytes_(AES_BLOCK_SIZE) UCHAR* output);

// MixColumns of one column (row r in bits 8r..8r+7).
ULONG AesMixColumns(ULONG column);
