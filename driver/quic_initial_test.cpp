// QUIC Initial decryption with the driver loaded: packets built and sealed by OpenSSL are decrypted,
// reassembled across packets and judged; the state list remembers verdicts for 10 s, evicts the least
// recently used of 65 connections, and never keeps a state for a packet that failed its tag.
#include "driver/quic_initial.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "driver/testing/client_hello_builder.h"
#include "driver/testing/device_requests.h"
#include "driver/testing/loaded_driver.h"
#include "driver/testing/quic_packet_builder.h"

namespace {

using namespace qvwarden_test;

std::vector<uint8_t> HelloNaming(const std::string& name, size_t keyShareLength = 36) {
    ClientHelloFields fields;
    fields.names = {{0, name}};
    fields.keyShareLength = keyShareLength;
    return ClientHelloMessage(ClientHelloBody(fields));
}

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

QUIC_DATAGRAM_ENDPOINTS Endpoints(uint16_t localPort = 50000) {
    QUIC_DATAGRAM_ENDPOINTS endpoints{};
    endpoints.Family = 4;
    endpoints.LocalPort = localPort;
    endpoints.RemotePort = 443;
    const uint8_t local[4] = {10, 0, 0, 2}, remote[4] = {93, 184, 216, 34};
    std::memcpy(endpoints.LocalAddress, local, 4);
    std::memcpy(endpoints.RemoteAddress, remote, 4);
    return endpoints;
}

class QuicInitialTest : public LoadedDriverTest {
protected:
    void SetUp() override {
        LoadedDriverTest::SetUp();
        const PFILE_OBJECT file = Open();
        ASSERT_EQ(
            Control(file, IOCTL_ADD_DOMAIN_HASHES, MakeHashBatch({QvWardenHashDomain("example.com", 11)}), 0).status,
            STATUS_SUCCESS);
    }

    // As the datagram callout calls it: at DISPATCH_LEVEL.
    bool Process(const std::vector<uint8_t>& datagram, const QUIC_DATAGRAM_ENDPOINTS& endpoints = Endpoints()) {
        BOOLEAN blocked = FALSE;
        kernel::RunAtDispatchLevel(
            [&] { QuicProcessDatagram(datagram.data(), datagram.size(), 1, &endpoints, &blocked); });
        return blocked;
    }

    LONG States() const { return g_DriverState->QuicStateCount; }
};

struct VersionCase {
    const char* name;
    uint32_t version;
};

class QuicVersionTest : public QuicInitialTest, public testing::WithParamInterface<VersionCase> {};

// The RFC 9001 / RFC 9369 Appendix A client Initial layout: DCID 8394c8f03e515708, packet number 2 in
// four bytes, 1200 bytes, one CRYPTO frame with a ClientHello naming example.com, then PADDING.
TEST_P(QuicVersionTest, ClientInitialNamingListedHostBlocks) {
    InitialPacketFields fields;
    fields.version = GetParam().version;
    fields.frames = CryptoFrame(0, HelloNaming("example.com"));
    EXPECT_TRUE(Process(BuildInitialPacket(fields)));
    EXPECT_EQ(States(), 1);

    fields.dcid = Hex("0102030405060708");
    fields.frames = CryptoFrame(0, HelloNaming("example.org"));
    EXPECT_FALSE(Process(BuildInitialPacket(fields)));
    EXPECT_EQ(States(), 2);
}

INSTANTIATE_TEST_SUITE_P(Versions, QuicVersionTest,
                         testing::Values(VersionCase{"Version1", 0x00000001}, VersionCase{"Version2", 0x6B3343CF},
                                         VersionCase{"Version2Draft", 0x709A50C4}),
                         [](const testing::TestParamInfo<VersionCase>& p) { return std::string(p.param.name); });

// As current browsers send a post-quantum key share: the ClientHello spans two Initials, CRYPTO
// frames out of order, PADDING and PING ahead of them.
TEST_F(QuicInitialTest, ClientHelloOverTwoPacketsIsReassembled) {
    const std::vector<uint8_t> hello = HelloNaming("www.example.com", 1250);
    ASSERT_GT(hello.size(), 1100u);
    const std::vector<uint8_t> head(hello.begin(), hello.begin() + 1100), tail(hello.begin() + 1100, hello.end());
    InitialPacketFields second;
    second.packetNumber = 0;
    second.frames = Concat({0x00, 0x00, 0x01, 0x00}, CryptoFrame(1100, tail));
    InitialPacketFields first;
    first.packetNumber = 1;
    first.frames = Concat({0x01, 0x00, 0x00}, CryptoFrame(0, head));

    EXPECT_FALSE(Process(BuildInitialPacket(second)));  // the end alone judges nothing
    EXPECT_TRUE(Process(BuildInitialPacket(first)));
}

// A processor that read the time before another one used the state comes to the list with a time
// earlier than the state's last use: the state is busy, not idle, and the split ClientHello still
// comes together.
TEST_F(QuicInitialTest, TimeReadBeforeAnotherUseKeepsTheState) {
    const std::vector<uint8_t> hello = HelloNaming("www.example.com", 1250);
    const std::vector<uint8_t> head(hello.begin(), hello.begin() + 1100), tail(hello.begin() + 1100, hello.end());
    InitialPacketFields second;
    second.packetNumber = 0;
    second.frames = CryptoFrame(1100, tail);
    InitialPacketFields first;
    first.packetNumber = 1;
    first.frames = CryptoFrame(0, head);

    const ULONGLONG readEarlier = KeQueryUnbiasedInterruptTime();
    kernel::AdvanceClock(kSecond);
    EXPECT_FALSE(Process(BuildInitialPacket(second)));  // the other processor's use
    ASSERT_EQ(States(), 1);

    QUIC_CONNECTION_KEY key;
    const QUIC_DATAGRAM_ENDPOINTS endpoints = Endpoints();
    const std::vector<uint8_t> dcid = Hex("8394c8f03e515708");
    ASSERT_TRUE(QuicBuildKey(&endpoints, 0, dcid.data(), static_cast<UCHAR>(dcid.size()), &key));
    QUIC_STATE* state = QuicFindState(&key, readEarlier);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->LastSeen, readEarlier + kSecond);  // the later use is kept
    QuicReleaseState(state);
    QUIC_INITIAL_KEYS keys{};
    state = QuicGetState(&key, &keys, readEarlier);
    ASSERT_NE(state, nullptr);
    QuicReleaseState(state);
    EXPECT_EQ(States(), 1);

    EXPECT_TRUE(Process(BuildInitialPacket(first)));
}

TEST_F(QuicInitialTest, VerdictIsKeptForTenSecondsOfSilence) {
    InitialPacketFields fields;
    fields.frames = CryptoFrame(0, HelloNaming("example.com"));
    ASSERT_TRUE(Process(BuildInitialPacket(fields)));

    // A retransmission is judged from the state, without decryption: even a broken tag blocks.
    InitialPacketFields broken = fields;
    broken.corruptTag = true;
    kernel::AdvanceClock(9 * kSecond);
    EXPECT_TRUE(Process(BuildInitialPacket(broken)));
    kernel::AdvanceClock(9 * kSecond);  // the use above renewed the state
    EXPECT_TRUE(Process(BuildInitialPacket(broken)));

    kernel::AdvanceClock(10 * kSecond + 1);
    EXPECT_FALSE(Process(BuildInitialPacket(broken)));
    EXPECT_EQ(States(), 0);
    EXPECT_TRUE(Process(BuildInitialPacket(fields)));
}

TEST_F(QuicInitialTest, CorruptedTagIsIgnoredAndCreatesNoState) {
    InitialPacketFields fields;
    fields.frames = CryptoFrame(0, HelloNaming("example.com"));
    fields.corruptTag = true;
    EXPECT_FALSE(Process(BuildInitialPacket(fields)));
    EXPECT_EQ(States(), 0);
}

TEST_F(QuicInitialTest, SixtyFifthConnectionEvictsTheLeastRecentlyUsed) {
    const std::vector<uint8_t> partial = CryptoFrame(0, {1, 0, 1, 0});  // a header waiting for its body
    for (uint16_t i = 0; i < 65; ++i) {
        InitialPacketFields fields;
        fields.frames = partial;
        EXPECT_FALSE(Process(BuildInitialPacket(fields), Endpoints(static_cast<uint16_t>(40000 + i))));
        if (i == 0) kernel::AdvanceClock(kSecond);  // connection 1 becomes the least recently used
        if (i == 1) {
            // Touch connection 0 again, so connection 1 is now the oldest.
            EXPECT_FALSE(Process(BuildInitialPacket(fields), Endpoints(40000)));
        }
    }
    EXPECT_EQ(States(), 64);
    const auto listed = [](uint16_t port) {
        QUIC_CONNECTION_KEY key;
        const QUIC_DATAGRAM_ENDPOINTS endpoints = Endpoints(port);
        const std::vector<uint8_t> dcid = Hex("8394c8f03e515708");
        QuicBuildKey(&endpoints, 0, dcid.data(), static_cast<UCHAR>(dcid.size()), &key);
        QUIC_STATE* state = QuicFindState(&key, KeQueryUnbiasedInterruptTime());
        QuicReleaseState(state);
        return state != nullptr;
    };
    EXPECT_TRUE(listed(40000));
    EXPECT_FALSE(listed(40001));
    EXPECT_TRUE(listed(40064));
}

TEST_F(QuicInitialTest, CryptoDataBeyondTheFirst64KiBIsIgnored) {
    QUIC_INITIAL_KEYS keys{};
    QUIC_STATE state;
    QuicInitializeUnlistedState(&state, &keys);
    const std::vector<uint8_t> data(10, 0xAB);
    EXPECT_FALSE(QuicCryptoReassemble(&state, 65530, data.data(), data.size(), 1));
    EXPECT_EQ(state.ReassemblyBuffer, nullptr);
    EXPECT_FALSE(QuicCryptoReassemble(&state, 65526, data.data(), data.size(), 1));  // ends at 65,536: taken
    EXPECT_NE(state.ReassemblyBuffer, nullptr);
    EXPECT_EQ(state.ContiguousLength, 0u);
    QuicFreeStateBuffers(&state);
}

TEST_F(QuicInitialTest, CoalescedPacketsAreWalkedToTheInitial) {
    InitialPacketFields fields;
    fields.frames = CryptoFrame(0, HelloNaming("example.com"));
    const std::vector<uint8_t> initial = BuildInitialPacket(fields);
    // A Handshake packet (type 2) ahead of it: skipped by its Length.
    std::vector<uint8_t> handshake = {0xE0, 0, 0, 0, 1, 0, 0, 0x40, 30};
    handshake.resize(handshake.size() + 30, 0x55);
    EXPECT_TRUE(Process(Concat(handshake, initial)));

    // Unknown versions, short headers and Version Negotiation end the walk.
    std::vector<uint8_t> unknown = initial;
    unknown[4] = 2;
    EXPECT_FALSE(Process(unknown));
    std::vector<uint8_t> shortHeader = initial;
    shortHeader[0] = 0x40;
    EXPECT_FALSE(Process(shortHeader));
}

TEST_F(QuicInitialTest, DecryptionMatchesOpenSslOnRandomPackets) {
    std::mt19937 random(6);
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        InitialPacketFields fields;
        fields.version = round % 2 ? 0x00000001 : 0x6B3343CF;
        fields.dcid.resize(random() % 21);
        for (auto& b : fields.dcid) b = static_cast<uint8_t>(random());
        fields.token.resize(random() % 40);
        fields.packetNumberLength = 1 + random() % 4;
        fields.packetNumber = random() & ((1ull << (8 * fields.packetNumberLength)) - 1);
        fields.frames.resize(1 + random() % 1400);
        for (auto& b : fields.frames) b = static_cast<uint8_t>(random());
        fields.packetSize = 0;
        const std::vector<uint8_t> packet = BuildInitialPacket(fields);

        QUIC_LONG_HEADER header;
        ASSERT_TRUE(QuicParseLongHeader(packet.data(), packet.size(), &header));
        ASSERT_TRUE(header.IsInitial);
        ASSERT_EQ(header.PacketLength, packet.size());
        QUIC_INITIAL_KEYS keys;
        ASSERT_TRUE(QuicDeriveInitialKeys(header.Dcid, header.DcidLength, header.VersionClass, &keys));
        ULONG64 packetNumber = 0;
        QUIC_PLAINTEXT plaintext;
        // Expected number = the true one, so any truncation decodes back to it.
        ASSERT_TRUE(QuicUnprotectAndDecrypt(packet.data(), packet.size(), &keys, header.PacketNumberOffset,
                                            header.Length, fields.packetNumber, &packetNumber, &plaintext));
        EXPECT_EQ(packetNumber, fields.packetNumber);
        EXPECT_EQ(std::vector<uint8_t>(plaintext.Data, plaintext.Data + plaintext.Length),
                  std::vector<uint8_t>(fields.frames.begin(),
                                       fields.frames.begin() + static_cast<std::ptrdiff_t>(plaintext.Length)));
        QuicReleasePlaintext(&plaintext);
    }
}

TEST(QuicPacketNumber, DecodingAgainstTheExpectedNumber) {
    // RFC 9000 A.3: largest 0xa82f30ea, truncated 0x9b32 in 2 bytes gives 0xa82f9b32.
    InitialPacketFields fields;
    fields.packetNumber = 0xa82f9b32;
    fields.packetNumberLength = 2;
    fields.frames = {0x01};
    const std::vector<uint8_t> packet = BuildInitialPacket(fields);
    QUIC_LONG_HEADER header;
    ASSERT_TRUE(QuicParseLongHeader(packet.data(), packet.size(), &header));
    QUIC_INITIAL_KEYS keys;
    ASSERT_TRUE(QuicDeriveInitialKeys(header.Dcid, header.DcidLength, header.VersionClass, &keys));
    ULONG64 packetNumber = 0;
    QUIC_PLAINTEXT plaintext;
    ASSERT_TRUE(QuicUnprotectAndDecrypt(packet.data(), packet.size(), &keys, header.PacketNumberOffset, header.Length,
                                        0xa82f30ea + 1, &packetNumber, &plaintext));
    EXPECT_EQ(packetNumber, 0xa82f9b32u);
    QuicReleasePlaintext(&plaintext);
}

}  // namespace
