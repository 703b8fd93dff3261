// The destination host of plain HTTP/1.x requests (CONNECT target, absolute-form URL, Host lines),
// looked up in the domain set, and the framing of a request (headers, Content-Length or chunked body)
// so that each pipelined request is looked at. An HTTP/2 connection preface passes unread.
// Reads only, and only within the copied bytes.
#pragma once

#include "driver/kernel/kernel.h"
#include "driver/stream_source.h"

// Bytes copied for the header check; a header block must end within them.
inline constexpr SIZE_T HTTP_HEADER_WINDOW = 8192;

// Detection on the first bytes of a stream: a request method, a common header name, or a
// "Name: value" line.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN LooksLikeHttp(_In_reads_bytes_(length) const UCHAR* data, SIZE_T length);

// Copies min(presented, 8192) bytes and runs ParseHttpRequest, re-copying up to STREAM_MAX_COPY bytes
// when the framing needs the body. With no data or a failed copy, need more is cleared.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    InspectHttpStream(_Inout_ STREAM_CALL_RESULTS* results, const STREAM_BYTE_SOURCE* source, ULONG direction);

// One pass over `length` copied bytes of `presentedLength` presented. Fills the results; when the
// framing needs more of the presented bytes copied it answers the copy length wanted in *recopy
// (else 0) and the caller runs it again on the larger copy.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    ParseHttpRequest(_Inout_ STREAM_CALL_RESULTS* results, _In_reads_bytes_(length) const UCHAR* data, SIZE_T length,
                     SIZE_T presentedLength, ULONG direction, _Out_ SIZE_T* recopy);

// The request line (without its line break); *isConnect tells a CONNECT method.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    ValidateRequestLine(_In_reads_bytes_(length) const UCHAR* line, SIZE_T length, _Out_ BOOLEAN* isConnect);

// TRUE when a host of the request is in the domain set (the lookup queued the block event).
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    CheckHttpHost(_In_reads_bytes_(length) const UCHAR* data, SIZE_T length, ULONG direction);

// A Transfer-Encoding value (blanks around it removed): FALSE when malformed; *chunked tells whether
// the last coding is "chunked".
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    IsChunkedTransferEncoding(_In_reads_bytes_(length) const UCHAR* value, SIZE_T length, _Out_ BOOLEAN* chunked);

// TRUE when the chunked body is complete (*bodyLength = bytes up to and including its last empty
// line). FALSE with *incomplete set when the bytes ran out, with it clear when the body is malformed.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN ChunkedBodyLength(_In_reads_bytes_(length) const UCHAR* body, SIZE_T length,
                                                              _Out_ SIZE_T* bodyLength, _Out_ BOOLEAN* incomplete);
