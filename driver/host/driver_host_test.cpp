// The driver host as a program: it serves the device and the injection socket in the runtime
// directory, and SIGTERM cancels the pending reads, unloads the driver and ends it with 0; a failed
// DriverEntry ends it non-zero with the status written out. Injected connections to a loaded address
// are refused and reported through the device.
#include "driver/host/driver_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "driver/host/injection_socket.h"
#include "platform/driver_device/device_socket_client_linux.h"
#include "driver/kernel/testing/child_program.h"
#include "driver/testing/device_requests.h"
#include "driver/testing/loaded_driver.h"
#include "platform/testing/test_support.h"

namespace qvsky::driver_host {
namespace {

using namespace std::chrono_literals;
namespace kernel = qvsky::kernel;

// Starts the host program as a child with its runtime directory set through the environment, so
// its default socket paths land in a fresh temporary folder.
TEST(DriverHostProgramTest, SigtermCancelsPendingReadsUnloadsAndExitsZero) {
    platform::test::TempFolder runtime;
    const std::string socketPath = runtime.Utf8("QVWarden.device");
    const auto host = kernel::test::ChildProgram::Start(QVWARDEN_HOST_PROGRAM, {{"QVSKY_RUNTIME_DIR", runtime.Utf8()}});
    ASSERT_NE(host, nullptr);

    std::shared_ptr<kernel::DeviceClient> client;
    // Up to 1000 tries 10 ms apart, about ten seconds: the socket exists only once DriverEntry has
    // run and the device server has started.
    for (int attempt = 0; attempt < 1000 && !client; ++attempt) {
        client = kernel::DeviceClient::Connect(socketPath);
        if (!client) std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(client, nullptr);
    // A round trip with an 8-byte output proves the device answers before the read is left
    // pending.
    const auto counts = client->Control(IOCTL_GET_HASH_COUNTS, nullptr, 0, 8);
    ASSERT_TRUE(counts.has_value());
    EXPECT_EQ(static_cast<NTSTATUS>(counts->status), STATUS_SUCCESS);
    const auto read = client->Start(IOCTL_READ_BLOCK_NOTIFICATIONS, nullptr, 0, 32);
    // Nothing has been blocked, so the read is still pending after 100 ms; it has to be pending
    // when the stop comes for its cancellation to be seen.
    EXPECT_FALSE(read->Wait(100ms));

    ASSERT_TRUE(host->Stop());
    // The host stops the device server before unloading, and that closes each handle, ending this
    // read as cancelled rather than leaving it unanswered.
    ASSERT_TRUE(read->Wait(10s));
    ASSERT_TRUE(read->Result().has_value());
    EXPECT_EQ(static_cast<NTSTATUS>(read->Result()->status), STATUS_CANCELLED);

    EXPECT_EQ(host->WaitForExit(10s), std::optional<int>(0));
    // The orderly stop removes the socket file rather than leaving it behind for the next host.
    EXPECT_FALSE(std::filesystem::exists(platform::test::PathFromUtf8(socketPath)));
}

// Same start and wait as above, but polling the injection socket, which RunDriverHost serves only
// after the device socket, so both are up once it answers.
TEST(DriverHostProgramTest, InjectedConnectionToALoadedAddressIsRefusedAndReported) {
    platform::test::TempFolder runtime;
    const auto host = kernel::test::ChildProgram::Start(QVWARDEN_HOST_PROGRAM, {{"QVSKY_RUNTIME_DIR", runtime.Utf8()}});
    ASSERT_NE(host, nullptr);
    std::unique_ptr<kernel::MessageClient> injection;
    for (int attempt = 0; attempt < 1000 && !injection; ++attempt) {
        injection = kernel::MessageClient::Connect(runtime.Utf8(kInjectionSocketFileName));
        if (!injection) std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(injection, nullptr);
    const auto client = kernel::DeviceClient::Connect(runtime.Utf8("QVWarden.device"));
    ASSERT_NE(client, nullptr);

    const auto connect = MakeAttempt(ConnectionDirection::Outbound, "10.1.1.1", 50000, "203.0.113.9", 443);
    const auto accept = MakeAttempt(ConnectionDirection::Inbound, "2001:db8::1", 3389, "2001:db8:7::9", 61000);
    // Before anything is listed the connect passes, the baseline that the later refusal differs
    // from.
    EXPECT_TRUE(SendInjection(*injection, connect).value().permitted);

    // 203.0.113.9 as the driver keys it: its host-order value, little-endian.
    const uint8_t key[4] = {9, 113, 0, 203};
    const _HASH_ENTRY pair{QvWardenKeyH1(key, 4), QvWardenKeyH2(key, 4)};
    const auto batch = MakeHashBatch({pair});
    ASSERT_EQ(static_cast<NTSTATUS>(client->Control(IOCTL_ADD_IP_HASHES, batch.data(), batch.size(), 0)->status),
              STATUS_SUCCESS);
    // Started after the load and before the refused connect, so the block record has a read to
    // complete.
    const auto read = client->Start(IOCTL_READ_BLOCK_NOTIFICATIONS, nullptr, 0, 32);

    const auto refused = SendInjection(*injection, connect);
    ASSERT_TRUE(refused.has_value());
    EXPECT_FALSE(refused->permitted);
    EXPECT_EQ(refused->classifyOut.actionType, static_cast<UINT32>(FWP_ACTION_BLOCK));
    // The inbound IPv6 accept names no listed address, so it passes and adds no record.
    EXPECT_TRUE(SendInjection(*injection, accept).value().permitted);

    ASSERT_TRUE(read->Wait(10s));
    ASSERT_TRUE(read->Result().has_value());
    ASSERT_EQ(static_cast<NTSTATUS>(read->Result()->status), STATUS_SUCCESS);
    const auto events = qvwarden_test::Records(read->Result()->output);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].h1, pair.h1);
    EXPECT_EQ(events[0].h2, pair.h2);
    // Outbound because the refused attempt was a connect, and kind IP because it matched on the
    // remote address.
    EXPECT_EQ(events[0].Direction, BLOCK_DIRECTION_OUTBOUND);
    EXPECT_EQ(events[0].Kind, BLOCK_KIND_IP);

    // Both clients close before the stop; afterwards the injection socket file must be gone as
    // well.
    injection.reset();
    client->Close();
    ASSERT_TRUE(host->Stop());
    EXPECT_EQ(host->WaitForExit(10s), std::optional<int>(0));
    EXPECT_FALSE(std::filesystem::exists(platform::test::PathFromUtf8(runtime.Utf8(kInjectionSocketFileName))));
}

// A second host on the same runtime directory finds the first one answering and ends non-zero,
// leaving both of the first one's sockets in place and served.
TEST(DriverHostProgramTest, SecondHostOnTheSameDirectoryIsRefused) {
    platform::test::TempFolder runtime;
    const auto first =
        kernel::test::ChildProgram::Start(QVWARDEN_HOST_PROGRAM, {{"QVSKY_RUNTIME_DIR", runtime.Utf8()}});
    ASSERT_NE(first, nullptr);
    // Waits for the first host's injection socket, the later of its two, so the first host is
    // fully serving before the second starts.
    std::unique_ptr<kernel::MessageClient> injection;
    for (int attempt = 0; attempt < 1000 && !injection; ++attempt) {
        injection = kernel::MessageClient::Connect(runtime.Utf8(kInjectionSocketFileName));
        if (!injection) std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(injection, nullptr);
    injection.reset();

    const auto second =
        kernel::test::ChildProgram::Start(QVWARDEN_HOST_PROGRAM, {{"QVSKY_RUNTIME_DIR", runtime.Utf8()}});
    ASSERT_NE(second, nullptr);
    // Exit code 2 is what RunDriverHost returns when a socket cannot be served; 30 s leaves room
    // for the second host's own driver load first.
    EXPECT_EQ(second->WaitForExit(30s), std::optional<int>(2));

    // The first host still answers on both sockets after the second one has ended.
    const auto client = kernel::DeviceClient::Connect(runtime.Utf8("QVWarden.device"));
    ASSERT_NE(client, nullptr);
    const auto counts = client->Control(IOCTL_GET_HASH_COUNTS, nullptr, 0, 8);
    ASSERT_TRUE(counts.has_value());
    EXPECT_EQ(static_cast<NTSTATUS>(counts->status), STATUS_SUCCESS);
    injection = kernel::MessageClient::Connect(runtime.Utf8(kInjectionSocketFileName));
    ASSERT_NE(injection, nullptr);
    const auto connect = MakeAttempt(ConnectionDirection::Outbound, "10.1.1.1", 50000, "203.0.113.9", 443);
    EXPECT_TRUE(SendInjection(*injection, connect).has_value());

    injection.reset();
    client->Close();
    ASSERT_TRUE(first->Stop());
    EXPECT_EQ(first->WaitForExit(10s), std::optional<int>(0));
}

// One way to spoil an otherwise valid encoded request.
struct RequestCase {
    const char* name;
    size_t offset;  // the byte changed, or the length when `truncate`
    // The byte written at `offset`; unused when truncating.
    uint8_t value;
    bool truncate;
};

class InjectionRequestTest : public testing::TestWithParam<RequestCase> {};

// The unchanged encoding must decode and re-encode byte for byte first, so the refusal below comes
// from the single change alone.
TEST_P(InjectionRequestTest, MalformedRequestsAreRefused) {
    const auto attempt = MakeAttempt(ConnectionDirection::Inbound, "10.1.1.1", 3389, "203.0.113.9", 61000, 17);
    std::string bytes = EncodeInjectionRequest(attempt);
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto decoded = DecodeInjectionRequest(data, bytes.size());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(EncodeInjectionRequest(*decoded), bytes);

    const RequestCase& c = GetParam();
    if (c.truncate) {
        bytes.resize(c.offset);
    } else {
        bytes[c.offset] = static_cast<char>(c.value);
    }
    EXPECT_FALSE(DecodeInjectionRequest(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()).has_value());
}

// Offsets follow the layout the case names describe: family at 0, direction at 4, a byte past the
// four IPv4 octets in the local (12) and remote (39) address, a reserved byte at 47, and
// truncation to 47 bytes cuts off at least that reserved byte; the last lambda names each
// instance.
INSTANTIATE_TEST_SUITE_P(Cases, InjectionRequestTest,
                         testing::Values(RequestCase{"Short", 47, 0, true}, RequestCase{"Empty", 0, 0, true},
                                         RequestCase{"FamilyFive", 0, 5, false},
                                         RequestCase{"DirectionTwo", 4, 2, false},
                                         RequestCase{"Ipv4LocalAddressTail", 12, 1, false},
                                         RequestCase{"Ipv4RemoteAddressTail", 39, 1, false},
                                         RequestCase{"Reserved", 47, 1, false}),
                         [](const testing::TestParamInfo<RequestCase>& param) { return param.param.name; });

TEST(DriverHostRunTest, FailedDriverEntryEndsNonZeroWithItsStatus) {
    // Reset before and after, so the injected failure neither comes from nor leaks into another
    // test.
    kernel::ResetKernelControls();
    platform::test::TempFolder runtime;
    // Device creation inside DriverEntry fails with STATUS_OBJECT_NAME_INVALID, whose value
    // 0xC0000033 the error message must show.
    kernel::FailNextDeviceCreation(STATUS_OBJECT_NAME_INVALID);
    ::testing::internal::CaptureStderr();
    // The stop callback must never run: a failed load returns before any socket is served.
    const int exitCode = RunDriverHost(runtime.Utf8("QVWarden.device"), [] { ADD_FAILURE() << "served"; });
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(exitCode, 1);
    EXPECT_NE(errors.find("0xC0000033"), std::string::npos) << errors;
    // No driver allocation outlives the failed load; if one does, the pool report says what
    // leaked.
    EXPECT_EQ(qvwarden_test::LiveDriverBlocks(), 0u) << kernel::PoolLeakReport();
    kernel::ResetKernelControls();
}

}  // namespace
}  // namespace qvsky::driver_host
