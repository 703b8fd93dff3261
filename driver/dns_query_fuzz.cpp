// libFuzzer entry: the DNS question walk on arbitrary messages, copied to an exact-size block so a read
// past the message is caught.
#include <cstdint>
#include <memory>

#include "driver/dns_query.h"
#include "driver/testing/fuzz_driver_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvwarden_test::FuzzState().ResetQuicStates();
    std::unique_ptr<UCHAR[]> message(new UCHAR[size == 0 ? 1 : size]);
    for (size_t i = 0; i < size; ++i) message[i] = data[i];
    BOOLEAN nameSeen = TRUE;
    const BOOLEAN hit = ExtractDnsQueryNames(message.get(), size, 1, &nameSeen);
    if (hit && !nameSeen) __builtin_trap();
    return 0;
}
