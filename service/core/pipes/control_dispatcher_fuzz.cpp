// Arbitrary request frames into the dispatcher: the first 24 bytes are the header, the rest the
// payload. Every answer must be a well-formed response to that request, whatever came in.
#include <cstdlib>
#include <span>

#include "contract/payload_limits.h"
#include "service/core/pipes/control_dispatcher.h"

namespace {

using namespace qvsky;
using namespace qvsky::agent_contract;

const service::ControlRequestHandlers& Handlers() {
    static const service::ControlRequestHandlers handlers = [] {
        service::ControlRequestHandlers h = service::WithMissingComponentDefaults({});
        h.getServiceAutostart = [](bool& automatic) {
            automatic = true;
            return true;
        };
        h.getSupportDiagnostics = [] { return std::string("report"); };
        h.getRecentBlockedConnections = [](uint32_t maximum) {
            return std::vector<BlockedConnectionRecord>(maximum, BlockedConnectionRecord{.address = "192.0.2.1"});
        };
        h.getLogEntries = [](uint32_t maximum) {
            return std::vector<LogEntry>(maximum, LogEntry{.category = "Debug", .message = "line"});
        };
        h.setAgentConfiguration = [](const AgentConfiguration&) { return true; };
        h.setProtectionPause = [](int64_t deadline) {
            if (deadline < -1) std::abort();
            return true;
        };
        return h;
    }();
    return handlers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace ipc = windows_ipc;
    const std::span<const uint8_t> input(data, size);
    if (input.size() < ipc::kFrameHeaderSize) return 0;
    ipc::FrameHeader header;
    ipc::DecodeFrameHeader(input.first(ipc::kFrameHeaderSize), header);
    const auto payload = input.subspan(ipc::kFrameHeaderSize);
    // Most inputs would fail the length check alone; let half of them agree with their payload.
    if ((header.reserved2 & 1) != 0) header.payloadLength = static_cast<uint32_t>(payload.size());
    const ipc::ControlResponse response = service::DispatchControlRequest(Handlers(), header, payload);
    const bool consistent =
        response.header.kind == ipc::FrameKind::Response && response.header.messageType == header.messageType &&
        response.header.requestId == header.requestId && response.header.payloadLength == response.payload.size() &&
        response.header.status == response.status && response.payload.size() <= kMaxPayloadSize &&
        (response.status == ipc::FrameStatus::Ok || response.payload.empty());
    if (!consistent) std::abort();
    return 0;
}
