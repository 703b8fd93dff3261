// libFuzzer entry: the HTTP request parser on arbitrary stream bytes through the flat byte source,
// plus the detection and the helpers on the same bytes.
#include <cstdint>
#include <vector>

#include "driver/http_request.h"
#include "driver/testing/flat_byte_source.h"
#include "driver/testing/fuzz_driver_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvwarden_test::FuzzState().ResetQuicStates();
    const std::vector<UCHAR> bytes(data, data + size);
    qvwarden_test::FlatByteSource source(bytes);
    STREAM_CALL_RESULTS results{};
    InspectHttpStream(&results, source.source(), BLOCK_DIRECTION_OUTBOUND);
    if (results.BytesConsumed > size || results.BytesRequired > STREAM_MAX_COPY) __builtin_trap();

    const std::vector<UCHAR> copy(bytes);  // exact size for the direct calls
    LooksLikeHttp(copy.data(), copy.size());
    BOOLEAN flag;
    SIZE_T length;
    IsChunkedTransferEncoding(copy.data(), copy.size(), &flag);
    if (ChunkedBodyLength(copy.data(), copy.size(), &length, &flag) && length > size) __builtin_trap();
    return 0;
}
