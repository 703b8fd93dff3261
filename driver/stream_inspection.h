// The stream callout's inspectors besides HTTP: DNS over TCP, TLS records carrying a ClientHello, the
// protocol sniffer for ports that name no protocol, and the HTTP detection on the first bytes. Each
// reads the copied bytes only and writes the call's results.
#pragma once

#include "driver/kernel/kernel.h"
#include "driver/stream_source.h"

// Bytes of a DNS-over-TCP message above which it is not inspected.
inline constexpr SIZE_T DNS_TCP_MAX_MESSAGE = 4096;

typedef enum _SNIFFED_PROTOCOL {
    SniffedUndecided = 0,
    SniffedHttp = 1,
    SniffedTls = 2,
    SniffedOther = 3,
} SNIFFED_PROTOCOL;

// The length-prefixed DNS messages of a TCP stream; complete messages are consumed, a partial one is
// waited for.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    InspectDnsOverTcp(_Inout_ STREAM_CALL_RESULTS* results, _In_reads_bytes_(length) const UCHAR* data, SIZE_T length);

// The TLS records at the start of the stream, gathered into one handshake message; a complete ClientHello
// goes to the ClientHello parser. Copies more from `source` while a record or the message needs it.
// `data` is the source's current copy, and is rewritten (the handshake bytes are gathered in place).
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    InspectTlsStream(_Inout_ STREAM_CALL_RESULTS* results, const STREAM_BYTE_SOURCE* source,
                     _Inout_updates_bytes_(length) UCHAR* data, SIZE_T length);

_IRQL_requires_max_(DISPATCH_LEVEL) SNIFFED_PROTOCOL
    SniffProtocol(_In_reads_bytes_(length) const UCHAR* data, SIZE_T length);

// The HTTP detection on the first bytes of a stream: LooksLikeHttp, a known method, or the shape of a
// request line. With `partialMethod`, bytes that end inside a known method count too.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    DetectHttpRequest(_In_reads_bytes_(length) const UCHAR* data, SIZE_T length, BOOLEAN partialMethod);

// TRUE when the bytes are a proper start of a known method (with its space).
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    IsPartialHttpMethod(_In_reads_bytes_(length) const UCHAR* data, SIZE_T length);
