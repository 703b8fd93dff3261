// Reading the data of a net buffer when NdisGetDataBuffer cannot: a copy along the MDL chain from the
// net buffer's current MDL and offset, mapping each MDL that has no system address yet.
#pragma once

#include "driver/kernel/kernel.h"

// Copies up to `count` bytes from the start of the net buffer's data into `destination` and answers
// how many were copied: fewer when the data is shorter or an MDL could not be mapped.
_IRQL_requires_max_(DISPATCH_LEVEL) SIZE_T
    CopyNetBufferByHand(_In_ PNET_BUFFER netBuffer, SIZE_T count, _Out_writes_bytes_(count) UCHAR* destination);

// The first `count` bytes of the net buffer in `destination`: in place when NdisGetDataBuffer can give
// them contiguously, copied otherwise. Answers the bytes now at `destination` (0 when none could be
// had); at most `count`.
_IRQL_requires_max_(DISPATCH_LEVEL) SIZE_T
    CopyNetBufferData(_In_ PNET_BUFFER netBuffer, SIZE_T count, _Out_writes_bytes_(count) UCHAR* destination);
