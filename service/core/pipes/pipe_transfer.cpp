/*
 * Reads or writes an exact byte count through repeated pipe calls, each given only the time left
 * before one shared deadline, so a transfer split into many messages still ends by that deadline.
 */
#include "service/core/pipes/pipe_transfer.h"

#include <algorithm>

namespace qvsky::service {

uint32_t MillisecondsUntil(PipeDeadline deadline) {
    // Rounding up keeps a nearly spent deadline from reading as 0: 0.3 ms left gives 1 ms; a past
    // deadline clamps to 0, and the cap keeps the value within a signed 32-bit range.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<uint32_t>(std::clamp<int64_t>(left.count(), 0, 0x7FFFFFFF));
}

bool ReadPipeBytes(platform::PipeConnection& pipe, std::span<uint8_t> buffer, PipeDeadline deadline,
                   const platform::PipeStopSignal* stop) {
    while (!buffer.empty()) {
        const platform::PipeIoResult result = pipe.Read(buffer, MillisecondsUntil(deadline), stop);
        // A call that moves zero bytes counts as failure, so the loop cannot spin without
        // progress.
        if (!result.Ok() || result.bytes == 0) return false;
        buffer = buffer.subspan(result.bytes);
    }
    return true;
}

bool WritePipeBytes(platform::PipeConnection& pipe, std::span<const uint8_t> bytes, PipeDeadline deadline,
                    const platform::PipeStopSignal* stop) {
    while (!bytes.empty()) {
        const platform::PipeIoResult result = pipe.Write(bytes, MillisecondsUntil(deadline), stop);
        if (!result.Ok() || result.bytes == 0) return false;
        bytes = bytes.subspan(result.bytes);
    }
    return true;
}

}  // namespace qvsky::service
