// The control pipe under load: the status and the 1,000 most recent blocks asked by eight clients at
// once, beside one client alone. A whole service is running on fakes (driver, service manager,
// sessions) with its real control pipe server and dispatcher over the Linux pipes; the eight clients
// share one user session, as the desktop programs of one user do, and so stay under the per-session
// connection cap. Each answer's time is the client's: connect, request, whole answer. The median,
// 99th percentile and worst answer times are the counters (milliseconds).
// QVSKY_BENCH_TINY=1 sends a handful of requests only.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "contract/list_decoders.h"
#include "contract/request_encoders.h"
#include "platform/file/file.h"
#include "service/core/pipes/testing/control_exchange.h"
#include "service/core/testing/agent_service_rig.h"
#include "service/enforcement/block_history.h"

namespace {

using namespace qvsky::service;
namespace ac = qvsky::agent_contract;
namespace ipc = ac::windows_ipc;
namespace p = qvsky::platform;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint32_t kListedRecords = 1'000;

bool Tiny() { return std::getenv("QVSKY_BENCH_TINY") != nullptr; }

// A service on the rig's fakes, run by its in-process service manager on a thread of its own, with a
// history of more blocks than a list request asks for. The blocks are of addresses without a name,
// so that a thousand of them fit in one answer's payload.
class RunningService {
public:
    RunningService() {
        rig_.peers.sameSession = true;
        std::string text;
        for (int64_t i = 0; i < kListedRecords + 200; ++i) {
            text += std::to_string(1'765'000'000 - 2'000 + i) + "|203.0.113." + std::to_string(i % 250) +
                    "||cloud|outbound|SE|ip\r\n";
        }
        p::AppendToFile(rig_.folder.Utf8(std::string(kBlockHistoryFileName)), text);
        service_ = rig_.MakeService();
        runner_ = std::thread([this] {
            service_->RunService([this](const p::ServiceControlEvent& event) {
                return service_->HandleServiceControl(event.control, 10000);
            });
        });
        const auto deadline = Clock::now() + 20s;
        while (!running_ && Clock::now() < deadline) {
            for (const p::ServiceStatus& s : rig_.host.Statuses()) running_ = running_ || s.currentState == p::kServiceRunning;
            std::this_thread::sleep_for(1ms);
        }
    }

    ~RunningService() {
        rig_.host.SendControl({p::kServiceControlStop, 0, 0});
        runner_.join();
    }

    bool Running() const { return running_; }
    const std::string& PipeName() const { return rig_.controlPipeName; }

private:
    testing::AgentServiceRig rig_;
    std::unique_ptr<AgentService> service_;
    std::thread runner_;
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
    const size_t index = std::min(sorted.size() - 1, static_cast<size_t>(fraction * static_cast<double>(sorted.size())));
    return sorted[index];
}

void Measure(benchmark::State& state, const Request& request) {
    RunningService service;
    if (!service.Running()) {
        state.SkipWithError("the service did not report RUNNING");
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

void BM_GetAgentStatus(benchmark::State& state) { Measure(state, StatusRequest()); }
BENCHMARK(BM_GetAgentStatus)->ArgName("clients")->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

// The list is checked once to hold the records asked for, so the times are those of a full list.
void BM_GetRecentBlocks(benchmark::State& state) {
    const Request request = RecentBlocksRequest();
    {
        RunningService service;
        const auto reply = test::ExchangeControlRequest(service.PipeName(), request.header, request.payload);
        std::vector<ac::BlockedConnectionRecord> records;
        if (!service.Running() || !Answered(reply) || !ac::DecodeBlockedConnectionList(reply->payload, records) ||
            records.size() != kListedRecords) {
            state.SkipWithError(("the list holds " + std::to_string(records.size()) + " records").c_str());
            return;
        }
    }
    Measure(state, request);
}
BENCHMARK(BM_GetRecentBlocks)->ArgName("clients")->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace
