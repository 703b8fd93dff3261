// libFuzzer entry for the QUIC Initial path. The first byte picks the mode: even runs the datagram
// as received (header parse, key derivation, header protection, the tag check); odd treats the rest
// as the opened payloads of up to four packets of one connection, each behind a 2-byte length, and
// walks their frames, so that the fuzzer reaches the frame walk and the CRYPTO reassembly that a tag
// check would otherwise keep it from.
#include <cstdint>
#include <cstring>
#include <memory>

#include "driver/quic_initial.h"
#include "driver/testing/fuzz_driver_state.h"

namespace {

QUIC_DATAGRAM_ENDPOINTS FuzzEndpoints() {
    QUIC_DATAGRAM_ENDPOINTS endpoints{};
    endpoints.Family = 4;
    endpoints.LocalPort = 50000;
    endpoints.RemotePort = 443;
    return endpoints;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvwarden_test::FuzzState().ResetQuicStates();
    if (size < 1) return 0;
    const QUIC_DATAGRAM_ENDPOINTS endpoints = FuzzEndpoints();
    const uint8_t mode = data[0];
    ++data;
    --size;
    if ((mode & 1) == 0) {
        std::unique_ptr<uint8_t[]> datagram(new uint8_t[size + (size == 0)]);
        if (size > 0) std::memcpy(datagram.get(), data, size);
        BOOLEAN blocked;
        QuicProcessDatagram(datagram.get(), size, 1, &endpoints, &blocked);
        return 0;
    }

    QUIC_INITIAL_KEYS keys{};
    QUIC_CONNECTION_KEY key;
    const UCHAR dcid[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    QuicBuildKey(&endpoints, 0, dcid, sizeof(dcid), &key);
    for (int packet = 0; packet < 4 && size >= 2; ++packet) {
        size_t length = static_cast<size_t>(data[0]) << 8 | data[1];
        data += 2;
        size -= 2;
        if (length > size) length = size;
        std::unique_ptr<uint8_t[]> plaintext(new uint8_t[length + (length == 0)]);
        if (length > 0) std::memcpy(plaintext.get(), data, length);
        data += length;
        size -= length;
        QUIC_STATE* state = QuicGetState(&key, &keys, KeQueryUnbiasedInterruptTime());
        if (state == nullptr) return 0;
        QuicWalkFrames(plaintext.get(), length, state, 1);
        QuicReleaseState(state);
    }
    return 0;
}
