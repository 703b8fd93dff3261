// The stream view's copy: the buffer chosen by size (inline, lookaside, pool), then every net buffer
// of every presented list in order until the wanted count is reached.
#include "driver/stream_data_view.h"

#include "driver/driver_state.h"
#include "driver/net_buffer_read.h"
#include "driver/pool_allocator.h"

namespace {

UCHAR* TakeBuffer(STREAM_DATA_VIEW* view, SIZE_T size) {
    if (size <= STREAM_VIEW_INLINE_SIZE) {
        view->Inline = TRUE;
        return view->InlineBuffer;
    }
    PDRIVER_STATE state = g_DriverState;
    if (size <= STREAM_BUFFER_SIZE && state != NULL && state->LookasideReady) {
        UCHAR* entry = (UCHAR*)ExAllocateFromNPagedLookasideList(&state->StreamBufferLookaside);
        if (entry != NULL) {
            view->FromLookaside = TRUE;
            return entry;
        }
    }
    return (UCHAR*)PoolAllocate(size);
}

// Copies the first `wanted` bytes of the presented lists into `destination`; answers the bytes copied,
// fewer when the data ends early or a net buffer could not be read whole.
SIZE_T CopyChain(const FWPS_STREAM_DATA0* stream, SIZE_T wanted, UCHAR* destination) {
    SIZE_T copied = 0;
    for (PNET_BUFFER_LIST list = stream->netBufferListChain; list != NULL; list = NET_BUFFER_LIST_NEXT_NBL(list)) {
        for (PNET_BUFFER netBuffer = NET_BUFFER_LIST_FIRST_NB(list); netBuffer != NULL;
             netBuffer = NET_BUFFER_NEXT_NB(netBuffer)) {
            if (copied == wanted) return copied;
            SIZE_T take = NET_BUFFER_DATA_LENGTH(netBuffer);
            if (take > wanted - copied) take = wanted - copied;
            const SIZE_T got = CopyNetBufferData(netBuffer, take, destination + copied);
            copied += got;
            if (got < take) return copied;
        }
    }
    return copied;
}

BOOLEAN CopyFromView(PVOID context, SIZE_T limit, const UCHAR** data, SIZE_T* copied) {
    STREAM_DATA_VIEW* view = (STREAM_DATA_VIEW*)context;
    *data = NULL;
    *copied = 0;
    if (!CopyStreamData(view, limit)) return FALSE;
    *data = view->Data;
    *copied = (SIZE_T)view->Copied;
    return TRUE;
}

}  // namespace

VOID InitializeStreamDataView(STREAM_DATA_VIEW* view, const FWPS_STREAM_DATA0* streamData) {
    RtlZeroMemory(view, sizeof(*view));
    view->StreamData = streamData;
}

VOID ReleaseStreamData(STREAM_DATA_VIEW* view) {
    if (view->Data != NULL && !view->Inline) {
        if (view->FromLookaside) {
            // The lookaside list outlives every classify call: unload drains the calls before deleting it.
            ExFreeToNPagedLookasideList(&g_DriverState->StreamBufferLookaside, view->Data);
        } else {
            PoolFree(view->Data);
        }
    }
    view->Data = NULL;
    view->Copied = 0;
    view->FromLookaside = FALSE;
    view->Inline = FALSE;
}

BOOLEAN CopyStreamData(STREAM_DATA_VIEW* view, SIZE_T limit) {
    const FWPS_STREAM_DATA0* stream = view->StreamData;
    SIZE_T wanted = stream != NULL ? stream->dataLength : 0;
    if (wanted > limit) wanted = limit;
    if (wanted > STREAM_MAX_COPY) wanted = STREAM_MAX_COPY;
    ReleaseStreamData(view);
    if (wanted == 0) return FALSE;
    UCHAR* buffer = TakeBuffer(view, wanted);
    if (buffer == NULL) return FALSE;
    view->Data = buffer;
    // A copy short of the asked length (an MDL that could not be mapped, as under low system page-table
    // space) is a failed copy: a retry would only make the same short copy again.
    if (CopyChain(stream, wanted, buffer) < wanted) {
        ReleaseStreamData(view);
        return FALSE;
    }
    view->Copied = wanted;
    return TRUE;
}

STREAM_BYTE_SOURCE StreamViewSource(STREAM_DATA_VIEW* view) {
    STREAM_BYTE_SOURCE source;
    source.PresentedLength = view->StreamData != NULL ? view->StreamData->dataLength : 0;
    source.Context = view;
    source.Copy = CopyFromView;
    return source;
}
