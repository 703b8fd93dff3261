// DNS over TCP, TLS record gathering, protocol sniffing and the HTTP detection of the stream callout.
#include "driver/stream_inspection.h"

#include "driver/ascii_class.h"
#include "driver/byte_cursor.h"
#include "driver/dns_query.h"
#include "driver/http_request.h"
#include "driver/notification_queue.h"
#include "driver/tls_client_hello.h"

namespace {

// Content type of a TLS handshake record; SniffProtocol also compares the first byte with it.
constexpr UCHAR kTlsHandshake = 22;
constexpr UCHAR kClientHello = 1;
// Record header: content type, major and minor version, then a big-endian 16-bit payload length.
constexpr SIZE_T kTlsRecordHeader = 5;
// A handshake message that declares a zero body or one longer than this ends the TLS inspection
// without parsing.
constexpr ULONG kMaxHandshakeMessage = 65537;
// Number of leading bytes that SniffProtocol scans for unprintable characters and spaces once no
// signature has decided.
constexpr SIZE_T kSniffWindow = 16;

// Each method keeps its trailing space, so StartsWith matches "GET /" but not "GETX".
// IsPartialHttpMethod matches strict prefixes such as "GE" or "PROP".
const char* const kHttpMethods[] = {"GET ",     "POST ",    "PUT ",   "PATCH ",    "HEAD ",      "DELETE ",
                                    "OPTIONS ", "CONNECT ", "TRACE ", "PROPFIND ", "PROPPATCH ", "MKCOL ",
                                    "COPY ",    "MOVE ",    "LOCK ",  "UNLOCK ",   "REPORT ",    "SEARCH "};

// Counts bytes up to the NUL; every prefix passed in must be NUL-terminated.
SIZE_T TextLength(const char* text) {
    SIZE_T length = 0;
    while (text[length] != 0) ++length;
    return length;
}

// RtlCompareMemory answers the count of matching bytes, so equality means the whole prefix
// matched. The length test comes first so no byte past `data` is read.
BOOLEAN StartsWith(const UCHAR* data, SIZE_T length, const char* prefix) {
    const SIZE_T prefixLength = TextLength(prefix);
    return length >= prefixLength && RtlCompareMemory(data, prefix, prefixLength) == prefixLength;
}

// `text` is taken by value, so the caller's cursor does not move. Only the data is lowercased, so
// `prefix` must already be lowercase. Running out of data before the prefix ends gives FALSE.
BOOLEAN StartsWithFolded(ByteCursor text, const char* prefix) {
    for (SIZE_T i = 0; prefix[i] != 0; ++i) {
        UCHAR c;
        if (!text.ReadU8(&c)) return FALSE;
        if (IsAsciiUpper(c)) c = (UCHAR)(c + 32);
        if (c != (UCHAR)prefix[i]) return FALSE;
    }
    return TRUE;
}

// Searches the whole buffer, not only after the target. The `length >= markerLength` test keeps
// `length - markerLength` from wrapping when fewer than six bytes are present.
BOOLEAN ContainsHttpVersionMarker(const UCHAR* data, SIZE_T length) {
    static const char marker[] = " HTTP/";
    const SIZE_T markerLength = sizeof(marker) - 1;
    for (SIZE_T at = 0; length >= markerLength && at <= length - markerLength; ++at) {
        if (RtlCompareMemory(data + at, marker, markerLength) == markerLength) return TRUE;
    }
    return FALSE;
}

// Accepts 1 to 32 method characters, one blank, any further blanks, and a target starting with
// '/', '*' or an http(s) URL, with " HTTP/" somewhere in the bytes; "FOO / HTTP/1.1" passes.
BOOLEAN HasRequestLineShape(const UCHAR* data, SIZE_T length) {
    if (length < 6) return FALSE;
    ByteCursor text(data, length);
    SIZE_T method = 0;
    UCHAR c = 0;
    // Letting the count reach 33 lets the test below reject an over-long token without scanning
    // the rest of it.
    while (method <= 32 && text.Peek(0, &c) && IsMethodCharacter(c)) {
        text.Skip(1);
        ++method;
    }
    // ReadU8 consumes the separator, which must be a blank.
    if (method == 0 || method > 32 || !text.ReadU8(&c) || !IsAsciiBlank(c)) return FALSE;
    while (text.Peek(0, &c) && IsAsciiBlank(c)) text.Skip(1);
    if (!text.Peek(0, &c)) return FALSE;
    const BOOLEAN target =
        c == '/' || c == '*' || StartsWithFolded(text, "http://") || StartsWithFolded(text, "https://");
    return target && ContainsHttpVersionMarker(data, length);
}

}  // namespace

// Requires length below the method's own length, so "POS" and "POST" count but "POST " does not.
// Empty input is never partial.
BOOLEAN IsPartialHttpMethod(const UCHAR* data, SIZE_T length) {
    if (length == 0) return FALSE;
    for (const char* method : kHttpMethods) {
        const SIZE_T methodLength = TextLength(method);
        if (length < methodLength && RtlCompareMemory(data, method, length) == length) return TRUE;
    }
    return FALSE;
}

// Checks run in order: LooksLikeHttp, then a full known method with its space, then a strict
// method prefix only when `partialMethod` is set, then the request-line shape.
BOOLEAN DetectHttpRequest(const UCHAR* data, SIZE_T length, BOOLEAN partialMethod) {
    if (LooksLikeHttp(data, length)) return TRUE;
    for (const char* method : kHttpMethods) {
        if (StartsWith(data, length, method)) return TRUE;
    }
    if (partialMethod && IsPartialHttpMethod(data, length)) return TRUE;
    return HasRequestLineShape(data, length);
}

// Fewer than four bytes stay undecided. Any byte with the high bit set among the first four, or
// any of the byte signatures below, gives SniffedOther before the HTTP and TLS tests run.
SNIFFED_PROTOCOL SniffProtocol(const UCHAR* data, SIZE_T length) {
    if (length < 4) return SniffedUndecided;
    for (SIZE_T i = 0; i < 4; ++i) {
        if (data[i] >= 0x80) return SniffedOther;
    }
    if ((data[0] == 0x03 && data[1] == 0x00) || StartsWith(data, length, "SSH-")) return SniffedOther;
    if (data[0] == 0 && data[1] == 0 && data[2] == 0) return SniffedOther;
    if (data[0] == 0 && data[1] == 0 && length >= 8 && data[4] == 4) return SniffedOther;
    if (length >= 5 && data[3] == 0 && (data[4] == 9 || data[4] == 10)) return SniffedOther;
    if (data[0] == 0xFF && data[1] == 'S' && data[2] == 'M' && data[3] == 'B') return SniffedOther;
    if (length >= 5 && data[0] >= '1' && data[0] <= '5' && IsAsciiDigit(data[1]) && IsAsciiDigit(data[2]) &&
        data[3] == ' ' && data[4] != '/') {
        return SniffedOther;
    }
    // HTTP is reported only when the stream starts with a letter.
    if (IsAsciiLetter(data[0]) && LooksLikeHttp(data, length)) return SniffedHttp;
    // TLS needs handshake type 22, a second byte of 2 or 3, and more than five bytes.
    if (data[0] == kTlsHandshake && length > 5 && (data[1] == 2 || data[1] == 3)) return SniffedTls;
    if (length < kSniffWindow) return SniffedUndecided;
    ULONG odd = 0;
    BOOLEAN space = FALSE;
    for (SIZE_T i = 0; i < kSniffWindow; ++i) {
        const UCHAR c = data[i];
        // Counts control bytes other than tab, LF and CR, plus bytes above '~'. Five or more such
        // bytes mean SniffedOther. Otherwise text that contains a space stays undecided and text
        // without one is SniffedOther.
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c > '~') ++odd;
        if (c == ' ') space = TRUE;
    }
    if (odd > 4) return SniffedOther;
    return space ? SniffedUndecided : SniffedOther;
}

// Each message is a big-endian 16-bit length followed by its bytes. The cursor is rebuilt from the
// start each round and skipped to `position`, which always sits on a length prefix.
VOID InspectDnsOverTcp(STREAM_CALL_RESULTS* results, const UCHAR* data, SIZE_T length) {
    SIZE_T position = 0;
    BOOLEAN awaited = FALSE;
    while (!results->Block) {
        ByteCursor cursor(data, length);
        USHORT messageLength;
        if (!cursor.Skip(position) || !cursor.ReadBigEndian16(&messageLength)) break;
        if (messageLength == 0) {
            position += 2;
            continue;
        }
        // Setting `position` to `length` makes the tail below report nothing consumed, which means
        // all data is consumed.
        if (messageLength > DNS_TCP_MAX_MESSAGE) {
            // Not a query this callout reads: the rest is released uninspected.
            position = length;
            break;
        }
        const UCHAR* message;
        // An incomplete message asks for the bytes through its end. At position 0 with a 30-byte
        // message, that is 32.
        if (!cursor.Take(messageLength, &message)) {
            RequestMoreStreamData(results, position + 2 + messageLength);
            awaited = TRUE;
            break;
        }
        // At least a 12-byte DNS header is required, and the QR bit in byte 2 must be clear, so
        // only queries are read.
        if (messageLength > 11 && (message[2] & 0x80) == 0) {
            BOOLEAN nameSeen;
            if (ExtractDnsQueryNames(message, messageLength, BLOCK_DIRECTION_OUTBOUND, &nameSeen))
                results->Block = TRUE;
        }
        position += 2 + (SIZE_T)messageLength;
    }
    if (results->Block) return;
    // A single trailing byte, which is half a length prefix, asks for two bytes from `position`.
    if (!awaited && position < length) RequestMoreStreamData(results, position + 2);
    // When complete messages precede leftover bytes, the call reports them as consumed and
    // withdraws the request for more. With nothing complete the request stands. When everything
    // was consumed, BytesConsumed stays 0, meaning all.
    if (position != 0 && (results->NeedMore || position < length)) {
        results->BytesConsumed = position;
        results->NeedMore = FALSE;
        results->BytesRequired = 0;
    }
}

// Each round parses records from the start of the current copy, moving handshake payloads to the
// front of `data`, then judges the gathered message. When more is needed, it fetches a larger copy
// and starts over.
VOID InspectTlsStream(STREAM_CALL_RESULTS* results, const STREAM_BYTE_SOURCE* source, UCHAR* data, SIZE_T length) {
    for (;;) {
        SIZE_T required = 0;
        BOOLEAN finished = FALSE;
        // With fewer than five bytes, ask for one record header.
        if (length < kTlsRecordHeader) {
            required = kTlsRecordHeader;
        } else {
            SIZE_T offset = 0;
            SIZE_T gathered = 0;
            BOOLEAN emptyRecord = FALSE;
            while (required == 0 && !finished) {
                // Rebuilding the cursor from `data` is sound because the move writes only below
                // `offset`. Headers not yet read stay intact.
                ByteCursor cursor(data, length);
                UCHAR type, major, minor;
                USHORT recordLength;
                if (!cursor.Skip(offset) || !cursor.ReadU8(&type) || !cursor.ReadU8(&major) || !cursor.ReadU8(&minor) ||
                    !cursor.ReadBigEndian16(&recordLength)) {
                    break;
                }
                // Empty records are skipped but remembered, because they rule out Done.
                if (recordLength == 0) {
                    emptyRecord = TRUE;
                    offset += kTlsRecordHeader;
                    continue;
                }
                const UCHAR* payload;
                if (!cursor.Take(recordLength, &payload)) {
                    // Asks through the end of the record, capped. At offset 0 with a 300-byte
                    // record, that is 305.
                    const SIZE_T end = offset + kTlsRecordHeader + recordLength;
                    required = end < STREAM_MAX_COPY ? end : STREAM_MAX_COPY;
                    break;
                }
                if (type != kTlsHandshake) {
                    // A non-handshake record ends the gathering; if it comes first, nothing is
                    // inspected.
                    if (gathered > 0) break;
                    finished = TRUE;  // not inspected
                    break;
                }
                // Only record versions 3.1 to 3.4 are gathered, and the total must stay within
                // STREAM_MAX_COPY.
                if (major != 3 || minor < 1 || minor > 4 || gathered + recordLength > STREAM_MAX_COPY) {
                    finished = TRUE;
                    break;
                }
                // Gathered in place: the destination never passes the record being read.
                RtlMoveMemory(data + gathered, payload, recordLength);
                gathered += recordLength;
                offset += kTlsRecordHeader + recordLength;
            }
            if (!finished && required == 0) {
                ByteCursor message(data, gathered);
                UCHAR handshakeType;
                ULONG messageLength;
                if (gathered < 4) {
                    // Asks for the ungathered bytes plus 9. For example, an 8-byte copy holding
                    // one 3-byte record asks for 14.
                    const SIZE_T want = length - gathered + 9;
                    required = want < STREAM_MAX_COPY ? want : STREAM_MAX_COPY;
                } else if (!message.ReadU8(&handshakeType) || !message.ReadBigEndian24(&messageLength) ||
                           messageLength == 0 || messageLength > kMaxHandshakeMessage) {
                    finished = TRUE;
                } else if (gathered < (SIZE_T)messageLength + 4) {
                    // For example, a 1005-byte copy with a 1000-byte record and a 3000-byte
                    // message asks for 1005 + 2004 + 5 = 3014.
                    const SIZE_T want = length + ((SIZE_T)messageLength + 4 - gathered) + kTlsRecordHeader;
                    required = want < STREAM_MAX_COPY ? want : STREAM_MAX_COPY;
                } else {
                    finished = TRUE;
                    if (handshakeType == kClientHello) {
                        BOOLEAN clean;
                        results->Block = ParseClientHello(data + 4, messageLength, BLOCK_DIRECTION_OUTBOUND, &clean);
                        // Done also needs the message to fill the gathered bytes exactly, no empty
                        // records, the records to end exactly at the copy's end, and the copy to
                        // cover every presented byte.
                        results->Done = !results->Block && clean && gathered == (SIZE_T)messageLength + 4 &&
                                        !emptyRecord && offset == length && length == source->PresentedLength;
                    }
                }
            }
        }
        // Clears any request that this call made earlier, so the engine passes the stream.
        if (finished) {
            results->NeedMore = FALSE;
            results->BytesRequired = 0;
            return;
        }
        RequestMoreStreamData(results, required);
        // The request is left for the engine when the copy already covers it, which is possible
        // only at the cap, or when fewer bytes were presented than required.
        if (length >= required || source->PresentedLength < required) return;
        const UCHAR* copy;
        SIZE_T copied;
        // A failed copy passes the data as a failed first copy does; a copy that brings nothing new
        // would repeat this round for ever.
        if (!source->Copy(source->Context, required, &copy, &copied) || copied <= length) {
            results->NeedMore = FALSE;
            results->BytesRequired = 0;
            return;
        }
        // A fresh copy is required here, because the previous round's gathering overwrote its
        // record headers.
        data = (UCHAR*)copy;  // the copy belongs to this call, so gathering in place is allowed
        length = copied;
    }
}
