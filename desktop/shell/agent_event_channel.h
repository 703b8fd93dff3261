// The reader of the service's event pipe: one thread that connects (retrying without limit while it
// runs), reads event frames, decodes each and hands it to one callback, then reconnects when the
// connection ends. It never writes to the pipe.
//
// Only the reader closes its connection: Stop sets the reader's stop signal, which ends a blocked
// read at once, and joins the reader (or detaches it when Stop runs on the reader itself). Every
// run has a state of its own, so a detached reader never touches the channel after Stop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "contract/payload_reader.h"
#include "contract/records.h"
#include "platform/pipe/pipe.h"

namespace qvsky::agent_contract {

using AgentPipeConnector = std::function<std::unique_ptr<platform::PipeConnection>(
    std::string_view name, platform::PipeDirection serverDirection, uint32_t waitMs, uint32_t& error)>;

// The pauses of the connect loop.
struct EventChannelTimings {
    uint32_t absentRetryMs = 500;     // the pipe does not exist (the service is not listening)
    uint32_t busyWaitMs = 2000;       // every instance busy: wait this long for one, then retry at once
    uint32_t otherRetryMs = 1000;     // any other failure, a server that is not the service's included
    uint32_t reconnectPauseMs = 200;  // after a connection ended
};

// The event as the desktop takes it: the contract's decoding, a kind the desktop does not know
// (the reserved 2 included) read as StatusUpdated, then every section normalised.
bool DecodeReceivedAgentEvent(PayloadView payload, AgentEvent& out);

class AgentEventChannel {
public:
    AgentEventChannel(std::string pipeName, AgentPipeConnector connector, EventChannelTimings timings = {});
    ~AgentEventChannel();
    AgentEventChannel(const AgentEventChannel&) = delete;
    AgentEventChannel& operator=(const AgentEventChannel&) = delete;

    // Starts the reader with this callback; while one runs, does nothing (the callback is dropped).
    void Start(std::function<void(const AgentEvent&)> callback);
    // Safe when stopped, from any thread, also from inside the callback.
    void Stop();
    // Running and holding a connection.
    bool IsConnected();

private:
    struct Run;
    static void ReadEvents(std::shared_ptr<Run> run);
    static void ServeConnection(Run& run, platform::PipeConnection& connection);

    const std::string pipeName_;
    const AgentPipeConnector connector_;
    const EventChannelTimings timings_;
    std::mutex lifecycleMutex_;  // serialises Start and Stop, but not Stop's wait for the reader
    std::mutex stateMutex_;      // guards run_, held only briefly (IsConnected may run in a callback)
    std::shared_ptr<Run> run_;   // the current reader's state; null while stopped
    std::thread thread_;
};

}  // namespace qvsky::agent_contract
