// libFuzzer entry: the ClientHello walk over arbitrary bodies, with a populated domain set.
#include <cstdint>
#include <cstring>
#include <memory>

#include "driver/testing/fuzz_driver_state.h"
#include "driver/tls_client_hello.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvwarden_test::FuzzState().ResetQuicStates();
    // An exact-size copy, so that a read one byte past the body is caught.
    std::unique_ptr<uint8_t[]> body(new uint8_t[size + (size == 0)]);
    if (size > 0) std::memcpy(body.get(), data, size);
    BOOLEAN clean;
    ParseClientHello(body.get(), size, BLOCK_DIRECTION_OUTBOUND, &clean);
    return 0;
}
