// What a stream parser reads and writes: the bytes the client presented, copied on demand through
// a small source interface (a flat buffer in tests and fuzzers, the stream-data view in the stream
// callout), and the per-call results that the stream verdict is made from.
#pragma once

#include "driver/kernel/kernel.h"

// Longest contiguous copy a stream parser may ask for (a maximal TLS record plus its header, padded
// to the stream buffers' cap).
inline constexpr SIZE_T STREAM_MAX_COPY = 65541;

typedef struct _STREAM_BYTE_SOURCE {
    SIZE_T PresentedLength;  // bytes the engine presented in this call
    PVOID Context;
    // Makes the first min(PresentedLength, limit, STREAM_MAX_COPY) bytes contiguous and answers them;
    // FALSE when they could not all be copied. The bytes stay valid until the next Copy on the same source
    // (a new copy replaces the previous one).
    BOOLEAN (*Copy)(PVOID context, SIZE_T limit, _Outptr_ const UCHAR** data, _Out_ SIZE_T* copied);
} STREAM_BYTE_SOURCE;

typedef struct _STREAM_CALL_RESULTS {
    BOOLEAN Block;         // a looked-up name is in the domain set
    BOOLEAN NeedMore;      // more bytes than are present are needed
    BOOLEAN Done;          // the connection needs no further look
    SIZE_T BytesRequired;  // total bytes wanted presented (the maximum over the call's requests)
    SIZE_T BytesConsumed;  // bytes of the present data that form complete messages (0 = none or all)
} STREAM_CALL_RESULTS;

// Asks for `required` presented bytes, keeping the largest request of the call.
inline VOID RequestMoreStreamData(_Inout_ STREAM_CALL_RESULTS* results, SIZE_T required) {
    results->NeedMore = TRUE;
    if (required > results->BytesRequired) results->BytesRequired = required;
}
