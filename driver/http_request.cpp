// HTTP/1.x requests: detection, the host lookup and the request framing. Text is scanned
// through ByteCursor spans, so no index leaves the copied bytes.
#include "driver/http_request.h"

#include "driver/ascii_class.h"
#include "driver/byte_cursor.h"
#include "driver/host_syntax.h"
#include "driver/policy_store.h"

namespace {

constexpr UCHAR kCr = '\r';
constexpr UCHAR kLf = '\n';
// The HTTP/2 client connection preface; its length leaves out the terminating NUL.
constexpr char kHttp2Preface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr SIZE_T kHttp2PrefaceLength = sizeof(kHttp2Preface) - 1;
static_assert(kHttp2PrefaceLength == 24);

// Case-sensitive prefix test.
BOOLEAN StartsWith(ByteCursor text, const char* prefix) {
    // A prefix longer than text fails, since Peek past the end returns FALSE.
    for (SIZE_T i = 0; prefix[i] != 0; ++i) {
        UCHAR c = 0;
        if (!text.Peek(i, &c) || c != (UCHAR)prefix[i]) return FALSE;
    }
    return TRUE;
}

// Prefix test folding A-Z; `prefix` is lower case.
BOOLEAN StartsWithFolded(ByteCursor text, const char* prefix) {
    for (SIZE_T i = 0; prefix[i] != 0; ++i) {
        UCHAR c = 0;
        if (!text.Peek(i, &c) || ToAsciiLower(c) != (UCHAR)prefix[i]) return FALSE;
    }
    return TRUE;
}

// Equal length plus a folded prefix match gives a whole-word match with ASCII case folded.
BOOLEAN EqualsFolded(ByteCursor text, const char* word) {
    SIZE_T length = 0;
    while (word[length] != 0) ++length;
    return text.Size() == length && StartsWithFolded(text, word);
}

VOID SkipBlanks(ByteCursor* text) {
    UCHAR c = 0;
    while (text->Peek(0, &c) && IsAsciiBlank(c)) text->Skip(1);
}

// Moves past the bytes that satisfy `accept` (at most `limit`), answering how many.
template <typename Predicate>
SIZE_T SkipWhile(ByteCursor* text, Predicate accept, SIZE_T limit = ~(SIZE_T)0) {
    SIZE_T count = 0;
    UCHAR c = 0;
    while (count < limit && text->Peek(0, &c) && accept(c)) {
        text->Skip(1);
        ++count;
    }
    return count;
}

// The next line of `block` (without its break, which is CR LF, CR or LF). FALSE at the end.
BOOLEAN NextLine(ByteCursor* block, ByteCursor* line) {
    // A CR LF pair is one break, and a lone CR or LF is one too; the line excludes its break, and
    // the last line may have none.
    if (block->AtEnd()) return FALSE;
    ByteCursor scan = *block;
    const SIZE_T length = SkipWhile(&scan, [](UCHAR c) { return c != kCr && c != kLf; });
    block->TakeCursor(length, line);
    UCHAR c = 0;
    if (block->ReadU8(&c) && c == kCr && block->Peek(0, &c) && c == kLf) block->Skip(1);
    return TRUE;
}

// Offset just past the header block: the first CR LF CR LF, or else the first pair of equal line
// breaks (LF LF or CR CR). 0 when the block is not complete.
SIZE_T FindHeaderEnd(const UCHAR* data, SIZE_T length) {
    // Two passes: CR LF CR LF anywhere wins over an earlier pair of equal breaks. Example:
    // "A\n\nB" has no CR LF CR LF and returns 3.
    ByteCursor scan(data, length);
    for (; !scan.AtEnd(); scan.Skip(1)) {
        if (StartsWith(scan, "\r\n\r\n")) return scan.Offset() + 4;
    }
    for (scan = ByteCursor(data, length); !scan.AtEnd(); scan.Skip(1)) {
        UCHAR first = 0, second = 0;
        if (scan.Peek(0, &first) && scan.Peek(1, &second) && (first == kCr || first == kLf) && first == second)
            return scan.Offset() + 2;
    }
    return 0;
}

// "HTTP/" digit "." digit.
BOOLEAN ReadHttpVersion(ByteCursor* text) {
    UCHAR major, dot, minor;
    // Consumes "HTTP/" and three bytes even when it fails; callers that need the cursor intact
    // pass a copy.
    return StartsWith(*text, "HTTP/") && text->Skip(5) && text->ReadU8(&major) && IsAsciiDigit(major) &&
           text->ReadU8(&dot) && dot == '.' && text->ReadU8(&minor) && IsAsciiDigit(minor);
}

BOOLEAN IsBlockedHost(const UCHAR* host, SIZE_T length, ULONG direction) {
    // Addresses and invalid names are never blocked; only a well-formed name reaches the domain
    // lookup.
    return ClassifyHostSyntax(host, length) == HostSyntaxName && IsBlockedDomainName(host, length, direction);
}

// Host and port split of a candidate, then the host check.
BOOLEAN CheckHostAndPort(ByteCursor candidate, ULONG direction) {
    // TRUE means blocked. An empty value, one over 255 bytes, or a bracketed IPv6 literal is not
    // blocked.
    const SIZE_T length = candidate.Size();
    if (length < 1 || length > 255) return FALSE;
    UCHAR first = 0;
    candidate.Peek(0, &first);
    if (first == '[' && length > 1) return FALSE;
    ByteCursor scan = candidate;
    const SIZE_T hostLength = SkipWhile(&scan, [](UCHAR c) { return c != ':'; });
    // A port is optional, but when a ':' is present the host before it must be nonempty.
    if (!scan.AtEnd()) {
        scan.Skip(1);
        if (hostLength == 0) return FALSE;
        // Leading zeros are skipped, then up to 5 significant digits up to 65535 are allowed.
        // Example: "example.com:0080" checks port 80; "example.com:" fails because nothing follows
        // the colon.
        SkipWhile(&scan, [](UCHAR c) { return c == '0'; });
        ULONG port = 0;
        SIZE_T significant = 0;
        UCHAR c = 0;
        while (scan.ReadU8(&c)) {
            if (!IsAsciiDigit(c) || ++significant > 5) return FALSE;  // a second ':' lands here too
            port = port * 10 + (ULONG)(c - '0');
        }
        // Offset hostLength + 1 means nothing, not even a zero, followed the colon; "host:0"
        // passes with port 0.
        if (scan.Offset() == hostLength + 1 || port > 65535) return FALSE;
    }
    return IsBlockedHost(candidate.Data(), hostLength, direction);
}

// The Host header lines of the header block (request line excluded).
BOOLEAN CheckHostLines(ByteCursor block, ULONG direction) {
    // The first Host line naming a blocked host decides; lines under 6 bytes cannot hold "host:"
    // and a value.
    ByteCursor line(NULL, 0);
    NextLine(&block, &line);  // the request line
    while (NextLine(&block, &line)) {
        if (line.Size() < 6 || !StartsWithFolded(line, "host:")) continue;
        line.Skip(5);
        SkipBlanks(&line);
        ByteCursor value(NULL, 0);
        ByteCursor scan = line;
        // The value runs to the first blank or NUL; anything but blanks after it, or a leading
        // "[", skips the line.
        line.TakeCursor(SkipWhile(&scan, [](UCHAR c) { return c != 0 && !IsAsciiBlank(c); }), &value);
        SkipBlanks(&line);
        UCHAR first = 0;
        if (value.Size() < 1 || value.Size() > 255 || !line.AtEnd() || (value.Peek(0, &first) && first == '['))
            continue;
        if (CheckHostAndPort(value, direction)) return TRUE;
    }
    return FALSE;
}

// Content-Length: a comma-separated list of equal decimal numbers; *length carries the number across
// headers, which must agree too.
BOOLEAN ReadContentLength(ByteCursor value, BOOLEAN* seen, ULONG64* length) {
    for (;;) {
        SkipBlanks(&value);
        ULONG64 number = 0;
        SIZE_T digits = 0;
        UCHAR c = 0;
        while (value.Peek(0, &c) && IsAsciiDigit(c)) {
            value.Skip(1);
            // Overflow guard: the next digit would push number past 2^64 - 1, so the header is
            // rejected.
            if (number > (~0ULL - (ULONG64)(c - '0')) / 10) return FALSE;
            number = number * 10 + (ULONG64)(c - '0');
            ++digits;
        }
        SkipBlanks(&value);
        // Each element, and each later header, must repeat the first number: "5, 5" passes and "5,
        // 6" fails; an empty element fails.
        if (digits == 0 || (*seen && number != *length)) return FALSE;
        *seen = TRUE;
        *length = number;
        if (value.AtEnd()) return TRUE;
        if (!value.ReadU8(&c) || c != ',') return FALSE;
    }
}

}  // namespace

BOOLEAN LooksLikeHttp(const UCHAR* data, SIZE_T length) {
    // Three tests in turn: a known request or header prefix, a status line "HTTP/d.d", or a
    // header-like first line.
    if (data == NULL || length <= 3) return FALSE;
    static constexpr struct {
        const char* Prefix;
        SIZE_T MinimumLength;
    } kStarts[] = {
        {"Accept: ", 8}, {"Authorization:", 14}, {"CONNECT ", 8},      {"Content-", 9}, {"Cookie: ", 8}, {"DELETE ", 7},
        {"GET ", 5},     {"HEAD ", 5},           {"Host: ", 6},        {"OPTIONS ", 8}, {"POST ", 5},    {"PUT ", 5},
        {"PATCH ", 6},   {"TRACE ", 6},          {"User-Agent: ", 12},
    };
    const ByteCursor text(data, length);
    for (const auto& start : kStarts) {
        if (length >= start.MinimumLength && StartsWith(text, start.Prefix)) return TRUE;
    }
    if (length >= 8 && StartsWith(text, "HTTP/")) {
        ByteCursor version = text;
        if (ReadHttpVersion(&version)) return TRUE;
    }
    // Header-like means at least 20 bytes starting with a letter, ": " among the first bytes, and
    // CR LF within 100 bytes after it.
    if (length < 20 || !IsAsciiLetter(data[0])) return FALSE;
    // Example: 20 bytes give a window of 16; length is at least 20 here, so length - 4 cannot
    // wrap.
    const SIZE_T window = length - 4 < 32 ? length - 4 : 32;
    for (SIZE_T colon = 1; colon + 1 < window; ++colon) {
        ByteCursor at = text;
        at.Skip(colon);
        if (!StartsWith(at, ": ")) continue;
        for (SIZE_T lineBreak = colon + 2; lineBreak < colon + 2 + 100 && lineBreak + 1 < length; ++lineBreak) {
            ByteCursor candidate = text;
            candidate.Skip(lineBreak);
            if (StartsWith(candidate, "\r\n")) return TRUE;
        }
        // Only the first ": " is tried; without a CR LF after it the data is not taken for HTTP.
        return FALSE;
    }
    return FALSE;
}

BOOLEAN ValidateRequestLine(const UCHAR* line, SIZE_T length, BOOLEAN* isConnect) {
    *isConnect = FALSE;
    ByteCursor text(line, length);
    ByteCursor method(NULL, 0);
    ByteCursor scan = text;
    // The limit of 33 lets a 33-byte method run be seen and rejected by the size test.
    text.TakeCursor(SkipWhile(&scan, IsMethodCharacter, 33), &method);
    UCHAR c = 0;
    if (method.Size() < 1 || method.Size() > 32 || !text.Peek(0, &c) || !IsAsciiBlank(c)) return FALSE;
    *isConnect = EqualsFolded(method, "connect");
    SkipBlanks(&text);
    ByteCursor target(NULL, 0);
    scan = text;
    text.TakeCursor(SkipWhile(&scan, [](UCHAR b) { return !IsAsciiBlank(b); }), &target);
    // The target must be followed by more text: the blank and the version.
    if (target.Size() == 0 || text.AtEnd()) return FALSE;
    SkipBlanks(&text);
    if (!ReadHttpVersion(&text)) return FALSE;
    SkipBlanks(&text);
    if (!text.AtEnd()) return FALSE;

    const BOOLEAN absolute = StartsWithFolded(target, "http://") || StartsWithFolded(target, "https://");
    UCHAR first = 0;
    target.Peek(0, &first);
    // CONNECT needs authority form: neither a URL nor "/" or "*".
    if (*isConnect) return !absolute && first != '/' && first != '*';
    if (first == '/' || first == '*') return TRUE;
    const SIZE_T schemeLength = StartsWithFolded(target, "https://") ? 8 : 7;
    return absolute && target.Size() > schemeLength;
}

BOOLEAN CheckHttpHost(const UCHAR* data, SIZE_T length, ULONG direction) {
    if (data == NULL || length < 10) return FALSE;
    // Only the first HTTP_HEADER_WINDOW bytes are considered, and the header block must be
    // complete within them or nothing is blocked.
    if (length > HTTP_HEADER_WINDOW) length = HTTP_HEADER_WINDOW;
    const SIZE_T headerEnd = FindHeaderEnd(data, length);
    if (headerEnd == 0) return FALSE;
    ByteCursor block(data, headerEnd);
    ByteCursor requestLine(NULL, 0);
    ByteCursor scan = block;
    NextLine(&scan, &requestLine);
    BOOLEAN isConnect;
    // A line starting "HTTP/" is a response, not a request, and blocks nothing.
    if (StartsWithFolded(requestLine, "http/") ||
        !ValidateRequestLine(requestLine.Data(), requestLine.Size(), &isConnect))
        return FALSE;

    ByteCursor firstBytes(data, length < 10 ? length : 10);
    // TRUE when a blank occurs among the first 10 bytes, that is, when the first word is short.
    const BOOLEAN blankEarly = SkipWhile(&firstBytes, [](UCHAR c) { return !IsAsciiBlank(c); }) < firstBytes.Size();
    // The request target is used only for data starting with an upper-case letter, with a blank
    // within 10 bytes and over 16 bytes in all.
    if (length > 16 && IsAsciiUpper(data[0]) && blankEarly) {
        ByteCursor target = requestLine;
        const SIZE_T methodLength = SkipWhile(&target, [](UCHAR c) { return !IsAsciiBlank(c); });
        SkipBlanks(&target);
        // A CONNECT target is the host and port itself, checked as a Host value would be.
        if (isConnect && methodLength == 7) {
            ByteCursor host(NULL, 0);
            ByteCursor hostScan = target;
            target.TakeCursor(SkipWhile(&hostScan, [](UCHAR c) { return !IsAsciiBlank(c) && c != kCr && c != kLf; }),
                              &host);
            return CheckHostAndPort(host, direction);
        }
        SIZE_T schemeLength = 0;
        if (StartsWithFolded(target, "http://")) schemeLength = 7;
        if (StartsWithFolded(target, "https://")) schemeLength = 8;
        if (schemeLength != 0) {
            target.Skip(schemeLength);
            ByteCursor authority = target;
            SkipWhile(&authority, [](UCHAR c) {
                return c != '\t' && c != kLf && c != kCr && c != ' ' && c != '#' && c != '/' && c != '?' && c != '@';
            });
            UCHAR at = 0;
            if (authority.Peek(0, &at) && at == '@')
                target = ByteCursor(authority.Current() + 1, authority.Remaining() - 1);
            ByteCursor host(NULL, 0);
            ByteCursor hostScan = target;
            target.TakeCursor(SkipWhile(&hostScan,
                                        [](UCHAR c) {
                                            return c != '/' && c != '\t' && c != kLf && c != kCr && c != ' ' &&
                                                   c != '#' && c != '?' && c != '@';
                                        }),
                              &host);
            // An absolute URL decides alone; Host lines are not consulted for it.
            return CheckHostAndPort(host, direction);
        }
    }
    // Origin-form targets and requests that fail the test above fall back to the Host lines.
    return CheckHostLines(block, direction);
}

BOOLEAN IsChunkedTransferEncoding(const UCHAR* value, SIZE_T length, BOOLEAN* chunked) {
    *chunked = FALSE;
    // Only the last coding sets *chunked: "gzip, chunked" gives TRUE, "chunked, gzip" FALSE.
    ByteCursor text(value, length);
    for (;;) {
        SkipBlanks(&text);
        ByteCursor coding(NULL, 0);
        ByteCursor scan = text;
        text.TakeCursor(SkipWhile(&scan, IsTokenCharacter), &coding);
        if (coding.Size() == 0) return FALSE;
        *chunked = EqualsFolded(coding, "chunked");
        for (;;) {
            SkipBlanks(&text);
            UCHAR c = 0;
            if (!text.Peek(0, &c) || c != ';') break;
            text.Skip(1);
            SkipBlanks(&text);
            // Parameters are ";name=value" with a token or a quoted string in which a backslash
            // escapes one byte.
            if (SkipWhile(&text, IsTokenCharacter) == 0 || !text.ReadU8(&c) || c != '=') return FALSE;
            if (text.Peek(0, &c) && c == '"') {
                text.Skip(1);
                for (;;) {
                    if (!text.ReadU8(&c)) return FALSE;
                    if (c == '"') break;
                    if (c == '\\' && !text.Skip(1)) return FALSE;
                }
            } else if (SkipWhile(&text, IsTokenCharacter) == 0) {
                return FALSE;
            }
        }
        if (text.AtEnd()) return TRUE;
        UCHAR separator = 0;
        if (!text.ReadU8(&separator) || separator != ',') return FALSE;
    }
}

// Returns TRUE with *bodyLength set for a complete body; FALSE with *incomplete set when bytes ran
// out, or clear when the body is malformed.
BOOLEAN ChunkedBodyLength(const UCHAR* body, SIZE_T length, SIZE_T* bodyLength, BOOLEAN* incomplete) {
    *bodyLength = 0;
    *incomplete = FALSE;
    ByteCursor text(body, length);
    UCHAR c = 0;
    // A line break (CR LF or LF) where one must be: -1 out of bytes, 0 malformed, 1 read.
    auto readLineBreak = [&text]() -> int {
        UCHAR b;
        if (!text.ReadU8(&b)) return -1;
        if (b == kLf) return 1;
        if (b != kCr) return 0;
        if (!text.ReadU8(&b)) return -1;
        return b == kLf ? 1 : 0;
    };
    for (;;) {
        SkipBlanks(&text);
        ULONG64 size = 0;
        SIZE_T digits = 0;
        while (text.Peek(0, &c) && (IsAsciiDigit(c) || (ToAsciiLower(c) >= 'a' && ToAsciiLower(c) <= 'f'))) {
            // Any of the top four bits set means one more hex digit would overflow 64 bits.
            if (size >> 60) return FALSE;
            size = (size << 4) | (ULONG64)(IsAsciiDigit(c) ? c - '0' : ToAsciiLower(c) - 'a' + 10);
            text.Skip(1);
            ++digits;
        }
        SkipBlanks(&text);
        // Running out here counts as incomplete even before any digit, since the size line may
        // still be arriving.
        if (text.AtEnd()) {
            *incomplete = TRUE;
            return FALSE;
        }
        if (digits == 0) return FALSE;
        text.Peek(0, &c);
        // A chunk extension after ';' is skipped unread up to the line break.
        if (c == ';') SkipWhile(&text, [](UCHAR b) { return b != kCr && b != kLf; });
        int lineBreak = readLineBreak();
        if (lineBreak <= 0) {
            *incomplete = lineBreak < 0;
            return FALSE;
        }
        if (size == 0) break;
        // Example: "5\r\nhello\r\n0\r\n\r\n" reads a 5-byte chunk, the last chunk, then the empty
        // line, giving bodyLength 15.
        if (size > text.Remaining()) {
            *incomplete = TRUE;
            return FALSE;
        }
        text.Skip((SIZE_T)size);
        lineBreak = readLineBreak();
        if (lineBreak <= 0) {
            *incomplete = lineBreak < 0;
            return FALSE;
        }
    }
    // Trailer lines up to the empty line.
    for (;;) {
        if (!text.Peek(0, &c)) {
            *incomplete = TRUE;
            return FALSE;
        }
        if (c == kCr || c == kLf) {
            const int lineBreak = readLineBreak();
            if (lineBreak <= 0) {
                *incomplete = lineBreak < 0;
                return FALSE;
            }
            *bodyLength = text.Offset();
            return TRUE;
        }
        // A trailer line is a token, a ':', and anything up to LF.
        if (SkipWhile(&text, IsTokenCharacter) == 0) return FALSE;
        if (!text.ReadU8(&c)) {
            *incomplete = TRUE;
            return FALSE;
        }
        if (c != ':') return FALSE;
        SkipWhile(&text, [](UCHAR b) { return b != kLf; });
        if (!text.Skip(1)) {
            *incomplete = TRUE;
            return FALSE;
        }
    }
}

VOID ParseHttpRequest(STREAM_CALL_RESULTS* results, const UCHAR* data, SIZE_T length, SIZE_T presentedLength,
                      ULONG direction, SIZE_T* recopy) {
    *recopy = 0;
    // With no data, results are left unchanged.
    if (data == NULL || length == 0) return;
    const SIZE_T headerEnd = FindHeaderEnd(data, length);
    const ByteCursor text(data, length);

    const SIZE_T prefixLength = length < kHttp2PrefaceLength ? length : kHttp2PrefaceLength;
    // Compares as many bytes as were copied, up to 24, so a partial preface also matches.
    if (RtlCompareMemory(data, kHttp2Preface, prefixLength) == prefixLength) {
        if (length < kHttp2PrefaceLength) {
            // Example: 10 preface bytes copied ask for 24.
            RequestMoreStreamData(results, kHttp2PrefaceLength);
        } else if (presentedLength > kHttp2PrefaceLength) {
            // Consuming just the 24 preface bytes lets what follows be presented on its own; with
            // exactly 24 presented nothing is set.
            results->BytesConsumed = kHttp2PrefaceLength;
        }
        return;
    }

    // The host test sees the header block only, or all copied bytes while its end is not found; a
    // blocked host ends the parse.
    if (CheckHttpHost(data, headerEnd != 0 ? headerEnd : length, direction)) {
        results->Block = TRUE;
        return;
    }

    // Where the end is not known, no more than the next byte is asked for: the engine holds the data
    // until the count asked for has come, and a request that is complete sooner would wait for ever.
    if (headerEnd == 0) {
        if (length < HTTP_HEADER_WINDOW) {
            // Example: 100 bytes copied ask for 101.
            RequestMoreStreamData(results, length + 1);
        } else {
            results->NeedMore = FALSE;
            results->BytesRequired = 0;
        }
        return;
    }

    // Framing: only a request line that starts with a method, then well-formed header lines.
    ByteCursor lineScan = text;
    const SIZE_T methodLength = SkipWhile(&lineScan, IsMethodCharacter);
    UCHAR c = 0;
    // Framing requires a run of method characters and then a blank; otherwise the function returns
    // without setting anything.
    if (headerEnd < 10 || methodLength == 0 || !lineScan.Peek(0, &c) || !IsAsciiBlank(c)) return;
    ByteCursor block(data, headerEnd);
    ByteCursor line(NULL, 0);
    NextLine(&block, &line);  // the request line
    BOOLEAN transferEncodingSeen = FALSE, chunked = FALSE, contentLengthSeen = FALSE;
    ULONG64 contentLength = 0;
    // Stops at the empty line; a line without a colon or with a non-token name ends the parse with
    // nothing consumed.
    while (NextLine(&block, &line) && !line.AtEnd()) {
        ByteCursor name(NULL, 0);
        ByteCursor scan = line;
        line.TakeCursor(SkipWhile(&scan, [](UCHAR b) { return b != ':'; }), &name);
        if (line.AtEnd() || name.Size() == 0) return;
        line.Skip(1);
        ByteCursor nameScan = name;
        if (SkipWhile(&nameScan, IsTokenCharacter) != name.Size()) return;
        SkipBlanks(&line);
        SIZE_T valueLength = line.Remaining();
        while (valueLength > 0 && IsAsciiBlank(line.Current()[valueLength - 1])) --valueLength;
        if (EqualsFolded(name, "transfer-encoding")) {
            if (!IsChunkedTransferEncoding(line.Current(), valueLength, &chunked)) return;
            transferEncodingSeen = TRUE;
        } else if (EqualsFolded(name, "content-length")) {
            if (!ReadContentLength(ByteCursor(line.Current(), valueLength), &contentLengthSeen, &contentLength)) return;
        }
    }

    SIZE_T end = 0;
    BOOLEAN endKnown = TRUE;
    // Chunked framing needs a Transfer-Encoding ending in chunked and no Content-Length; any other
    // Transfer-Encoding ends the parse.
    if (transferEncodingSeen && !contentLengthSeen && chunked) {
        SIZE_T bodyLength;
        BOOLEAN incomplete;
        // A malformed body ends the parse. A truncated one, when more was presented than copied,
        // sets *recopy to min(presented, STREAM_MAX_COPY) for the caller to copy again; otherwise
        // the end stays unknown.
        if (ChunkedBodyLength(data + headerEnd, length - headerEnd, &bodyLength, &incomplete)) {
            end = headerEnd + bodyLength;
        } else if (!incomplete) {
            return;
        } else if (presentedLength > length && length < STREAM_MAX_COPY) {
            *recopy = presentedLength < STREAM_MAX_COPY ? presentedLength : STREAM_MAX_COPY;
            return;
        } else {
            endKnown = FALSE;
        }
    } else if (transferEncodingSeen) {
        return;
    } else if (contentLengthSeen) {
        // The end is known without the body's bytes, so no larger copy is needed to place it.
        if (contentLength > (ULONG64)(~(SIZE_T)0 - headerEnd)) return;
        // Example: headerEnd 40, Content-Length 10 and 80 bytes presented give 50 bytes consumed.
        end = headerEnd + (SIZE_T)contentLength;
    } else {
        end = headerEnd;
    }

    if (endKnown) {
        // Consuming end bytes splits off this request so the next is presented alone; an end equal
        // to the presented length sets nothing, and an end beyond STREAM_MAX_COPY asks for
        // nothing.
        if (end < presentedLength) {
            results->BytesConsumed = end;
        } else if (end > presentedLength && end <= STREAM_MAX_COPY) {
            RequestMoreStreamData(results, end);
        }
        return;
    }
    // With the end unknown, one byte past the larger of presented and copied is asked for, until
    // STREAM_MAX_COPY is reached.
    if (presentedLength > STREAM_MAX_COPY - 1 || length > STREAM_MAX_COPY - 1) return;
    const SIZE_T required = (presentedLength > length ? presentedLength : length) + 1;
    RequestMoreStreamData(results, required);
}

VOID InspectHttpStream(STREAM_CALL_RESULTS* results, const STREAM_BYTE_SOURCE* source, ULONG direction) {
    const UCHAR* data = NULL;
    SIZE_T copied = 0;
    // A null source, nothing presented, or a failed or empty copy means the stream is not held for
    // more.
    if (source == NULL || source->PresentedLength == 0 ||
        !source->Copy(source->Context, HTTP_HEADER_WINDOW, &data, &copied) || copied == 0) {
        results->NeedMore = FALSE;
        return;
    }
    SIZE_T recopy;
    ParseHttpRequest(results, data, copied, source->PresentedLength, direction, &recopy);
    // A second, larger copy is made only when the first parse asked for more than was copied, so
    // there are at most two passes.
    if (recopy > copied && source->Copy(source->Context, recopy, &data, &copied)) {
        ParseHttpRequest(results, data, copied, source->PresentedLength, direction, &recopy);
    }
}
