// A contiguous copy of the first bytes that the engine presents to a stream callout, bound to the
// byte-source interface the stream parsers read through. The copy lives in the view's inline buffer,
// a stream-buffer lookaside entry or a pool block, and belongs to the call.
#pragma once

#include "driver/kernel/kernel.h"
#include "driver/stream_source.h"

inline constexpr SIZE_T STREAM_VIEW_INLINE_SIZE = 64;

typedef struct _STREAM_DATA_VIEW {
    const FWPS_STREAM_DATA0* StreamData;
    UCHAR* Data;  // the copy, or NULL
    ULONG64 Copied;
    BOOLEAN FromLookaside;
    BOOLEAN Inline;
    UCHAR InlineBuffer[STREAM_VIEW_INLINE_SIZE];
} STREAM_DATA_VIEW;

_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    InitializeStreamDataView(_Out_ STREAM_DATA_VIEW* view, const FWPS_STREAM_DATA0* streamData);

// Copies min(data length, limit, STREAM_MAX_COPY) bytes, replacing the previous copy; FALSE when
// they could not all be copied (the buffer is then given back).
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN CopyStreamData(_Inout_ STREAM_DATA_VIEW* view, SIZE_T limit);

_IRQL_requires_max_(DISPATCH_LEVEL) VOID ReleaseStreamData(_Inout_ STREAM_DATA_VIEW* view);

// A byte source over the view; valid while the view is.
_IRQL_requires_max_(DISPATCH_LEVEL) STREAM_BYTE_SOURCE StreamViewSource(_In_ STREAM_DATA_VIEW* view);
