// A control pipe server whose operations answer fixed values, for trying clients without the
// service:  fake_agent_server [--pipe NAME] [--requests N]
// Serves until N requests were answered (without --requests, until killed).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "contract/pipe_names.h"
#include "service/core/pipes/control_pipe_server.h"

int main(int argc, char** argv) {
    using namespace qvsky;
    std::string pipe = agent_contract::kControlPipeName;
    long requests = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--pipe") pipe = argv[i + 1];
        if (option == "--requests") requests = std::strtol(argv[i + 1], nullptr, 10);
    }

    service::ControlRequestHandlers handlers;
    handlers.getAgentStatus = [] {
        agent_contract::AgentStatus status;
        status.agentRunning = true;
        status.protectionState = agent_contract::ProtectionState::Protected;
        status.agentVersion = "0.0.0.0";
        status.statusText = "fake agent";
        return status;
    };
    handlers = service::WithMissingComponentDefaults(std::move(handlers));

    std::mutex mutex;
    std::condition_variable served;
    long answered = 0;
    service::AgentControlPipeServer server(
        [&](const service::ipc::FrameHeader& header, std::span<const uint8_t> payload) {
            auto response = service::DispatchControlRequest(handlers, header, payload);
            {
                const std::lock_guard lock(mutex);
                ++answered;
            }
            served.notify_all();
            return response;
        },
        [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }, {.pipeName = pipe});
    if (!server.Start()) {
        std::fprintf(stderr, "cannot create the pipe %s\n", pipe.c_str());
        return 1;
    }
    std::unique_lock lock(mutex);
    served.wait(lock, [&] { return requests >= 0 && answered >= requests; });
    lock.unlock();
    // Stop cuts short a client's wait after its answer: give the last one time to read it.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    server.Stop();
    return 0;
}
