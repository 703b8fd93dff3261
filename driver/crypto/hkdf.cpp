// HKDF-Extract, HKDF-Expand and HKDF-Expand-Label over HMAC-SHA-256.
#include "driver/crypto/hkdf.h"

namespace {

// Each Expand-Label info starts with these bytes. The length leaves out the terminating NUL, so it
// is 6.
constexpr char kLabelPrefix[] = "tls13 ";
constexpr SIZE_T kLabelPrefixLength = sizeof(kLabelPrefix) - 1;
// The counter in HkdfExpand is one byte and runs from 1 to 255, so at most 255 blocks of 32 bytes
// (8160) can be made.
constexpr SIZE_T kMaxExpandLength = 255 * SHA256_DIGEST_SIZE;

}  // namespace

VOID HkdfExtract(const UCHAR* salt, SIZE_T saltLength, const UCHAR* ikm, SIZE_T ikmLength, UCHAR* prk) {
    HmacSha256(salt, saltLength, ikm, ikmLength, prk);
}

BOOLEAN HkdfExpand(const HMAC_SHA256_KEY* prk, const UCHAR* info, SIZE_T infoLength, UCHAR* output, SIZE_T length) {
    if (length == 0 || length > kMaxExpandLength) return FALSE;
    UCHAR block[SHA256_DIGEST_SIZE];
    SIZE_T previousLength = 0;  // T(0) is empty
    SIZE_T written = 0;
    // Each pass computes T(n) = HMAC(prk, T(n-1) | info | n) in place in block and copies up to 32
    // bytes of it. On the first pass previousLength is 0, so block is not read. For length 40,
    // pass 1 copies 32 bytes and pass 2 copies 8.
    for (UCHAR counter = 1; written < length; ++counter) {
        HmacSha256Keyed(prk, block, previousLength, info, infoLength, &counter, 1, block);
        previousLength = SHA256_DIGEST_SIZE;
        SIZE_T take = length - written;
        if (take > SHA256_DIGEST_SIZE) take = SHA256_DIGEST_SIZE;
        RtlCopyMemory(output + written, block, take);
        written += take;
    }
    return TRUE;
}

BOOLEAN HkdfExpandLabelKeyed(const HMAC_SHA256_KEY* secret, const char* label, SIZE_T labelLength, UCHAR* output,
                             SIZE_T length) {
    // A label of 26 bytes or more would make "tls13 " + label 32 bytes or longer. Rejecting those
    // keeps info within its 36 bytes.
    if (labelLength >= 32 - kLabelPrefixLength || length == 0 || length > kMaxExpandLength) return FALSE;
    // HkdfLabel: u16 length, u8 label length, "tls13 " label, u8 context length (0).
    UCHAR info[2 + 1 + 32 + 1];
    SIZE_T infoLength = 0;
    // The output length is stored as a big-endian u16. For a 3-byte label and length 16, info is
    // 00 10 09 "tls13 key" 00, which is 13 bytes.
    info[infoLength++] = (UCHAR)(length >> 8);
    info[infoLength++] = (UCHAR)length;
    info[infoLength++] = (UCHAR)(kLabelPrefixLength + labelLength);
    RtlCopyMemory(info + infoLength, kLabelPrefix, kLabelPrefixLength);
    infoLength += kLabelPrefixLength;
    if (labelLength > 0) RtlCopyMemory(info + infoLength, label, labelLength);
    infoLength += labelLength;
    info[infoLength++] = 0;
    return HkdfExpand(secret, info, infoLength, output, length);
}

BOOLEAN HkdfExpandLabel(const UCHAR* secret, const char* label, SIZE_T labelLength, UCHAR* output, SIZE_T length) {
    HMAC_SHA256_KEY key;
    // The 32-byte secret is keyed once here, so its pad states are ready for the one expansion.
    HmacSha256SetKey(&key, secret, SHA256_DIGEST_SIZE);
    return HkdfExpandLabelKeyed(&key, label, labelLength, output, length);
}
