// The control pipe's server: one reception thread accepts every client and collects its request
// without tying up a thread per connection; eight workers answer complete requests only, one
// request and one answer per connection, and are free again once the answer is written: the
// connection goes back to the reception, which holds it until its client closes it. A request
// must arrive within its time-out and its answer be written within another, and one user session
// holds only so many connections at once, answered ones included until their clients close them
// (Windows: disconnected at the answer's time-out at the latest), so neither stalled clients nor a
// flood of them, nor clients that leave their answers unread, keep the pipe from answering the
// others or pin memory without bound.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "contract/pipe_names.h"
#include "platform/pipe/pipe.h"
#include "service/core/pipes/control_dispatcher.h"
#include "service/core/pipes/pipe_transfer.h"
#include "service/common/service_log.h"

namespace qvsky::service {

struct ControlPipeSettings {
    std::string pipeName = agent_contract::kControlPipeName;
    uint32_t requestTimeoutMs = 5000;   // from the connection to the last request byte
    uint32_t answerTimeoutMs = 5000;    // for the whole answer; after a refusal, for the client's close
    size_t connectionsPerSession = 16;  // open at once, from one user session (Linux: one user)
};

class AgentControlPipeServer {
public:
    static constexpr size_t kWorkerCount = 8;
    // Instances waiting for clients at all times (Windows; Linux listens on one socket).
    static constexpr size_t kListeningInstances = 4;

    AgentControlPipeServer(ControlRequestHandler handler, LogCallback log, ControlPipeSettings settings = {},
                           platform::IPipePeerIdentity& identity = platform::SystemPipePeerIdentity());
    ~AgentControlPipeServer();
    AgentControlPipeServer(const AgentControlPipeServer&) = delete;
    AgentControlPipeServer& operator=(const AgentControlPipeServer&) = delete;

    // False when the pipe's first instance cannot be created (its name is taken). A failure to start
    // a thread throws; Stop then ends the threads already started.
    bool Start();
    // Answers the requests already complete; safe when not running and more than once; not from a
    // worker.
    void Stop();

private:
    // A whole request, taken out of the reception for a worker to answer.
    struct Request {
        uint64_t connection = 0;
        std::unique_ptr<platform::PipeServerInstance> pipe;
        ipc::FrameHeader header;
        std::vector<uint8_t> payload;
        uint32_t session = 0;
    };
    // A connection whose answer is written, on its way back to the reception.
    struct Answered {
        uint64_t connection = 0;
        std::unique_ptr<platform::PipeServerInstance> pipe;
        uint32_t session = 0;
        PipeDeadline deadline;  // of the answer
    };

    void Receive(std::unique_ptr<platform::PipeReception> reception);
    void ServeRequests();
    void Serve(Request& request);
    void HandBack(Request& request, PipeDeadline deadline);
    ipc::ControlResponse Answer(platform::PipeServerInstance& pipe, const ipc::FrameHeader& header,
                                std::span<const uint8_t> payload);
    bool TakeSessionSlot(uint32_t session);
    void ReturnSessionSlot(uint32_t session);

    const ControlRequestHandler handler_;
    const LogCallback log_;
    const ControlPipeSettings settings_;
    platform::IPipePeerIdentity& identity_;
    platform::PipeStopSignal stop_;
    std::mutex mutex_;  // guards running_ and the threads
    bool running_ = false;
    std::thread receptionThread_;
    std::vector<std::thread> workers_;
    std::mutex queueMutex_;  // guards queue_, closing_, reception_ and answered_
    std::condition_variable queueChanged_;
    std::deque<Request> queue_;
    bool closing_ = false;  // the workers end once the queue is empty
    // While the reception takes answered connections back; a worker wakes it for each.
    platform::PipeReception* reception_ = nullptr;
    std::vector<Answered> answered_;
    std::mutex sessionMutex_;
    std::map<uint32_t, size_t> openBySession_;
};

}  // namespace qvsky::service
