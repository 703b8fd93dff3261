// HKDF with HMAC-SHA-256 (RFC 5869) and the TLS 1.3 HKDF-Expand-Label (RFC 8446 7.1) with an empty
// context, as the QUIC Initial secrets are derived. Stack state only.
#pragma once

#include "driver/crypto/sha256.h"

// PRK = HMAC(salt, input keying material).
VOID HkdfExtract(_In_reads_bytes_(saltLength) const UCHAR* salt, SIZE_T saltLength,
                 _In_reads_bytes_(ikmLength) const UCHAR* ikm, SIZE_T ikmLength,
                 _Out_writes_bytes_(SHA256_DIGEST_SIZE) UCHAR* prk);

// HKDF-Expand under a keyed PRK. FALSE for a length of 0 or above 255 blocks.
BOOLEAN HkdfExpand(const HMAC_SHA256_KEY* prk, _In_reads_bytes_opt_(infoLength) const UCHAR* info, SIZE_T infoLength,
                   _Out_writes_bytes_(length) UCHAR* output, SIZE_T length);

// HKDF-Expand-Label with an empty context. FALSE (nothing written) when "tls13 " + label is 32 bytes
// or longer or the length is 0 or above 255 blocks. The keyed form lets one derivation reuse the pad
// states of a secret across several labels.
BOOLEAN HkdfExpandLabelKeyed(const HMAC_SHA256_KEY* secret, _In_reads_bytes_(labelLength) const char* label,
                             SIZE_T labelLength, _Out_writes_bytes_(length) UCHAR* output, SIZE_T length);
BOOLEAN HkdfExpandLabel(_In_reads_bytes_(SHA256_DIGEST_SIZE) const UCHAR* secret,
                        _In_reads_bytes_(labelLength) const char* label, SIZE_T labelLength,
                        _Out_writes_bytes_(length) UCHAR* output, SIZE_T length);
