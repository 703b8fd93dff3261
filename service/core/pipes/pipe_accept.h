// Waiting for the next client of a pipe server instance: how the event pipe's accept thread takes subscribers.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/pipe/pipe.h"

namespace qvsky::service {

// How long a listening thread pauses after a failure before it tries again, so that a lasting
// failure does not spin.
struct PipeAcceptRetry {
    uint32_t afterCreateFailureMs = 0;
    uint32_t afterConnectFailureMs = 0;
};

// True once a client is connected to `instance`; false when `stop` is set first. A missing instance
// is created from `settings`; an instance whose wait failed is disconnected and kept, so the pipe
// name never lapses while the server runs.
bool WaitForPipeClient(std::unique_ptr<platform::PipeServerInstance>& instance,
                       const platform::PipeServerSettings& settings, const PipeAcceptRetry& retry,
                       const platform::PipeStopSignal& stop);

}  // namespace qvsky::service
