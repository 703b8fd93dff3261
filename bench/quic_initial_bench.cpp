// QUIC Initial processing as the datagram callout runs it on a 1,200-byte client Initial (keys from the
// DCID, header protection, AES-128-GCM open, frame walk, ClientHello walk, domain lookup), its parts on
// their own, the driver's AES-GCM open beside OpenSSL's on the same packet, and the walk of a 1.6 KB
// ClientHello without a domain set (so without the name's hashing). The packet is built and sealed
// by OpenSSL, and the set-up checks that it opens before anything is timed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "driver/crypto/aes_gcm.h"
#include "driver/quic_initial.h"
#include "driver/testing/client_hello_builder.h"
#include "driver/testing/quic_packet_builder.h"
#include "driver/testing/store_test_state.h"
#include "driver/tls_client_hello.h"

namespace {

using namespace qvwarden_test;

struct Fixture {
    std::vector<uint8_t> packet;
    QUIC_LONG_HEADER header{};
    QUIC_INITIAL_KEYS keys{};
    std::vector<uint8_t> aad, ciphertext, tag, nonce;
    std::vector<uint8_t> largeHello;  // body of a 1.6 KB ClientHello

    Fixture() {
        ClientHelloFields fields;
        fields.names = {{0, "www.example.org"}};
        InitialPacketFields packetFields;
        packetFields.frames = CryptoFrame(0, ClientHelloMessage(ClientHelloBody(fields)));
        packet = BuildInitialPacket(packetFields);
        if (packet.size() != 1200 || !QuicParseLongHeader(packet.data(), packet.size(), &header) ||
            !QuicDeriveInitialKeys(header.Dcid, header.DcidLength, header.VersionClass, &keys)) {
            std::fprintf(stderr, "bad fixture packet\n");
            std::abort();
        }
        // The unprotected header and the nonce, for the open-only comparisons.
        ULONG64 packetNumber;
        QUIC_PLAINTEXT plaintext;
        if (!QuicUnprotectAndDecrypt(packet.data(), packet.size(), &keys, header.PacketNumberOffset, header.Length, 0,
                                     &packetNumber, &plaintext)) {
            std::fprintf(stderr, "fixture packet does not open\n");
            std::abort();
        }
        QuicReleasePlaintext(&plaintext);
        const size_t headerLength = header.PacketNumberOffset + 4;
        aad.assign(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(headerLength));
        aad[0] = 0xC3;
        for (int i = 0; i < 4; ++i)
            aad[header.PacketNumberOffset + i] = static_cast<uint8_t>(packetNumber >> (24 - 8 * i));
        ciphertext.assign(packet.begin() + static_cast<std::ptrdiff_t>(headerLength), packet.end() - 16);
        tag.assign(packet.end() - 16, packet.end());
        nonce.assign(keys.Iv, keys.Iv + 12);
        for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<uint8_t>(packetNumber >> (8 * i));

        ClientHelloFields large;
        large.keyShareLength = 1490;  // as with a post-quantum key share: 1.6 KB in all
        large.names = {{0, "www.example.org"}};
        largeHello = ClientHelloBody(large);
    }
};

Fixture& TheFixture() {
    static Fixture fixture;
    return fixture;
}

// Full processing of one client Initial of a new connection with a populated domain set (the name is
// not listed, so every step runs). No endpoints: each packet is judged on its own, never from a state.
void BM_QuicInitialFullProcessing(benchmark::State& state) {
    StoreTestState store;
    AddPairs(PolicySetDomain, {Domain("example.com"), Domain("blocked.test")});
    // The plaintext comes from the stream-buffer lookaside list, as in the loaded driver.
    DRIVER_STATE* driverState = store.state();
    ExInitializeNPagedLookasideList(&driverState->StreamBufferLookaside, nullptr, nullptr, 0, STREAM_BUFFER_SIZE,
                                    QVWARDEN_POOL_TAG, 0);
    driverState->LookasideReady = TRUE;
    const Fixture& f = TheFixture();
    const QUIC_DATAGRAM_ENDPOINTS none{};
    for (auto _ : state) {
        BOOLEAN blocked;
        QuicProcessDatagram(f.packet.data(), f.packet.size(), 1, &none, &blocked);
        benchmark::DoNotOptimize(blocked);
    }
    driverState->LookasideReady = FALSE;
    ExDeleteNPagedLookasideList(&driverState->StreamBufferLookaside);
}
BENCHMARK(BM_QuicInitialFullProcessing)->Unit(benchmark::kMicrosecond);

void BM_QuicDeriveInitialKeys(benchmark::State& state) {
    const Fixture& f = TheFixture();
    for (auto _ : state) {
        QUIC_INITIAL_KEYS keys;
        QuicDeriveInitialKeys(f.header.Dcid, f.header.DcidLength, 0, &keys);
        benchmark::DoNotOptimize(keys);
    }
}
BENCHMARK(BM_QuicDeriveInitialKeys)->Unit(benchmark::kMicrosecond);

// Header protection and the open of the 1,200-byte packet.
void BM_QuicUnprotectAndDecrypt(benchmark::State& state) {
    const Fixture& f = TheFixture();
    for (auto _ : state) {
        ULONG64 packetNumber;
        QUIC_PLAINTEXT plaintext;
        QuicUnprotectAndDecrypt(f.packet.data(), f.packet.size(), &f.keys, f.header.PacketNumberOffset, f.header.Length,
                                0, &packetNumber, &plaintext);
        QuicReleasePlaintext(&plaintext);
    }
}
BENCHMARK(BM_QuicUnprotectAndDecrypt)->Unit(benchmark::kMicrosecond);

void BM_AesGcmOpen_Driver(benchmark::State& state) {
    const Fixture& f = TheFixture();
    std::vector<uint8_t> out(f.ciphertext.size());
    for (auto _ : state) {
        if (!AesGcmOpen(&f.keys.KeySchedule, f.nonce.data(), f.aad.data(), f.aad.size(), f.ciphertext.data(),
                        f.ciphertext.size(), f.tag.data(), out.data())) {
            state.SkipWithError("open failed");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.ciphertext.size()));
}
BENCHMARK(BM_AesGcmOpen_Driver)->Unit(benchmark::kMicrosecond);

void BM_AesGcmOpen_OpenSsl(benchmark::State& state) {
    const Fixture& f = TheFixture();
    std::vector<uint8_t> out(f.ciphertext.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const std::vector<uint8_t> key(f.keys.Key, f.keys.Key + 16);
    for (auto _ : state) {
        int length = 0;
        bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), f.nonce.data()) == 1 &&
                  EVP_DecryptUpdate(ctx, nullptr, &length, f.aad.data(), static_cast<int>(f.aad.size())) == 1 &&
                  EVP_DecryptUpdate(ctx, out.data(), &length, f.ciphertext.data(),
                                    static_cast<int>(f.ciphertext.size())) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(f.tag.data())) == 1 &&
                  EVP_DecryptFinal_ex(ctx, out.data() + length, &length) == 1;
        if (!ok) state.SkipWithError("open failed");
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.ciphertext.size()));
}
BENCHMARK(BM_AesGcmOpen_OpenSsl)->Unit(benchmark::kMicrosecond);

// The strict walk of a 1.6 KB ClientHello; with no domain set the lookup ends before any hashing.
void BM_ClientHelloWalk(benchmark::State& state) {
    const Fixture& f = TheFixture();
    if (f.largeHello.size() < 1600) state.SkipWithError("ClientHello too small");
    for (auto _ : state) {
        BOOLEAN clean;
        benchmark::DoNotOptimize(ParseClientHello(f.largeHello.data(), f.largeHello.size(), 1, &clean));
    }
    state.SetLabel(std::to_string(f.largeHello.size()) + " bytes");
}
BENCHMARK(BM_ClientHelloWalk)->Unit(benchmark::kNanosecond);

}  // namespace
