// A block in the driver becomes a readable record, on Linux: the test cloud serves a blocklist with
// countries, one sync cycle loads it into the driver host (started by the stand-in service manager);
// an injected DNS query for a listed name and a connect to a listed address are refused, and the
// block-notification worker reads both events through the driver manager's client, the enrichment
// resolves them at the test cloud's notification endpoint, writes the block history and hands the
// records to the sink.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "service/cloud/notification_api_client.h"
#include "service/cloud/testing/policy_data_builder.h"
#include "service/enforcement/block_history.h"
#include "service/enforcement/block_notification_poller.h"
#include "service/enforcement/block_notification_processor.h"
#include "service/enforcement/driver_manager.h"
#include "tests/end_to_end/testing/driver_host_fixture.h"

namespace qvsky::service {
namespace {

using namespace std::chrono_literals;

// Publishes one address with country SE and one name with country de to the test cloud, runs one
// sync cycle so the driver host holds both, then resets the test cloud. A worker thread runs the
// poller's notification loop, whose callbacks read driver state and block notifications through
// the driver manager and hand enriched batches to a sink that appends them under a mutex and
// signals a condition variable. The test causes one block of each kind, waits until the sink holds
// each record, stops the worker, and checks the sink, the block history and the cloud's
// notification request count. StopWorker must run before the base fixture's teardown, because the
// worker uses the driver manager.
constexpr char kListedAddress[] = "203.0.113.77";
constexpr char kListedName[] = "blocked-events.example";
constexpr char kNotificationPath[] = "/v4/client/notification";

class BlockEventsEndToEndTest : public testing::DriverHostFixture {
protected:
    void SetUp() override {
        DriverHostFixture::SetUp();
        // Returns early when the base fixture skipped or failed, so no cloud command or sync runs
        // without a driver host.
        if (IsSkipped() || HasFatalFailure()) return;

        ASSERT_TRUE(
            testing::TestCloudCommand("publish", std::string(kListedAddress) + " SE\n" + kListedName + " de\n"));
        ASSERT_EQ(Sync(), WorkLoopIterationOutcome::Continue);
        ASSERT_TRUE(testing::TestCloudReset());
        // Made after the reset, so it points at the test cloud host the fixture has just reset.
        notifications =
            std::make_unique<NotificationApiClient>(LogCallback{}, VerboseLogCallback{}, *testing::TestCloudHost());
    }

    void TearDown() override {
        StopWorker();
        DriverHostFixture::TearDown();
    }

    void StartWorker() {
        worker = std::thread([this] {
            poller.RunNotificationLoop(
                1024, {.state =
                           [this] {
                               // The loop's runtime state is enabled, connected, and whether the
                               // numeric connection state equals Connected.
                               const DriverConnectionStatus status = driverManager->GetStatus();
                               return NotificationRuntimeState{
                                   status.enabled, status.connected,
                                   status.state == static_cast<uint32_t>(DriverConnectionState::Connected)};
                           },
                       .read =
                           [this](std::vector<_BLOCK_NOTIFICATION>& buffer) {
                               const auto client = driverManager->GetInterface();
                               // Throws when the manager has no interface instead of returning a
                               // read result.
                               if (!client) throw std::runtime_error("Driver interface unavailable");
                               return BlockNotificationRead{client->ReadBlockNotifications(buffer), false};
                           },
                       .credential = [] { return std::string("test-credential"); },
                       .identity = [] { return std::string("identity"); },
                       .sink =
                           [this](const std::vector<EnrichedNotificationRecord>& batch) {
                               // Appends under sinkMutex and notifies, so WaitForRecords rechecks
                               // its count after every batch.
                               const std::lock_guard lock(sinkMutex);
                               sunk.insert(sunk.end(), batch.begin(), batch.end());
                               sinkChanged.notify_all();
                           },
                       .keepRunning = [this] { return running.load(); },
                       .sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); },
                       .finished = [this] { ++finished; }});
        });
    }

    void StopWorker() {
        // Does nothing when no worker runs, so TearDown can call it after a test has already
        // stopped the worker.
        if (!worker.joinable()) return;
        // Cleared before the read is ended, so keepRunning returns false when the loop wakes and
        // the loop finishes instead of reading again.
        running = false;
        driverManager->Stop();  // ends the pending read
        worker.join();
    }

    bool WaitForRecords(size_t count) {
        std::unique_lock lock(sinkMutex);
        // Waits at most 10 s and returns false on timeout, which fails the test's ASSERT.
        return sinkChanged.wait_for(lock, 10s, [&] { return sunk.size() >= count; });
    }

    std::unique_ptr<NotificationApiClient> notifications;
    // The history writes into the fixture's own folder, so each test starts with an empty history.
    BlockHistory history{folder_.Utf8(), {}};
    std::unique_ptr<BlockNotificationProcessor> processor;
    // Starts with a null processor; the test assigns a poller with the real processor before
    // StartWorker, because the processor needs the notification client made in SetUp.
    BlockNotificationPoller poller{nullptr, {}};
    std::thread worker;
    std::atomic<bool> running{true};
    std::atomic<int> finished{0};
    std::mutex sinkMutex;
    std::condition_variable sinkChanged;
    std::vector<EnrichedNotificationRecord> sunk;
};

TEST_F(BlockEventsEndToEndTest, ABlockedNameAndAddressBecomeHistoryAndSinkRecords) {
    processor = std::make_unique<BlockNotificationProcessor>(notifications.get(), &history, LogCallback{},
                                                             VerboseLogCallback{});
    poller = BlockNotificationPoller(processor.get(), {});
    StartWorker();

    EXPECT_FALSE(NamePermitted(kListedName));
    ASSERT_TRUE(WaitForRecords(1));
    std::this_thread::sleep_for(150ms);  // the driver lets one event through per 100 ms
    EXPECT_FALSE(Permitted(kListedAddress));
    ASSERT_TRUE(WaitForRecords(2));
    StopWorker();
    // The finished callback counts loop exits, so exactly one means the loop ended once, after
    // StopWorker.
    EXPECT_EQ(finished.load(), 1);

    {
        const std::lock_guard lock(sinkMutex);
        ASSERT_EQ(sunk.size(), 2u);
        // The sink receives records in block order: the name blocked first at index 0, the address
        // at index 1.
        EXPECT_TRUE(sunk[0].enriched);
        EXPECT_TRUE(sunk[0].isDomain);
        EXPECT_EQ(sunk[0].hostname, kListedName);
        EXPECT_EQ(sunk[0].countryCode, "DE");
        EXPECT_EQ(sunk[0].direction, "outbound");
        EXPECT_TRUE(sunk[1].enriched);
        EXPECT_FALSE(sunk[1].isDomain);
        EXPECT_EQ(sunk[1].address, kListedAddress);
        EXPECT_EQ(sunk[1].countryCode, "SE");
    }
    // The history lists the newest first, so the address record, blocked second, is at index 0.
    const auto records = history.GetRecentRecords(10);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].blockType, "IP");
    EXPECT_EQ(records[0].address, kListedAddress);
    EXPECT_EQ(records[0].countryCode, "SE");
    EXPECT_EQ(records[0].direction, agent_contract::BlockDirection::Outbound);
    EXPECT_EQ(records[1].blockType, "Domain");
    EXPECT_EQ(records[1].hostname, kListedName);
    EXPECT_EQ(records[1].countryCode, "DE");
    // One enrichment request per block: two blocks, two requests.
    EXPECT_EQ(testing::TestCloudRequestCount(kNotificationPath), 2);

    // The same pair again within 300 s comes from the client's cache: no further request.
    const _HASH_ENTRY pair = *testing::HashOfAddress(kListedAddress);
    const auto again = processor->EnrichNotifications(
        "test-credential", "identity",
        {DriverBlockEvent{pair.h1, pair.h2, true, false, static_cast<int64_t>(std::time(nullptr))}});
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(again[0].enriched);
    EXPECT_EQ(testing::TestCloudRequestCount(kNotificationPath), 2);
    // The cached enrichment still adds a history record, taking the count from 2 to 3.
    EXPECT_EQ(history.GetRecentRecords(10).size(), 3u);
}

}  // namespace
}  // namespace qvsky::service
