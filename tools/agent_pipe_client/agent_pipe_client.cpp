// Sends one control request to the service (or a stand-in) and prints the answer:
//   agent_pipe_client [--pipe NAME] [--wait MS] ping|status
// Exits 0 when the answer's status is Ok, 1 when it is not, 2 when no answer came.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "contract/pipe_names.h"
#include "contract/record_decoders.h"
#include "service/core/pipes/testing/control_exchange.h"

namespace {

using namespace qvsky;
using namespace qvsky::agent_contract;
namespace ipc = windows_ipc;

const char* StatusName(ipc::FrameStatus status) {
    switch (status) {
        case ipc::FrameStatus::Ok: return "Ok";
        case ipc::FrameStatus::NotSupported: return "NotSupported";
        case ipc::FrameStatus::BadRequest: return "BadRequest";
        case ipc::FrameStatus::AccessDenied: return "AccessDenied";
        case ipc::FrameStatus::Failed: return "Failed";
    }
    return "Unknown";
}

void PrintStatus(const std::vector<uint8_t>& payload) {
    AgentStatus status;
    if (!DecodeAgentStatus(payload, status)) {
        std::printf("undecodable status (%zu bytes)\n", payload.size());
        return;
    }
    std::printf("agentRunning=%s\n", status.agentRunning ? "true" : "false");
    std::printf("protectionState=%u\n", static_cast<unsigned>(status.protectionState));
    std::printf("syncState=%u\n", static_cast<unsigned>(status.syncState));
    std::printf("agentVersion=%s\n", status.agentVersion.c_str());
    std::printf("statusText=%s\n", status.statusText.c_str());
}

int Usage() {
    std::fprintf(stderr, "usage: agent_pipe_client [--pipe NAME] [--wait MS] ping|status\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string pipe = kControlPipeName;
    uint32_t waitMs = 1500;
    std::string command;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--pipe" && i + 1 < argc) {
            pipe = argv[++i];
        } else if (argument == "--wait" && i + 1 < argc) {
            waitMs = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            command = argument;
        }
    }
    ipc::AgentMessageType type;
    if (command == "ping") {
        type = ipc::AgentMessageType::Ping;
    } else if (command == "status") {
        type = ipc::AgentMessageType::GetAgentStatus;
    } else {
        return Usage();
    }

    // A server that is still starting has no pipe yet: ask again until the wait is over.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    std::optional<service::test::ControlReply> reply;
    do {
        reply = service::test::ExchangeControlRequest(pipe, service::test::RequestHeader(type, 0), {}, false, waitMs);
        if (!reply) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (!reply && std::chrono::steady_clock::now() < until);
    if (!reply) {
        std::printf("%s: no answer\n", command.c_str());
        return 2;
    }
    std::printf("%s: %s\n", command.c_str(), StatusName(reply->header.status));
    if (type == ipc::AgentMessageType::GetAgentStatus && reply->header.status == ipc::FrameStatus::Ok) {
        PrintStatus(reply->payload);
    }
    std::fflush(stdout);
    return reply->header.status == ipc::FrameStatus::Ok ? 0 : 1;
}
