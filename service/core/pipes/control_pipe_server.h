// The control pipe's server: eight workers, each with its own pipe instance for the whole run, serve
// one request and one answer per connection. A request must arrive within its time-out and its answer
// be written within another, so a stalled client never holds a worker or Stop for long.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "contract/pipe_names.h"
#include "platform/pipe/pipe.h"
#include "service/core/pipes/control_dispatcher.h"
#include "service/common/service_log.h"

namespace qvsky::service {

struct ControlPipeSettings {
    std::string pipeName = agent_contract::kControlPipeName;
    uint32_t requestTimeoutMs = 5000;  // from the connection to the last request byte
    uint32_t answerTimeoutMs = 5000;   // for the whole answer, and the client's close after it
};

class AgentControlPipeServer {
public:
    static constexpr size_t kWorkerCount = 8;

    AgentControlPipeServer(ControlRequestHandler handler, LogCallback log, ControlPipeSettings settings = {},
                           platform::IPipePeerIdentity& identity = platform::SystemPipePeerIdentity());
    ~AgentControlPipeServer();
    AgentControlPipeServer(const AgentControlPipeServer&) = delete;
    AgentControlPipeServer& operator=(const AgentControlPipeServer&) = delete;

    // False when the pipe's first instance cannot be created (its name is taken). A failure to start
    // a thread throws; Stop then ends the workers already started.
    bool Start();
    // Safe when not running and more than once; not from a worker.
    void Stop();

private:
    void ServeConnections(std::unique_ptr<platform::PipeServerInstance> instance);
    void ServeConnection(platform::PipeServerInstance& pipe);
    ipc::ControlResponse Answer(platform::PipeServerInstance& pipe, const ipc::FrameHeader& header,
                                std::span<const uint8_t> payload);

    const ControlRequestHandler handler_;
    const LogCallback log_;
    const ControlPipeSettings settings_;
    platform::IPipePeerIdentity& identity_;
    platform::PipeStopSignal stop_;
    std::mutex mutex_;  // guards running_ and threads_
    bool running_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace qvsky::service
