// Moving an exact number of bytes over a pipe connection before a deadline, in as many messages
// as it takes: how both pipe servers read requests and write frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "platform/pipe/pipe.h"

namespace qvsky::service {

using PipeDeadline = std::chrono::steady_clock::time_point;

// False when a read fails (a message that would be cut, a peer gone), moves nothing, or the deadline
// passes or stop is set first.
bool ReadPipeBytes(platform::PipeConnection& pipe, std::span<uint8_t> buffer, PipeDeadline deadline,
                   const platform::PipeStopSignal* stop);
bool WritePipeBytes(platform::PipeConnection& pipe, std::span<const uint8_t> bytes, PipeDeadline deadline,
                    const platform::PipeStopSignal* stop);

// What is left of the deadline, in whole milliseconds (0 once it passed).
uint32_t MillisecondsUntil(PipeDeadline deadline);

}  // namespace qvsky::service
