// The agent runtime on Linux, end to end: the driver host behind the driver manager (started by the
// stand-in service manager), the Remote Desktop monitor, the work loop against the test cloud and a
// desktop subscribed to the event pipe. The work loop takes the blocklist into the driver; an
// injected DNS query for a listed name is refused, the block-notification worker reads the block,
// the test cloud names its country, and the desktop receives it as a ConnectionBlocked event. The
// stop control ends the work loop's wait; the shutdown ends the worker's pending read, joins it
// within the bound and stops the driver service.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "contract/frame.h"
#include "contract/record_decoders.h"
#include "platform/event_log/event_log_fake.h"
#include "platform/pipe/pipe_fake.h"
#include "service/cloud/notification_api_client.h"
#include "service/cloud/testing/work_loop_pass_rig.h"
#include "service/core/agent_runtime.h"
#include "tests/end_to_end/testing/driver_host_fixture.h"

namespace qvsky::service {
namespace {

using namespace std::chrono_literals;
namespace ac = agent_contract;
namespace ipc = ac::windows_ipc;
using Clock = std::chrono::steady_clock;

// SetUp publishes this name to the test cloud with country "de". The test expects it to be denied
// and reported with country "DE".
constexpr char kListedName[] = "blocked-runtime.example";
// One bound serves both for each pipe read and for the whole event search.
constexpr uint32_t kPatienceMs = 20'000;

// The next ConnectionBlocked event on the desktop's pipe; log lines and other events are passed over.
std::optional<ac::AgentEvent> ReadBlockEvent(platform::PipeConnection& pipe) {
    // Each read may itself wait up to kPatienceMs, so the search can run past this deadline by up
    // to one read.
    const auto until = Clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (Clock::now() < until) {
        std::array<uint8_t, ipc::kFrameHeaderSize> headerBytes{};
        ipc::FrameHeader header;
        const platform::PipeIoResult got = pipe.Read(headerBytes, kPatienceMs, nullptr);
        // A failed read, a short header or a header that does not decode ends the search, because
        // the frame boundaries can no longer be trusted.
        if (!got.Ok() || got.bytes != headerBytes.size() || !ipc::DecodeFrameHeader(headerBytes, header)) {
            return std::nullopt;
        }
        std::vector<uint8_t> payload(header.payloadLength);
        // The payload is read only when the header announces one.
        if (!payload.empty() && !pipe.Read(payload, kPatienceMs, nullptr).Ok()) return std::nullopt;
        ac::AgentEvent event;
        // Payloads that do not decode and events of other kinds are skipped, and the loop reads
        // the next frame.
        if (ac::DecodeAgentEvent(payload, event) && event.kind == ac::AgentEventKind::ConnectionBlocked) return event;
    }
    return std::nullopt;
}

class AgentRuntimeEndToEndTest : public testing::DriverHostFixture {
protected:
    void SetUp() override {
        DriverHostFixture::SetUp();
        // When the base fixture skips or fails, setup stops before touching the test cloud.
        if (IsSkipped() || HasFatalFailure()) return;
        // The blocklist entry must exist before the rig is built and the work loop first syncs.
        ASSERT_TRUE(testing::TestCloudCommand("publish", std::string(kListedName) + " de\n"));
        rig.emplace(folder_.Utf8("loop"), *testing::TestCloudHost());
        rig->Wire();

        EventPipeSettings settings;
        settings.pipeName = pipeName;
        eventPipe = std::make_unique<AgentEventPipeServer>(nullptr, settings, peers);
        ASSERT_TRUE(eventPipe->Start());
        notifications =
            std::make_unique<NotificationApiClient>(LogCallback{}, VerboseLogCallback{}, *testing::TestCloudHost());
        processor = std::make_unique<BlockNotificationProcessor>(notifications.get(), nullptr, LogCallback{},
                                                                 VerboseLogCallback{});
        poller = std::make_unique<BlockNotificationPoller>(processor.get(), LogCallback{});
        RdpLogonMonitorEnvironment monitorEnvironment;
        monitorEnvironment.eventLog = &eventLog;
        monitor = std::make_unique<RdpLogonMonitor>(driverManager.get(), LogCallback{}, std::move(monitorEnvironment));
        AgentRuntimeEnvironment environment;
        environment.identity = [] { return std::string(testing::kTestIdentity); };
        environment.moduleDirectory = folder_.Utf8("loop");
        // The runtime is given raw pointers to the driver manager, the rig's config, the monitor
        // and the event pipe, plus the shared run state.
        runtime = std::make_unique<AgentRuntime>(driverManager.get(), &rig->config, monitor.get(), eventPipe.get(),
                                                 state, std::move(environment));
        lifecycle = std::make_unique<RuntimeLifecycle>(rig->coordinator.get(), LogCallback{});
    }

    void TearDown() override {
        // If the test ended before joining the work loop, the loop is stopped and joined here so
        // the thread is not left running.
        if (loop.joinable()) {
            StopControl();
            loop.join();
        }
        // Shutdown runs here only when the test did not already shut down and join the worker.
        if (state.blockNotificationWorker.joinable()) runtime->Shutdown(*lifecycle, {});
        // The runtime holds pointers to the monitor and the pipe, so it is destroyed before them.
        runtime.reset();
        monitor.reset();
        if (eventPipe) eventPipe->Stop();
        DriverHostFixture::TearDown();
    }

    // What the service's stop control does.
    void StopControl() {
        // The flags change under wakeMutex, so a loop waiting on wakeCondition sees them when it
        // wakes.
        const std::lock_guard lock(state.wakeMutex);
        state.stopRequested = true;
        state.serviceRunning = false;
        state.workerRunning = false;
        state.wakeCondition.notify_all();
    }

    uint32_t DriverServiceState() {
        platform::ScopedServiceControlHandle service(control);
        platform::ServiceStatusProcess status;
        if (control.Open(manager.Get(), kDriverServiceName, platform::kServiceAllAccess, service.Out()) != 0 ||
            control.QueryStatus(service.Get(), status) != 0) {
            // 0 means the service could not be opened or queried.
            return 0;
        }
        return status.currentState;
    }

    // A unique name keeps concurrent runs from meeting on the same pipe.
    const std::string pipeName = platform::test::UniqueName("qvsky-runtime-events");
    platform::FakePipePeerIdentity peers;
    platform::FakeEventLog eventLog;
    std::optional<testing::WorkLoopPassRig> rig;
    std::unique_ptr<AgentEventPipeServer> eventPipe;
    std::unique_ptr<NotificationApiClient> notifications;
    std::unique_ptr<BlockNotificationProcessor> processor;
    std::unique_ptr<BlockNotificationPoller> poller;
    std::unique_ptr<RdpLogonMonitor> monitor;
    AgentRunState state{u"", "config.json"};
    std::unique_ptr<AgentRuntime> runtime;
    std::unique_ptr<RuntimeLifecycle> lifecycle;
    std::thread loop;
};

TEST_F(AgentRuntimeEndToEndTest, AnInjectedBlockReachesTheDesktopAndTheShutdownStopsEverythingInTime) {
    std::atomic<int> configurations{0};
    const RuntimeConfigStateListener listener = [&](const RuntimeConfigState&) { ++configurations; };
    // The worker body given to Start runs the notification loop over the poller.
    runtime->Start(*lifecycle, listener, [this] { runtime->RunNotificationLoop(*poller); });
    // By the time Start returns, the listener has seen at least one configuration state.
    EXPECT_GE(configurations.load(), 1);
    EXPECT_EQ(state.DeviceIdentity(), testing::kTestIdentity);

    uint32_t error = 0;
    const auto desktop = platform::ConnectToPipe(pipeName, platform::PipeDirection::Outbound, kPatienceMs, error);
    ASSERT_TRUE(desktop) << error;

    std::mutex syncMutex;
    std::condition_variable synced;
    std::vector<ac::SyncState> syncReports;
    // Each sync report is recorded under syncMutex and wakes the waiting test.
    const SyncStateObserver observer = [&](ac::SyncState syncState, const std::string&) {
        const std::lock_guard lock(syncMutex);
        syncReports.push_back(syncState);
        synced.notify_all();
    };
    WorkLoopRunner runner(
        [this](const std::string& identity, const std::string& version, const std::filesystem::path& installer,
               std::mutex& passMutex, const EnforcementConnector& connect, const EnforcementClientProvider& provide) {
            return CreateWorkLoopIteration(rig->services, identity, version, installer, passMutex, connect, provide);
        },
        LogCallback{});
    std::atomic<int> hooks{0};
    // hooks counts the calls of the per-pass hook, so the count can be compared after the stop
    // control.
    loop = std::thread([&] { runtime->RunWorkLoop(runner, listener, observer, [&] { ++hooks; }); });
    {
        std::unique_lock lock(syncMutex);
        // The wait is up to 60 s for a succeeded pass; on a time-out, the rig's log is printed.
        ASSERT_TRUE(synced.wait_for(lock, 60s, [&] {
            return std::find(syncReports.begin(), syncReports.end(), ac::SyncState::Succeeded) != syncReports.end();
        })) << ::testing::PrintToString(rig->log);
    }

    // After the synced pass, the driver must deny the listed name.
    EXPECT_FALSE(NamePermitted(kListedName));
    const std::optional<ac::AgentEvent> event = ReadBlockEvent(*desktop);
    ASSERT_TRUE(event.has_value());
    ASSERT_TRUE(event->blockNotice.has_value());
    EXPECT_EQ(event->blockNotice->hostname, kListedName);
    EXPECT_EQ(event->blockNotice->countryCode, "DE");
    EXPECT_EQ(event->blockNotice->blockType, "Domain");
    EXPECT_EQ(event->blockNotice->direction, ac::BlockDirection::Outbound);

    // The stop control ends the minute's wait at once, without the per-pass hook.
    const int hooksBefore = hooks.load();
    StopControl();
    // Joining on another thread lets a hung loop fail the test after 10 s instead of blocking it.
    auto loopEnd = std::async(std::launch::async, [this] { loop.join(); });
    ASSERT_EQ(loopEnd.wait_for(10s), std::future_status::ready);
    // An unchanged count shows that the stop control ended the wait without another pass.
    EXPECT_EQ(hooks.load(), hooksBefore);

    std::vector<uint32_t> stopReports;
    const auto start = Clock::now();
    runtime->Shutdown(*lifecycle,
                      [&](uint32_t serviceState, uint32_t, uint32_t) { stopReports.push_back(serviceState); });
    // The whole shutdown must finish within the worker's end-wait bound.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kWorkerEndWaitMs));
    EXPECT_TRUE(stopReports.empty()) << "the worker did not signal its end within the bound";
    EXPECT_FALSE(state.blockNotificationWorker.joinable());
    // Shutdown also stops the driver service.
    EXPECT_EQ(DriverServiceState(), platform::kServiceStopped);
}

}  // namespace
}  // namespace qvsky::service
