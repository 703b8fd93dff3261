// The process calls that both backends share.
#include "platform/process/process.h"

namespace qvsky::platform {

std::optional<uint32_t> ProcessSessionId(uint32_t processId) {
    uint32_t sessionId = 0;
    if (ProcessSessionId(processId, sessionId) != 0) return std::nullopt;
    return sessionId;
}

}  // namespace qvsky::platform
