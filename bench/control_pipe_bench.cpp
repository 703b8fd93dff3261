// The control pipe under load: the status and the 1,000 most recent blocks asked by eight clients at
// once, beside one client alone, and beside a ping. The service program runs under a stand-in service
// manager beside the driver host, with its real control pipe server and dispatcher over the Linux
// pipes; the eight clients are of one user, as the desktop programs of one user are, and so stay
// under the per-user connection cap. Each answer's time is the client's: connect, request, whole
// answer. The median, 99th percentile and worst answer times are the counters (milliseconds).
// QVSKY_BENCH_TINY=1 sends a handful of requests only.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "bench/service_under_manager.h"
#include "contract/list_decoders.h"
#include "contract/pipe_names.h"
#include "contract/record_decoders.h"
#include "contract/request_encoders.h"
#include "platform/file/file.h"
#include "service/common/module_paths.h"
#include "service/core/pipes/testing/control_exchange.h"
#include "service/enforcement/block_history.h"
#include "service/enforcement/driver_service.h"

namespace {

using namespace qvsky::service;
namespace ac = qvsky::agent_contract;
namespace ipc = ac::windows_ipc;
namespace p = qvsky::platform;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint32_t kListedRecords = 1'000;

bool Tiny() { return std::getenv("QVSKY_BENCH_TINY") != nullptr; }

// The blocks are of addresses without a name, so that a thousand of them fit in one answer's payload.
bool WriteHistory(const std::string& module) {
    std::string text;
    for (int64_t i = 0; i < kListedRecords + 200; ++i) {
        text +=
            std::to_string(1'765'000'000 + i) + "|203.0.113." + std::to_string(i % 250) + "||cloud|outbound|SE|ip\r\n";
    }
    return p::AppendToFile(JoinPath(module, std::string(kBlockHistoryFileName)), text);
}

// The service started, with a history of more blocks than a list request asks for, and its first
// pass under way (the driver service runs).
class RunningService {
public:
    RunningService() : service_(WriteHistory) {
        running_ = service_.Ready() && service_.Start() && service_.AwaitState("QVSkyAPI", p::kServiceRunning) &&
                   service_.AwaitState(kDriverServiceName, p::kServiceRunning);
    }
    ~RunningService() {
        if (running_) service_.Stop();
    }

    bool Running() const { return running_; }
    std::string PipeName() const { return std::string(ac::kControlPipeName); }

private:
    qvsky::bench::ServiceUnderManager service_;
    bool running_ = false;
};

struct Request {
    ipc::FrameHeader header;
    ac::PayloadBytes payload;
};

Request StatusRequest() { return {test::RequestHeader(ipc::AgentMessageType::GetAgentStatus, 0), {}}; }

Request RecentBlocksRequest() {
    ac::PayloadBytes payload = ac::EncodeMaxCountPayload(kListedRecords);
    return {test::RequestHeader(ipc::AgentMessageType::GetRecentBlockedConnections, payload.size()),
            std::move(payload)};
}

bool Answered(const std::optional<test::ControlReply>& reply) {
    return reply && reply->header.kind == ipc::FrameKind::Response && reply->header.status == ipc::FrameStatus::Ok;
}

// `clients` threads released at once, each sending `each` requests one after another; the answer
// times in milliseconds, and false when any request went unanswered.
bool RunClients(const std::string& pipeName, const Request& request, int clients, int each,
                std::vector<double>& times) {
    std::vector<std::vector<double>> perClient(clients);
    std::vector<char> failed(clients, 0);
    std::latch start(clients);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            start.arrive_and_wait();
            for (int i = 0; i < each; ++i) {
                const auto sent = Clock::now();
                const auto reply = test::ExchangeControlRequest(pipeName, request.header, request.payload);
                perClient[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
                if (!Answered(reply)) failed[c] = 1;
            }
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& own : perClient) times.insert(times.end(), own.begin(), own.end());
    return std::none_of(failed.begin(), failed.end(), [](char f) { return f != 0; });
}

double Percentile(std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    const size_t index =
        std::min(sorted.size() - 1, static_cast<size_t>(fraction * static_cast<double>(sorted.size())));
    return sorted[index];
}

// One round of requests per iteration on a service that has made its first pass (the driver service
// runs); `holds` checks one answer before anything is timed.
void Measure(benchmark::State& state, const Request& request,
             const std::function<bool(const test::ControlReply&)>& holds) {
    // One service for every benchmark of the program: it starts and stops only once.
    static RunningService service;
    if (!service.Running()) {
        state.SkipWithError("the service did not report RUNNING and connect the driver");
        return;
    }
    const auto first = test::ExchangeControlRequest(service.PipeName(), request.header, request.payload);
    if (!Answered(first) || !holds(*first)) {
        state.SkipWithError("the answer does not hold what was asked for");
        return;
    }
    const int clients = static_cast<int>(state.range(0));
    const int each = Tiny() ? 3 : 250;
    std::vector<double> times;
    for (auto _ : state) {
        const auto round = Clock::now();
        if (!RunClients(service.PipeName(), request, clients, each, times)) {
            state.SkipWithError("a request went unanswered");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - round).count());
    }
    std::sort(times.begin(), times.end());
    state.counters["p50_ms"] = Percentile(times, 0.50);
    state.counters["p99_ms"] = Percentile(times, 0.99);
    state.counters["max_ms"] = times.empty() ? 0 : times.back();
    state.counters["answers"] = static_cast<double>(times.size());
}

// The pipe alone: an answer without work, the floor under the two below on this computer at this time.
void BM_Ping(benchmark::State& state) {
    Measure(state, {test::RequestHeader(ipc::AgentMessageType::Ping, 0), {}},
            [](const test::ControlReply&) { return true; });
}
BENCHMARK(BM_Ping)->ArgName("clients")->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_GetAgentStatus(benchmark::State& state) {
    Measure(state, StatusRequest(), [](const test::ControlReply& reply) {
        ac::AgentStatus status;
        return ac::DecodeAgentStatus(reply.payload, status) && status.agentRunning;
    });
}
BENCHMARK(BM_GetAgentStatus)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4);

void BM_GetRecentBlocks(benchmark::State& state) {
    Measure(state, RecentBlocksRequest(), [](const test::ControlReply& reply) {
        std::vector<ac::BlockedConnectionRecord> records;
        return ac::DecodeBlockedConnectionList(reply.payload, records) && records.size() == kListedRecords;
    });
}
BENCHMARK(BM_GetRecentBlocks)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4);

}  // namespace
