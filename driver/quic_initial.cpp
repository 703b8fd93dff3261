// QUIC Initial handling: header parse, key derivation, header protection, packet-number decoding,
// AES-GCM open and the frame walk. Decryption and parsing run outside every lock.
#include "driver/quic_initial.h"

#include "driver/byte_cursor.h"
#include "driver/crypto/aes_gcm.h"
#include "driver/crypto/hkdf.h"
#include "driver/driver_state.h"
#include "driver/pool_allocator.h"

namespace {

// HKDF-Extract salt used when versionClass is 0. kVersion2Salt below serves class 1. Both are 20
// bytes, so one sizeof covers either choice.
constexpr UCHAR kVersion1Salt[20] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                     0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr UCHAR kVersion2Salt[20] = {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                                     0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9};

// The header-protection sample is taken as if the packet number were 4 bytes long. That lets it be
// located before the real number length is unmasked.
constexpr SIZE_T kSampleOffset = 4;         // from the packet-number offset: as if the number took 4 bytes
// Covers the 4-byte sample offset plus the 16-byte AES block that Aes128EncryptBlock reads as the
// sample.
constexpr SIZE_T kMinimumAfterLength = 20;  // the sample must fit
// Unprotected headers up to this size are rebuilt on the stack. Longer ones go to pool.
constexpr SIZE_T kHeaderStackBuffer = 256;
// Caps how many times the ACK range loop runs for one frame, whatever count the packet claims.
constexpr ULONG64 kMaxAckRanges = 1024;

// Literal length without its terminator. For example, "client in" has N = 10, so it gives 9.
template <SIZE_T N>
constexpr SIZE_T LiteralLength(const char (&)[N]) {
    return N - 1;
}

// Reads `count` variable-length integers.
BOOLEAN SkipVarInts(ByteCursor* cursor, int count) {
    ULONG64 ignored;
    for (int i = 0; i < count; ++i) {
        if (!cursor->ReadVarInt(&ignored)) return FALSE;
    }
    return TRUE;
}

// A length-prefixed field.
BOOLEAN SkipLengthAndBytes(ByteCursor* cursor) {
    ULONG64 length;
    return cursor->ReadVarInt(&length) && length <= cursor->Remaining() && cursor->Skip((SIZE_T)length);
}

// Truncated packet number to full (RFC 9000 Appendix A.3).
ULONG64 DecodePacketNumber(ULONG64 expected, ULONG64 truncated, SIZE_T numberLength) {
    const ULONG64 window = 1ULL << (8 * numberLength);
    const ULONG64 halfWindow = window / 2;
    const ULONG64 candidate = (expected & ~(window - 1)) | truncated;
    // The 2^62 bound keeps the result within the 62-bit packet-number range. The `candidate >=
    // window` test on the next line keeps the subtraction from wrapping.
    if (candidate + halfWindow <= expected && candidate + window < (1ULL << 62)) return candidate + window;
    if (candidate > expected + halfWindow && candidate >= window) return candidate - window;
    return candidate;
}

}  // namespace

// Requires the two top bits of the first byte and a full 4-byte version. The type comes from bits
// 4 and 5: version 1 marks Initial with 0 and refuses 3, while version 2 and its draft mark
// Initial with 1 and refuse 0. Any other version fails. The outputs are zeroed first, so a failure
// leaves them cleared.
BOOLEAN QuicParseLongHeaderStart(const UCHAR* bytes, SIZE_T length, ULONG* version, UCHAR* versionClass,
                                 BOOLEAN* isInitial) {
    *version = 0;
    *versionClass = 0;
    *isInitial = FALSE;
    ByteCursor cursor(bytes, length);
    UCHAR first;
    ULONG read;
    if (!cursor.ReadU8(&first) || (first & 0xC0) != 0xC0 || !cursor.ReadBigEndian32(&read)) return FALSE;
    const UCHAR type = (first >> 4) & 3;
    if (read == QUIC_VERSION_1) {
        if (type == 3) return FALSE;  // Retry
        *isInitial = type == 0;
    } else if (read == QUIC_VERSION_2 || read == QUIC_VERSION_2_DRAFT) {
        *versionClass = 1;
        if (type == 0) return FALSE;  // Retry
        *isInitial = type == 1;
    } else {
        return FALSE;
    }
    *version = read;
    return TRUE;
}

// Layout after the start: a length-prefixed DCID kept as a pointer, a length-prefixed SCID that is
// skipped, and for Initial packets one more length-prefixed field. Then comes the payload length.
// PacketLength marks where this packet ends inside a datagram that may hold several.
BOOLEAN QuicParseLongHeader(const UCHAR* bytes, SIZE_T length, QUIC_LONG_HEADER* header) {
    RtlZeroMemory(header, sizeof(*header));
    if (!QuicParseLongHeaderStart(bytes, length, &header->Version, &header->VersionClass, &header->IsInitial))
        return FALSE;
    ByteCursor cursor(bytes, length);
    UCHAR dcidLength, scidLength;
    // The return is ignored because QuicParseLongHeaderStart has already read these bytes
    // successfully.
    cursor.Skip(QUIC_LONG_HEADER_START);
    if (!cursor.ReadU8(&dcidLength) || dcidLength > QUIC_MAX_CID_LENGTH || !cursor.Take(dcidLength, &header->Dcid))
        return FALSE;
    header->DcidLength = dcidLength;
    if (!cursor.ReadU8(&scidLength) || scidLength > QUIC_MAX_CID_LENGTH || !cursor.Skip(scidLength)) return FALSE;
    if (header->IsInitial && !SkipLengthAndBytes(&cursor)) return FALSE;
    ULONG64 payloadLength;
    if (!cursor.ReadVarInt(&payloadLength)) return FALSE;
    // At least 20 bytes must follow the length field so the later sample read stays inside the
    // buffer.
    if (cursor.Remaining() < kMinimumAfterLength || payloadLength > cursor.Remaining()) return FALSE;
    header->PacketNumberOffset = cursor.Offset();
    header->Length = payloadLength;
    header->PacketLength = cursor.Offset() + (SIZE_T)payloadLength;
    return TRUE;
}

// Extracts an initial secret from the salt and DCID, then expands the client secret. The key, IV
// and header-protection key are drawn with version-1 or version-2 labels. Ready is set only after
// all three succeed and both AES schedules are built.
BOOLEAN QuicDeriveInitialKeys(const UCHAR* dcid, SIZE_T dcidLength, UCHAR versionClass, QUIC_INITIAL_KEYS* keys) {
    // The DCID-length check in QuicDeriveInitialKeys comes after this zeroing, so every FALSE
    // return leaves Ready cleared and callers can test Ready alone.
    RtlZeroMemory(keys, sizeof(*keys));
    if (dcidLength > QUIC_MAX_CID_LENGTH || versionClass > 1) return FALSE;
    UCHAR initialSecret[SHA256_DIGEST_SIZE];
    UCHAR clientSecret[SHA256_DIGEST_SIZE];
    HkdfExtract(versionClass == 0 ? kVersion1Salt : kVersion2Salt, sizeof(kVersion1Salt), dcid, dcidLength,
                initialSecret);
    if (!HkdfExpandLabel(initialSecret, "client in", LiteralLength("client in"), clientSecret, sizeof(clientSecret)))
        return FALSE;
    // The three labels of one secret share its HMAC pad states.
    HMAC_SHA256_KEY secret;
    HmacSha256SetKey(&secret, clientSecret, sizeof(clientSecret));
    const BOOLEAN derived =
        versionClass == 0
            ? HkdfExpandLabelKeyed(&secret, "quic key", LiteralLength("quic key"), keys->Key, sizeof(keys->Key)) &&
                  HkdfExpandLabelKeyed(&secret, "quic iv", LiteralLength("quic iv"), keys->Iv, sizeof(keys->Iv)) &&
                  HkdfExpandLabelKeyed(&secret, "quic hp", LiteralLength("quic hp"), keys->HeaderProtectionKey,
                                       sizeof(keys->HeaderProtectionKey))
            : HkdfExpandLabelKeyed(&secret, "quicv2 key", LiteralLength("quicv2 key"), keys->Key, sizeof(keys->Key)) &&
                  HkdfExpandLabelKeyed(&secret, "quicv2 iv", LiteralLength("quicv2 iv"), keys->Iv, sizeof(keys->Iv)) &&
                  HkdfExpandLabelKeyed(&secret, "quicv2 hp", LiteralLength("quicv2 hp"), keys->HeaderProtectionKey,
                                       sizeof(keys->HeaderProtectionKey));
    if (!derived) return FALSE;
    // Both schedules are expanded once here, so each packet decrypted with these keys skips key
    // expansion.
    Aes128ExpandKey(keys->Key, &keys->KeySchedule);
    Aes128ExpandKey(keys->HeaderProtectionKey, &keys->HeaderProtectionSchedule);
    keys->VersionClass = versionClass;
    keys->Ready = TRUE;
    return TRUE;
}

// Header protection is removed first: the mask comes from the sample, the first byte's low bits
// are unmasked, and the number is decoded. Only then is the payload bounds-checked. *packetNumber
// is therefore set even when a later check fails. On TRUE the caller owns the plaintext and must
// pass it to QuicReleasePlaintext.
BOOLEAN QuicUnprotectAndDecrypt(const UCHAR* packet, SIZE_T length, const QUIC_INITIAL_KEYS* keys,
                                SIZE_T packetNumberOffset, ULONG64 payloadLength, ULONG64 expectedPacketNumber,
                                ULONG64* packetNumber, QUIC_PLAINTEXT* plaintext) {
    *packetNumber = 0;
    RtlZeroMemory(plaintext, sizeof(*plaintext));
    // The `packetNumberOffset > length` test comes first so the subtraction cannot wrap.
    if (!keys->Ready || packetNumberOffset > length || length - packetNumberOffset < kMinimumAfterLength) return FALSE;

    UCHAR mask[AES_BLOCK_SIZE];
    Aes128EncryptBlock(&keys->HeaderProtectionSchedule, packet + packetNumberOffset + kSampleOffset, mask);
    // Only the low four bits of a long header's first byte are protected.
    const UCHAR first = (UCHAR)(packet[0] ^ (mask[0] & 0x0F));
    // For example, low bits 01 mean a 2-byte packet number.
    const SIZE_T numberLength = (SIZE_T)(first & 3) + 1;
    ULONG64 truncated = 0;
    for (SIZE_T i = 0; i < numberLength; ++i) {
        truncated = (truncated << 8) | (UCHAR)(packet[packetNumberOffset + i] ^ mask[1 + i]);
    }
    *packetNumber = DecodePacketNumber(expectedPacketNumber, truncated, numberLength);

    // Number, ciphertext and tag must lie inside the packet.
    if (payloadLength < numberLength + GCM_TAG_SIZE || payloadLength > length - packetNumberOffset) return FALSE;
    const SIZE_T headerLength = packetNumberOffset + numberLength;
    const SIZE_T ciphertextLength = (SIZE_T)payloadLength - numberLength - GCM_TAG_SIZE;

    UCHAR headerOnStack[kHeaderStackBuffer];
    // A copy is needed because the associated data is the unprotected header, and the packet is
    // read-only.
    UCHAR* header = headerLength <= sizeof(headerOnStack) ? headerOnStack : (UCHAR*)PoolAllocate(headerLength);
    if (header == NULL) return FALSE;
    RtlCopyMemory(header, packet, headerLength);
    header[0] = first;
    for (SIZE_T i = 0; i < numberLength; ++i) header[packetNumberOffset + i] ^= mask[1 + i];

    UCHAR nonce[GCM_NONCE_SIZE];
    RtlCopyMemory(nonce, keys->Iv, GCM_NONCE_SIZE);
    // XORs the packet number, big-endian, into the last 8 nonce bytes. Number 2 flips only bit 1
    // of the last byte.
    for (SIZE_T i = 0; i < 8; ++i) nonce[GCM_NONCE_SIZE - 1 - i] ^= (UCHAR)(*packetNumber >> (8 * i));

    DRIVER_STATE* driverState = g_DriverState;
    // A lookaside entry is tried only when the plaintext fits a stream buffer. FromLookaside
    // records which free path QuicReleasePlaintext must take.
    if (ciphertextLength <= STREAM_BUFFER_SIZE && driverState != NULL && driverState->LookasideReady) {
        plaintext->Data = (UCHAR*)ExAllocateFromNPagedLookasideList(&driverState->StreamBufferLookaside);
        plaintext->FromLookaside = plaintext->Data != NULL;
    }
    // An empty ciphertext still asks for 1 byte, because PoolAllocate refuses a size of 0.
    if (plaintext->Data == NULL) plaintext->Data = (UCHAR*)PoolAllocate(ciphertextLength > 0 ? ciphertextLength : 1);
    BOOLEAN opened = FALSE;
    if (plaintext->Data != NULL) {
        const UCHAR* ciphertext = packet + headerLength;
        opened = AesGcmOpen(&keys->KeySchedule, nonce, header, headerLength, ciphertext, ciphertextLength,
                            ciphertext + ciphertextLength, plaintext->Data);
        // Length is set even when the open fails, but the release below zeroes it again.
        plaintext->Length = ciphertextLength;
    }
    if (header != headerOnStack) PoolFree(header);
    // On failure nothing is left for the caller to free.
    if (!opened) QuicReleasePlaintext(plaintext);
    return opened;
}

// Returns the buffer through the same path it came from. The zeroing makes a second call on the
// same plaintext do nothing.
VOID QuicReleasePlaintext(QUIC_PLAINTEXT* plaintext) {
    if (plaintext->Data != NULL) {
        if (plaintext->FromLookaside) {
            ExFreeToNPagedLookasideList(&g_DriverState->StreamBufferLookaside, plaintext->Data);
        } else {
            PoolFree(plaintext->Data);
        }
    }
    RtlZeroMemory(plaintext, sizeof(*plaintext));
}

// Returns TRUE only when QuicCryptoReassemble reports TRUE for a CRYPTO frame. Running out of
// frames, a malformed frame and an unknown type all give FALSE. QuicProcessInitial uses the result
// as its block verdict.
BOOLEAN QuicWalkFrames(const UCHAR* plaintext, SIZE_T length, QUIC_STATE* state, ULONG direction) {
    ByteCursor cursor(plaintext, length);
    while (!cursor.AtEnd()) {
        ULONG64 type;
        if (!cursor.ReadVarInt(&type)) return FALSE;
        switch (type) {
            case 0x00:  // PADDING
            case 0x01:  // PING
            case 0x1E:  // HANDSHAKE_DONE
                break;
            case 0x02:
            case 0x03: {  // ACK
                ULONG64 rangeCount;
                // ACK layout: two varints, the range count, one varint, then two varints per
                // range. Type 0x03 adds three more.
                if (!SkipVarInts(&cursor, 2) || !cursor.ReadVarInt(&rangeCount) || rangeCount > kMaxAckRanges ||
                    !SkipVarInts(&cursor, 1))
                    return FALSE;
                for (ULONG64 i = 0; i < rangeCount; ++i) {
                    if (!SkipVarInts(&cursor, 2)) return FALSE;
                }
                if (type == 0x03 && !SkipVarInts(&cursor, 3)) return FALSE;
                break;
            }
            case 0x04:  // RESET_STREAM
                if (!SkipVarInts(&cursor, 3)) return FALSE;
                break;
            case 0x05:  // STOP_SENDING
            case 0x11:  // MAX_STREAM_DATA
            case 0x15:  // STREAM_DATA_BLOCKED
                if (!SkipVarInts(&cursor, 2)) return FALSE;
                break;
            case 0x06: {  // CRYPTO
                ULONG64 offset, dataLength;
                const UCHAR* data;
                if (!cursor.ReadVarInt(&offset) || !cursor.ReadVarInt(&dataLength) || dataLength > cursor.Remaining() ||
                    !cursor.Take((SIZE_T)dataLength, &data))
                    return FALSE;
                // The first CRYPTO frame that yields TRUE ends the walk. Later frames are not
                // read.
                if (QuicCryptoReassemble(state, offset, data, (SIZE_T)dataLength, direction)) return TRUE;
                break;
            }
            case 0x07:  // NEW_TOKEN
            case 0x30:  // DATAGRAM with length
                if (!SkipLengthAndBytes(&cursor)) return FALSE;
                break;
            case 0x08:
            case 0x09:
            case 0x0A:
            case 0x0B:
            case 0x0C:
            case 0x0D:
            case 0x0E:
            case 0x0F: {  // STREAM
                ULONG64 ignored;
                // Type bit 0x04 adds an offset varint. Bit 0x02 says a length follows; without it
                // the data runs to the end, so nothing after it can be inspected. For example,
                // 0x0E reads the stream ID, offset, length and data.
                if (!cursor.ReadVarInt(&ignored) || ((type & 0x04) != 0 && !cursor.ReadVarInt(&ignored))) return FALSE;
                if ((type & 0x02) == 0) return FALSE;  // data to the end: nothing follows
                if (!SkipLengthAndBytes(&cursor)) return FALSE;
                break;
            }
            // These types carry exactly one varint.
            case 0x10:
            case 0x12:
            case 0x13:
            case 0x14:
            case 0x16:
            case 0x17:
            case 0x19:
                if (!SkipVarInts(&cursor, 1)) return FALSE;
                break;
            case 0x18: {  // NEW_CONNECTION_ID
                UCHAR idLength;
                // Two varints, a one-byte length, that many bytes, then 16 more bytes.
                if (!SkipVarInts(&cursor, 2) || !cursor.ReadU8(&idLength) || !cursor.Skip(idLength) || !cursor.Skip(16))
                    return FALSE;
                break;
            }
            case 0x1A:  // PATH_CHALLENGE
            case 0x1B:  // PATH_RESPONSE
                if (!cursor.Skip(8)) return FALSE;
                break;
            case 0x1C:  // CONNECTION_CLOSE (transport)
            case 0x1D:  // CONNECTION_CLOSE (application)
                if (!SkipVarInts(&cursor, type == 0x1C ? 2 : 1) || !SkipLengthAndBytes(&cursor)) return FALSE;
                break;
            case 0x31:  // DATAGRAM to the end
                return FALSE;
            default:
                return FALSE;
        }
    }
    // The frames ended without any CRYPTO frame giving TRUE.
    return FALSE;
}

// Finished, the stored verdict and the expected number are read under the state lock. A finished
// connection returns with its stored verdict. Decryption and the frame walk run without the lock.
// If no key could be built or state creation fails, a stack-local unlisted state is used and its
// buffers are freed here.
VOID QuicProcessInitial(const UCHAR* packet, SIZE_T length, const QUIC_LONG_HEADER* header, ULONG direction,
                        const QUIC_DATAGRAM_ENDPOINTS* endpoints, BOOLEAN* blocked) {
    *blocked = FALSE;
    QUIC_CONNECTION_KEY key;
    const BOOLEAN keyed = QuicBuildKey(endpoints, header->VersionClass, header->Dcid, header->DcidLength, &key);
    const ULONGLONG now = KeQueryUnbiasedInterruptTime();
    QUIC_STATE* state = keyed ? QuicFindState(&key, now) : NULL;
    QUIC_INITIAL_KEYS keys;
    ULONG64 expected = 0;
    if (state != NULL) {
        KIRQL irql;
        KeAcquireSpinLock(&state->Lock, &irql);
        const BOOLEAN finished = state->Finished;
        *blocked = state->Verdict;
        // Feeds the packet-number decoder so a truncated number resolves near the largest number
        // seen so far.
        expected = state->LargestPacketNumber + 1;
        KeReleaseSpinLock(&state->Lock, irql);
        if (finished) {
            QuicReleaseState(state);
            return;
        }
        keys = state->Keys;  // fixed at creation
    } else if (!QuicDeriveInitialKeys(header->Dcid, header->DcidLength, header->VersionClass, &keys)) {
        return;
    }

    ULONG64 packetNumber;
    QUIC_PLAINTEXT plaintext;
    if (!QuicUnprotectAndDecrypt(packet, length, &keys, header->PacketNumberOffset, header->Length, expected,
                                 &packetNumber, &plaintext)) {
        QuicReleaseState(state);
        return;
    }

    QUIC_STATE unlisted;
    BOOLEAN usesUnlisted = FALSE;
    // State is created only after a packet decrypts, so undecryptable packets leave no entry
    // behind.
    if (state == NULL && keyed) state = QuicGetState(&key, &keys, now);
    if (state == NULL) {
        QuicInitializeUnlistedState(&unlisted, &keys);
        usesUnlisted = TRUE;
    }
    QUIC_STATE* target = usesUnlisted ? &unlisted : state;

    KIRQL irql;
    KeAcquireSpinLock(&target->Lock, &irql);
    // The largest number only ever rises. A reordered, lower number leaves it unchanged.
    if (packetNumber > target->LargestPacketNumber) target->LargestPacketNumber = packetNumber;
    KeReleaseSpinLock(&target->Lock, irql);
    *blocked = QuicWalkFrames(plaintext.Data, plaintext.Length, target, direction);

    QuicReleasePlaintext(&plaintext);
    if (usesUnlisted) {
        QuicFreeStateBuffers(&unlisted);
    } else {
        QuicReleaseState(state);
    }
}

// Acts only on outbound payloads longer than 5 bytes. Coalesced long-header packets are handled
// one after another, and each Initial is processed. The walk stops at the first block, the first
// packet that fails to parse, or the first advance that fails.
VOID QuicProcessDatagram(const UCHAR* payload, SIZE_T length, ULONG outbound, const QUIC_DATAGRAM_ENDPOINTS* endpoints,
                         BOOLEAN* blocked) {
    *blocked = FALSE;
    if (payload == NULL || length <= 5 || outbound != 1) return;
    ByteCursor datagram(payload, length);
    // Six bytes is the smallest start: a first byte, a 4-byte version and a DCID length byte.
    while (datagram.Remaining() >= 6) {
        QUIC_LONG_HEADER header;
        if (!QuicParseLongHeader(datagram.Current(), datagram.Remaining(), &header)) return;
        if (header.IsInitial) {
            // Passing PacketLength rather than the datagram's remaining size keeps decryption
            // within this packet.
            QuicProcessInitial(datagram.Current(), header.PacketLength, &header, outbound, endpoints, blocked);
            if (*blocked) return;
        }
        // A zero length would mean no advance, and the loop would never end.
        if (header.PacketLength == 0 || !datagram.Skip(header.PacketLength)) return;
    }
}
