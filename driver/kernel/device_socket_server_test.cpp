// The device socket in process: the driver loaded on the kernel layer, the server on a temporary
// socket, clients through the client library or raw datagrams. Events are queued directly, as a
// classify callback would, so that pending reads can be completed at will.
#include "driver/kernel/device_socket_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/driver_device/device_socket_client_linux.h"
#include "driver/include/device_socket_protocol.h"
#include "driver/kernel/seqpacket_socket.h"
#include "driver/testing/device_control_cases.h"
#include "driver/testing/loaded_driver.h"
#include "platform/testing/test_support.h"

namespace qvsky::kernel {
namespace {

using namespace std::chrono_literals;
using qvwarden_test::Block;
using qvwarden_test::ControlCase;

// The longest any test waits for a reply or a pending-read count before failing.
constexpr auto kPatience = 10s;

// Each test gets a fresh kernel layer with a virtual clock, the driver loaded, and a server on a
// socket in its own temporary folder.
class DeviceServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        kernel::ResetKernelControls();
        kernel::UseVirtualClock(qvwarden_test::kStartInterruptTime, qvwarden_test::kStartSystemTime);
        ASSERT_EQ(kernel::LoadDriver(DriverEntry, &driver_), STATUS_SUCCESS);
        std::string error;
        server_ = DeviceServer::Start(socketPath_, qvwarden_test::kLinkName, &error);
        ASSERT_NE(server_, nullptr) << error;
    }

    // The server is stopped before the driver unloads so every connection's file is closed first;
    // the leak check then proves the driver freed all its blocks.
    void TearDown() override {
        if (server_) server_->Stop();
        if (driver_ != nullptr) kernel::UnloadDriver(driver_);
        EXPECT_EQ(qvwarden_test::LiveDriverBlocks(), 0u) << kernel::PoolLeakReport();
        kernel::ResetKernelControls();
    }

    // Connects through the client library; a failed connection fails the test but still returns a
    // null pointer.
    std::shared_ptr<DeviceClient> Connect() {
        auto client = DeviceClient::Connect(socketPath_);
        EXPECT_NE(client, nullptr);
        return client;
    }

    // Waits for a request and hands back its reply.
    static DeviceReply Finish(const std::shared_ptr<PendingDeviceRequest>& request) {
        EXPECT_TRUE(request->Wait(kPatience));
        EXPECT_TRUE(request->Result().has_value());
        // A missing result gives an empty reply so the caller's checks fail instead of crashing.
        return request->Result().value_or(DeviceReply{});
    }

    // The default length of 32 * 4 leaves room for four 32-byte records.
    std::shared_ptr<PendingDeviceRequest> StartRead(DeviceClient& client, uint32_t length = 32 * 4) {
        return client.Start(IOCTL_READ_BLOCK_NOTIFICATIONS, nullptr, 0, length);
    }

    // Pending reads of the driver right now.
    static LONG PendingReads() {
        // Read under the queue's own spin lock, the way the driver reads it, so the count is
        // consistent.
        auto* queue = static_cast<NOTIFICATION_QUEUE*>(g_DriverState->NotificationQueue);
        KIRQL irql;
        KeAcquireSpinLock(&queue->Lock, &irql);
        const LONG count = queue->PendingCount;
        KeReleaseSpinLock(&queue->Lock, irql);
        return count;
    }

    // Polls once a millisecond, because reads become pending on the server's thread, not the
    // test's.
    static void WaitForPendingReads(LONG count) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (PendingReads() != count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(PendingReads(), count);
    }

    platform::test::TempFolder folder_;
    const std::string socketPath_ = folder_.Utf8("QVWarden.device");
    PDRIVER_OBJECT driver_ = nullptr;
    std::unique_ptr<DeviceServer> server_;
};

// Each control case from the shared table runs once through the socket.
class DeviceSocketStatusTest : public DeviceServerTest, public ::testing::WithParamInterface<ControlCase> {};

// The socket must give the same status and information the device gives, and exactly information
// bytes of output.
TEST_P(DeviceSocketStatusTest, AnswersAsTheDeviceDoes) {
    const ControlCase& c = GetParam();
    auto client = Connect();
    const auto reply = client->Control(c.code, c.input.data(), c.input.size(), c.outputLength);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(static_cast<NTSTATUS>(reply->status), c.status);
    EXPECT_EQ(reply->information, c.information);
    EXPECT_EQ(reply->output.size(), c.information);
}

INSTANTIATE_TEST_SUITE_P(Codes, DeviceSocketStatusTest, ::testing::ValuesIn(qvwarden_test::ControlCases()),
                         qvwarden_test::ControlCaseName);

// The listener's socket file is made readable and writable by its owner alone.
TEST_F(DeviceServerTest, SocketIsForItsOwnerOnly) {
    struct stat info {};
    ASSERT_EQ(stat(socketPath_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A user other than root is kept out by the socket's mode, and when the mode lets it through, by the
// server's own check of the peer.
TEST_F(DeviceServerTest, OnlyRootMayConnect) {
    // Forking a child that drops to another user requires the test itself to run as root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    sockaddr_un address;
    ASSERT_TRUE(SocketAddressOf(socketPath_, &address));
    const auto attempt = [&address] {
        const pid_t child = fork();
        if (child == 0) {
            // Only async-signal-safe calls here: the parent has threads.
            if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
            const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
            if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) _exit(1);
            char byte;
            // Exit 1 means connect was refused, 2 that the server hung up at once, and 3 that
            // something else arrived.
            _exit(recv(fd, &byte, 1, 0) == 0 ? 2 : 3);  // 2: the server hung up at once
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // With mode 0600 the file system refuses the connection; with mode 0666 it is accepted and the
    // server's uid check hangs up.
    EXPECT_EQ(attempt(), 1);
    ASSERT_EQ(chmod(socketPath_.c_str(), 0666), 0);
    EXPECT_EQ(attempt(), 2);
}

// A pending read must not hold back later requests on the same connection.
TEST_F(DeviceServerTest, ReadPendsWhileLaterRequestsAreAnswered) {
    auto client = Connect();
    // A length of 40 holds one 32-byte record but not two.
    const auto read = StartRead(*client, 40);
    WaitForPendingReads(1);
    const auto counts = client->Control(IOCTL_GET_HASH_COUNTS, nullptr, 0, 8);
    ASSERT_TRUE(counts.has_value());
    EXPECT_EQ(static_cast<NTSTATUS>(counts->status), STATUS_SUCCESS);
    EXPECT_FALSE(read->Wait(0ms));

    // Queues one event directly, which completes the pending read with one record.
    Block(0xAB, 0xCD);
    const DeviceReply reply = Finish(read);
    EXPECT_EQ(static_cast<NTSTATUS>(reply.status), STATUS_SUCCESS);
    ASSERT_EQ(reply.output.size(), 32u);
    const auto records = qvwarden_test::Records(reply.output);
    EXPECT_EQ(records[0].h1, 0xABu);
    EXPECT_EQ(records[0].h2, 0xCDu);
}

TEST_F(DeviceServerTest, CancelEndsTheReadCancelled) {
    auto client = Connect();
    const auto read = StartRead(*client);
    WaitForPendingReads(1);
    read->Cancel();
    const DeviceReply reply = Finish(read);
    EXPECT_EQ(static_cast<NTSTATUS>(reply.status), STATUS_CANCELLED);
    EXPECT_TRUE(reply.output.empty());
    EXPECT_EQ(PendingReads(), 0);
}

// Three reads pend across two connections; closing one must cancel exactly its two reads and leave
// the third pending.
TEST_F(DeviceServerTest, ClosingOneConnectionCancelsOnlyItsReads) {
    auto closing = Connect();
    auto staying = Connect();
    const auto kept = StartRead(*staying);
    const auto first = StartRead(*closing);
    const auto second = StartRead(*closing);
    WaitForPendingReads(3);

    closing->Close();
    for (const auto& read : {first, second}) {
        EXPECT_EQ(static_cast<NTSTATUS>(Finish(read).status), STATUS_CANCELLED);
    }
    EXPECT_FALSE(kept->Wait(0ms));
    EXPECT_EQ(PendingReads(), 1);
    Block(1, 2);
    EXPECT_EQ(static_cast<NTSTATUS>(Finish(kept).status), STATUS_SUCCESS);
}

// Raw datagrams for the protocol's hostile cases.
class RawConnection {
public:
    // A 10-second receive time-out bounds every read, so a server that never hangs up makes
    // StatusesUntilHangUp return nothing instead of hanging the test.
    explicit RawConnection(const std::string& path) : fd_(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)) {
        sockaddr_un address;
        connected_ = SocketAddressOf(path, &address) &&
                     connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        timeval timeout{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }
    ~RawConnection() { close(fd_); }
    bool connected() const { return connected_; }
    bool Send(const std::vector<uint8_t>& message) {
        return send(fd_, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
    }
    // Replies until the server hangs up; nothing when it does not within the time-out.
    std::optional<std::vector<uint32_t>> StatusesUntilHangUp() {
        // Collects the status field of each reply until recv returns 0, the server's shutdown.
        std::vector<uint32_t> statuses;
        std::vector<uint8_t> buffer(device_socket::kMaxMessageBytes);
        for (;;) {
            const ssize_t length = recv(fd_, buffer.data(), buffer.size(), 0);
            if (length == 0) return statuses;
            // A time-out (recv returns -1) or a reply shorter than its header ends with nothing.
            if (length < static_cast<ssize_t>(device_socket::kReplyHeaderBytes)) return std::nullopt;
            statuses.push_back(device_socket::GetU32(buffer.data() + 12));
        }
    }

private:
    int fd_;
    bool connected_ = false;
};

// The declared input length is set apart from the zero-filled piece that follows the header, so a
// request can claim more or less than it carries.
std::vector<uint8_t> Request(uint64_t id, uint32_t code, uint32_t inputLength, uint32_t outputLength,
                             size_t firstChunk = 0) {
    std::vector<uint8_t> message(device_socket::kRequestHeaderBytes + firstChunk);
    device_socket::PutHeader(message.data(), device_socket::kRequest, id);
    device_socket::PutU32(message.data() + 12, code);
    device_socket::PutU32(message.data() + 16, inputLength);
    device_socket::PutU32(message.data() + 20, outputLength);
    return message;
}

// A bare header plus `extra` zero bytes, for data and cancel messages and malformed lengths.
std::vector<uint8_t> Header(uint32_t kind, uint64_t id, size_t extra = 0) {
    std::vector<uint8_t> message(device_socket::kMessageHeaderBytes + extra);
    device_socket::PutHeader(message.data(), kind, id);
    return message;
}

struct HostileCase {
    std::string name;
    std::vector<std::vector<uint8_t>> messages;
    std::vector<uint32_t> replies;  // before the hang-up
};

TEST_F(DeviceServerTest, BrokenMessagesEndOnlyTheirConnection) {
    const uint32_t read = IOCTL_READ_BLOCK_NOTIFICATIONS;
    const uint32_t cancelled = static_cast<uint32_t>(STATUS_CANCELLED);
    // Each case is sent on its own connection, which must hang up with just the listed replies. In
    // "id already in flight" the second request with id 1 ends the connection, and closing the
    // file cancels the first read, whose reply is still flushed before the hang-up.
    const std::vector<HostileCase> cases = {
        {"shorter than any header", {std::vector<uint8_t>(8, 0)}, {}},
        {"unknown kind", {Header(9, 1)}, {}},
        {"request header cut short", {Header(device_socket::kRequest, 1, 4)}, {}},
        {"input over the bound", {Request(1, IOCTL_ADD_IP_HASHES, device_socket::kMaxInputBytes + 1, 0)}, {}},
        {"output over the bound", {Request(1, read, 0, device_socket::kMaxOutputBytes + 1)}, {}},
        {"first piece longer than the input", {Request(1, IOCTL_ADD_IP_HASHES, 4, 0, 8)}, {}},
        {"data without a request", {Header(device_socket::kData, 1, 16)}, {}},
        {"data for another request",
         {Request(1, IOCTL_ADD_IP_HASHES, 100, 0, 20), Header(device_socket::kData, 2, 80)},
         {}},
        {"data beyond the input",
         {Request(1, IOCTL_ADD_IP_HASHES, 100, 0, 20), Header(device_socket::kData, 1, 81)},
         {}},
        {"cancel in the middle of an input",
         {Request(1, IOCTL_ADD_IP_HASHES, 100, 0, 20), Header(device_socket::kCancel, 1)},
         {}},
        {"cancel of the wrong size", {Header(device_socket::kCancel, 1, 1)}, {}},
        {"id already in flight", {Request(1, read, 0, 32), Request(1, read, 0, 32)}, {cancelled}},
        {"datagram over the largest message", {std::vector<uint8_t>(device_socket::kMaxMessageBytes + 1, 1)}, {}},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection raw(socketPath_);
        ASSERT_TRUE(raw.connected());
        for (const auto& message : c.messages) ASSERT_TRUE(raw.Send(message));
        EXPECT_EQ(raw.StatusesUntilHangUp(), c.replies);
        // No case may leave a read pending in the driver once its connection is gone.
        EXPECT_EQ(PendingReads(), 0);
    }
    // The server itself serves on.
    auto client = Connect();
    const auto reply = client->Control(IOCTL_GET_HASH_COUNTS, nullptr, 0, 8);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(static_cast<NTSTATUS>(reply->status), STATUS_SUCCESS);
}

// A client that vanishes with reads pending gives them back: 100 pending reads, then the peer is gone.
TEST_F(DeviceServerTest, VanishedClientReleasesItsPendingReads) {
    {
        RawConnection raw(socketPath_);
        ASSERT_TRUE(raw.connected());
        // One connection holds the driver's limit of pending reads; 100 is below the server's 256
        // outstanding, so all of them are read and sent.
        for (uint64_t id = 1; id <= NOTIFICATION_MAX_PENDING_READS; ++id) {
            ASSERT_TRUE(raw.Send(Request(id, IOCTL_READ_BLOCK_NOTIFICATIONS, 0, 32)));
        }
        WaitForPendingReads(NOTIFICATION_MAX_PENDING_READS);
        auto other = Connect();
        // With the driver's limit reached, a read from any other connection is refused at once.
        const auto refused = other->Control(IOCTL_READ_BLOCK_NOTIFICATIONS, nullptr, 0, 32);
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(static_cast<NTSTATUS>(refused->status), STATUS_INSUFFICIENT_RESOURCES);
    }
    // Leaving the scope closes the raw socket unread; the server sees the stream end, closes the
    // file, and every read must be released.
    WaitForPendingReads(0);
    auto client = Connect();
    const auto read = StartRead(*client);
    WaitForPendingReads(1);
    read->Cancel();
    EXPECT_EQ(static_cast<NTSTATUS>(Finish(read).status), STATUS_CANCELLED);
}

// Stop must cancel the pending read, still deliver that cancelled reply, and remove the socket
// file.
TEST_F(DeviceServerTest, StopCancelsPendingReadsAndRemovesTheSocket) {
    auto client = Connect();
    const auto read = StartRead(*client);
    WaitForPendingReads(1);
    server_->Stop();
    EXPECT_EQ(static_cast<NTSTATUS>(Finish(read).status), STATUS_CANCELLED);
    EXPECT_NE(access(socketPath_.c_str(), F_OK), 0);
    // The connection is gone: new requests end without a reply.
    const auto late = client->Control(IOCTL_GET_HASH_COUNTS, nullptr, 0, 8);
    EXPECT_FALSE(late.has_value());
}

}  // namespace
}  // namespace qvsky::kernel
