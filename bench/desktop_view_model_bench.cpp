// The desktop's two hot paths on the UI thread: building the presentation at every state change
// (1000 history rows, 50 recent blocks) and a status poll through a full notification queue that
// remembers 1024 seen blocks, once with blocks it has seen and once with 50 new ones.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/shell/notification_queue.h"
#include "desktop/shell/view_model.h"

namespace {

using qvsky::agent_contract::BlockDirection;
using qvsky::agent_contract::BlockedConnectionRecord;
using qvsky::desktop::DesktopShellStatus;
using qvsky::desktop::NotificationQueue;

constexpr uint32_t kQueueLimit = 50;

bool Tiny() { return std::getenv("QVSKY_BENCH_TINY") != nullptr; }

BlockedConnectionRecord Block(int64_t time, int index) {
    return {.unixTimestamp = time,
            .direction = index % 2 ? BlockDirection::Outbound : BlockDirection::Inbound,
            .address = " 198.51." + std::to_string(index / 256 % 256) + "." + std::to_string(index % 256) + " ",
            .hostname = index % 3 ? "host" + std::to_string(index) + ".example" : "Unknown",
            .reason = "Blocked",
            .countryCode = index % 5 ? "SE" : "",
            .countryName = "",
            .blockType = index % 2 ? "domain" : "ip",
            .count = 1};
}

// Newest first, as the agent sends its lists.
std::vector<BlockedConnectionRecord> Blocks(int count, int64_t newest, int firstIndex) {
    std::vector<BlockedConnectionRecord> list;
    for (int i = 0; i < count; ++i) list.push_back(Block(newest - i, firstIndex + i));
    return list;
}

void BM_BuildPresentation(benchmark::State& state) {
    DesktopShellStatus status;
    status.status.deviceIdentity = std::string(64, 'a');
    status.status.agentVersion = "4.0.6.0";
    status.statistics = {.knownThreatCount = 1234567, .fetchedAtUnixSeconds = 1'700'000'000};
    status.recentBlocks = Blocks(Tiny() ? 5 : 50, 1'700'000'000, 0);
    status.blockHistory = Blocks(Tiny() ? 10 : 1000, 1'700'000'000, 0);
    for (auto _ : state) benchmark::DoNotOptimize(qvsky::desktop::BuildPresentation(status));
}
BENCHMARK(BM_BuildPresentation)->Unit(benchmark::kMicrosecond);

// A queue at its limit whose seen keys are full: 1024 distinct blocks arrived as events.
NotificationQueue FullQueue(int64_t& newest) {
    NotificationQueue queue;
    const int seen = Tiny() ? 60 : static_cast<int>(NotificationQueue::kSeenKeyLimit);
    for (int i = 0; i < seen; ++i) {
        queue.OnAgentEvent({.kind = qvsky::agent_contract::AgentEventKind::ConnectionBlocked,
                            .blockNotice = Block(1'700'000'000 + i, i)},
                           kQueueLimit);
    }
    newest = 1'700'000'000 + seen - 1;
    return queue;
}

void BM_OnStatusPollSeenBlocks(benchmark::State& state) {
    int64_t newest = 0;
    NotificationQueue queue = FullQueue(newest);
    DesktopShellStatus status;
    const int seen = Tiny() ? 60 : static_cast<int>(NotificationQueue::kSeenKeyLimit);
    // The 50 newest of the blocks the events brought, newest first.
    for (int i = 0; i < 50; ++i) status.recentBlocks.push_back(Block(newest - i, seen - 1 - i));
    queue.OnStatusPoll(status, kQueueLimit, false);
    for (auto _ : state) benchmark::DoNotOptimize(queue.OnStatusPoll(status, kQueueLimit, false));
}
BENCHMARK(BM_OnStatusPollSeenBlocks)->Unit(benchmark::kMicrosecond);

void BM_OnStatusPollNewBlocks(benchmark::State& state) {
    int64_t newest = 0;
    NotificationQueue queue = FullQueue(newest);
    queue.OnStatusPoll(DesktopShellStatus{}, kQueueLimit, false);
    DesktopShellStatus status;
    int nextIndex = 100000;
    for (auto _ : state) {
        state.PauseTiming();
        newest += 50;
        status.recentBlocks = Blocks(50, newest, nextIndex);
        nextIndex += 50;
        state.ResumeTiming();
        benchmark::DoNotOptimize(queue.OnStatusPoll(status, kQueueLimit, false));
    }
}
BENCHMARK(BM_OnStatusPollNewBlocks)->Unit(benchmark::kMicrosecond);

}  // namespace
