// The driver end to end, through the host program's sockets only: the blocklist goes in with the
// control codes, traffic comes in on the injection socket, and every block comes back as a 32-byte
// record through a pending read. Blocks are spaced past the queue's 100 ms rate limit and name
// distinct pairs, so none is dropped by the queue.
#include <gtest/gtest.h>

#include <thread>

#include "driver/host/injection_socket.h"
#include "platform/driver_device/device_socket_client_linux.h"
#include "driver/kernel/testing/child_program.h"
#include "driver/testing/device_requests.h"
#include "driver/testing/loaded_driver.h"
#include "driver/testing/traffic_builders.h"
#include "platform/testing/test_support.h"

namespace qvsky::driver_host {
namespace {

using namespace std::chrono_literals;
namespace kernel = qvsky::kernel;
namespace t = qvwarden_test;

ConnectionAttempt Outbound(uint16_t remotePort, uint8_t protocol = 6) {
    return MakeAttempt(ConnectionDirection::Outbound, "10.1.1.1", 50000, "198.51.100.20", remotePort, protocol);
}

class EndToEndTest : public testing::Test {
protected:
    void SetUp() override {
        host_ = kernel::test::ChildProgram::Start(QVWARDEN_HOST_PROGRAM, {{"QVSKY_RUNTIME_DIR", runtime_.Utf8()}});
        ASSERT_NE(host_, nullptr);
        for (int attempt = 0; attempt < 1000 && !injection_; ++attempt) {
            injection_ = kernel::MessageClient::Connect(runtime_.Utf8(kInjectionSocketFileName));
            if (!injection_) std::this_thread::sleep_for(10ms);
        }
        ASSERT_NE(injection_, nullptr);
        device_ = kernel::DeviceClient::Connect(runtime_.Utf8("QVWarden.device"));
        ASSERT_NE(device_, nullptr);
    }

    void TearDown() override {
        injection_.reset();
        if (device_) device_->Close();
        if (host_) {
            ASSERT_TRUE(host_->Stop());
            EXPECT_EQ(host_->WaitForExit(10s), std::optional<int>(0));
        }
    }

    void Load(uint32_t code, const std::vector<_HASH_ENTRY>& pairs) {
        const auto batch = MakeHashBatch(pairs);
        const auto reply = device_->Control(code, batch.data(), batch.size(), 0);
        ASSERT_TRUE(reply.has_value());
        ASSERT_EQ(static_cast<NTSTATUS>(reply->status), STATUS_SUCCESS);
    }

    // Runs `inject` (which answers whether the traffic passed) with a read pending and checks the
    // record that the read brings back; then waits out the queue's rate limit.
    void ExpectBlockReported(const char* what, const std::function<bool()>& inject, const _HASH_ENTRY& pair,
                             uint32_t kind) {
        SCOPED_TRACE(what);
        const auto read = device_->Start(IOCTL_READ_BLOCK_NOTIFICATIONS, nullptr, 0, 32);
        EXPECT_FALSE(inject());
        ASSERT_TRUE(read->Wait(10s));
        ASSERT_TRUE(read->Result().has_value());
        ASSERT_EQ(static_cast<NTSTATUS>(read->Result()->status), STATUS_SUCCESS);
        ASSERT_EQ(read->Result()->output.size(), 32u);
        const auto events = t::Records(read->Result()->output);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].h1, pair.h1);
        EXPECT_EQ(events[0].h2, pair.h2);
        EXPECT_EQ(events[0].Kind, kind);
        EXPECT_EQ(events[0].Direction, BLOCK_DIRECTION_OUTBOUND);
        std::this_thread::sleep_for(150ms);
    }

    bool Datagram(const std::vector<uint8_t>& payload, uint16_t port) {
        return SendDatagram(*injection_, Outbound(port, 17), payload).value().permitted;
    }

    // Sends the bytes in two segments on a new stream; true unless the stream was dropped.
    bool Stream(const std::vector<uint8_t>& bytes, uint16_t port) {
        const uint32_t id = nextStream_++;
        const std::span<const uint8_t> all(bytes);
        const size_t half = bytes.size() / 2;
        auto reply = SendStreamData(*injection_, Outbound(port), id, all.first(half));
        EXPECT_TRUE(reply.has_value());
        if (reply && reply->state == StreamState::Dropped) return false;
        reply = SendStreamData(*injection_, Outbound(port), id, all.subspan(half));
        EXPECT_TRUE(reply.has_value());
        if (reply && reply->state == StreamState::Dropped) return false;
        reply = SendStreamData(*injection_, Outbound(port), id, {}, true);
        EXPECT_TRUE(reply.has_value());
        return reply && reply->state != StreamState::Dropped && reply->delivered == bytes.size();
    }

    platform::test::TempFolder runtime_;
    std::unique_ptr<kernel::test::ChildProgram> host_;
    std::unique_ptr<kernel::MessageClient> injection_;
    std::shared_ptr<kernel::DeviceClient> device_;
    uint32_t nextStream_ = 1;
};

TEST_F(EndToEndTest, EveryKindOfTrafficToAListedNameIsBlockedAndReported) {
    const std::vector<std::string> listed = {"udp-dns.test", "tcp-dns.test", "http.test", "tls.test", "quic.test"};
    std::vector<_HASH_ENTRY> domains;
    for (const std::string& name : listed) domains.push_back(QvWardenHashDomain(name.data(), name.size()));
    Load(IOCTL_ADD_DOMAIN_HASHES, domains);
    // 198.51.100.99 as the driver keys it: its host-order value, little-endian.
    const uint8_t key[4] = {99, 100, 51, 198};
    const _HASH_ENTRY address{QvWardenKeyH1(key, 4), QvWardenKeyH2(key, 4)};
    Load(IOCTL_ADD_IP_HASHES, {address});

    ExpectBlockReported(
        "DNS over UDP", [&] { return Datagram(t::DnsQuery({"www.udp-dns.test"}), 53); }, domains[0], BLOCK_KIND_DOMAIN);
    ExpectBlockReported(
        "DNS over TCP", [&] { return Stream(t::DnsOverTcp(t::DnsQuery({"tcp-dns.test"})), 53); }, domains[1],
        BLOCK_KIND_DOMAIN);
    ExpectBlockReported(
        "HTTP", [&] { return Stream(t::HttpGet("a.http.test"), 80); }, domains[2], BLOCK_KIND_DOMAIN);
    ExpectBlockReported(
        "TLS", [&] { return Stream(t::TlsClientHelloRecord("tls.test"), 443); }, domains[3], BLOCK_KIND_DOMAIN);
    ExpectBlockReported(
        "QUIC", [&] { return Datagram(t::QuicInitial("cdn.quic.test"), 443); }, domains[4], BLOCK_KIND_DOMAIN);
    ExpectBlockReported(
        "connect",
        [&] {
            const auto attempt = MakeAttempt(ConnectionDirection::Outbound, "10.1.1.1", 50001, "198.51.100.99", 443);
            return SendInjection(*injection_, attempt).value().permitted;
        },
        address, BLOCK_KIND_IP);

    // Unlisted names and addresses pass, and nothing is reported for them.
    const auto read = device_->Start(IOCTL_READ_BLOCK_NOTIFICATIONS, nullptr, 0, 32);
    EXPECT_TRUE(Datagram(t::DnsQuery({"fine.example"}), 53));
    EXPECT_TRUE(Stream(t::DnsOverTcp(t::DnsQuery({"fine.example"})), 53));
    EXPECT_TRUE(Stream(t::HttpGet("fine.example"), 80));
    EXPECT_TRUE(Stream(t::TlsClientHelloRecord("fine.example"), 443));
    // Another connection: the driver judges retransmitted Initials of one connection alike.
    EXPECT_TRUE(Datagram(t::QuicInitial("fine.example"), 4433));
    EXPECT_TRUE(SendInjection(*injection_, Outbound(443)).value().permitted);
    EXPECT_FALSE(read->Wait(200ms));
}

// The platform holds stream data until the bytes a callout asked for have come, so a request shorter
// than that, written in pieces, must be judged when its last byte arrives: the unlisted request goes
// out whole while the stream stays open, and its listed twin is dropped.
TEST_F(EndToEndTest, ShortRequestsWrittenInPiecesAreJudgedAsTheirLastByteArrives) {
    Load(IOCTL_ADD_DOMAIN_HASHES, {QvWardenHashDomain("listed.test", 11)});
    const std::string chunkedHead = "POST /up HTTP/1.1\r\nHost: fine.example\r\nTransfer-Encoding: chunked\r\n\r\n";
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        bool listed;
    } cases[] = {
        {"TwoSends", {"GET / HTTP/1.1\r\n", "Host: fine.example\r\n\r\n"}, false},
        {"TwoSendsListed", {"GET / HTTP/1.1\r\n", "Host: listed.test\r\n\r\n"}, true},
        {"ChunkedBodyInSmallSends", {chunkedHead, "5\r\nhel", "lo\r\n", "0\r\n", "\r\n"}, false},
        {"ChunkedListedHeadInTwoSends",
         {"POST /up HTTP/1.1\r\n", "Host: listed.test\r\nTransfer-Encoding: chunked\r\n\r\n"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t id = nextStream_++;
        size_t sent = 0;
        std::optional<StreamReply> reply;
        for (const std::string& piece : c.pieces) {
            reply = SendStreamData(*injection_, Outbound(80), id,
                                   std::span(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
            ASSERT_TRUE(reply.has_value());
            sent += piece.size();
        }
        if (c.listed) {
            EXPECT_EQ(reply->state, StreamState::Dropped);
        } else {
            EXPECT_EQ(reply->state, StreamState::Inspecting);
            EXPECT_EQ(reply->delivered, sent);
        }
        std::this_thread::sleep_for(150ms);  // the queue's rate limit, between the two listed requests
    }
}

// A stream id names its stream until the stream is closed or dropped, and a connection's streams end
// with it: the same id then starts a new stream, counted from nothing.
TEST_F(EndToEndTest, StreamsEndWithTheirCloseTheirDropAndTheirConnection) {
    Load(IOCTL_ADD_DOMAIN_HASHES, {QvWardenHashDomain("listed.test", 11)});
    const std::vector<uint8_t> fine = t::HttpGet("fine.example");
    const auto send = [&](kernel::MessageClient& client, uint32_t id, const std::vector<uint8_t>& bytes) {
        return SendStreamData(client, Outbound(80), id, bytes).value();
    };
    EXPECT_EQ(send(*injection_, 1, fine).delivered, fine.size());
    EXPECT_EQ(SendStreamData(*injection_, Outbound(80), 1, {}, true).value().delivered, fine.size());
    EXPECT_EQ(send(*injection_, 1, fine).delivered, fine.size());

    EXPECT_EQ(send(*injection_, 2, t::HttpGet("listed.test")).state, StreamState::Dropped);
    const StreamReply afterDrop = send(*injection_, 2, fine);
    EXPECT_EQ(afterDrop.state, StreamState::Inspecting);
    EXPECT_EQ(afterDrop.delivered, fine.size());

    injection_ = kernel::MessageClient::Connect(runtime_.Utf8(kInjectionSocketFileName));
    ASSERT_NE(injection_, nullptr);
    EXPECT_EQ(send(*injection_, 1, fine).delivered, fine.size());
}

}  // namespace
}  // namespace qvsky::driver_host
