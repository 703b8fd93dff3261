// QVSkyFakeAgent: the agent's pipes without the service, for desktop tests and the demo.
//   QVSkyFakeAgent [--state FILE] [--script FILE] [--control-pipe NAME] [--event-pipe NAME] [--service NAME]
// Serves from the state file (defaults without one), runs the script's commands, then those of
// standard input (fake_agent_commands.h); at the end of both it serves on until `quit` or, as the
// service NAME under the service manager, until stopped. Prints one "journal" line per request.
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/service_host/service_host.h"
#include "platform/text/text.h"
#include "tools/fake_agent_service/fake_agent_commands.h"

namespace {

using namespace qvsky;
using namespace qvsky::tools;
using namespace qvsky::platform;

struct Options {
    std::string stateFile;
    std::string scriptFile;
    std::string serviceName;
    FakeAgentPipes pipes;
};

// Runs commands until quit, the end of the input or a stop.
class CommandRunner {
public:
    explicit CommandRunner(FakeAgentService& agent) : agent_(agent) {}

    // True when a command asked to quit.
    bool Run(std::istream& input) {
        std::string line;
        while (!Stopped() && std::getline(input, line)) {
            std::string error;
            const CommandResult result = RunFakeAgentCommand(agent_, line, error);
            if (result == CommandResult::Quit) return true;
            if (result == CommandResult::Refused)
                std::fprintf(stderr, "QVSkyFakeAgent: %s: %s\n", line.c_str(), error.c_str());
        }
        return false;
    }

    void Stop() {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }
    bool Stopped() {
        const std::lock_guard lock(mutex_);
        return stopped_;
    }
    void WaitForStop() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stopped_; });
    }

private:
    FakeAgentService& agent_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopped_ = false;
};

// The script, then standard input; quits the runner when either says so.
void RunScripts(const Options& options, CommandRunner& runner) {
    if (!options.scriptFile.empty()) {
        std::ifstream script(options.scriptFile);
        if (runner.Run(script)) return runner.Stop();
    }
    if (runner.Run(std::cin)) runner.Stop();
}

int Serve(const Options& options, FakeAgentState state) {
    FakeAgentService agent(std::move(state), options.pipes);
    agent.OnJournal([](const JournalEntry& entry) {
        std::printf("journal %u %s\n", static_cast<unsigned>(entry.type), entry.decoded.c_str());
        std::fflush(stdout);
    });
    CommandRunner runner(agent);

    if (options.serviceName.empty()) {
        if (!agent.Open()) {
            std::fprintf(stderr, "QVSkyFakeAgent: cannot open the pipes\n");
            return 1;
        }
        std::thread scripts([&] { RunScripts(options, runner); });
        runner.WaitForStop();
        agent.Close();
        scripts.detach();  // may sit in a read of standard input; the process ends now
        return 0;
    }

    IServiceHost& host = SystemServiceHost();
    const std::u16string name = Utf8ToUtf16(options.serviceName);
    ServiceStatusHandle handle = nullptr;
    int exitCode = 0;
    uint32_t error = 0;
    const bool ran = host.RunDispatcher(
        name,
        [&](const std::vector<std::u16string>&) {
            handle = host.RegisterHandler(name, [&](const ServiceControlEvent& event) -> uint32_t {
                if (event.control == kServiceControlInterrogate) return 0;
                if (event.control != kServiceControlStop) return kErrorCallNotImplemented;
                host.SetStatus(handle, {kServiceWin32OwnProcess, kServiceStopPending, 0, 0, 0, 1, 3000});
                runner.Stop();
                return 0;
            });
            if (handle == nullptr) return;
            // The manager knows this process before the pipes open, so a client's first check passes.
            host.SetStatus(handle, {kServiceWin32OwnProcess, kServiceStartPending, 0, 0, 0, 1, 3000});
            if (!agent.Open()) {
                exitCode = 1;
                host.SetStatus(handle, {kServiceWin32OwnProcess, kServiceStopped, 0, 1066, 1, 0, 0});
                return;
            }
            host.SetStatus(handle, {kServiceWin32OwnProcess, kServiceRunning, kServiceAcceptStop, 0, 0, 0, 0});
            std::thread scripts([&] {
                if (!options.scriptFile.empty()) {
                    std::ifstream script(options.scriptFile);
                    runner.Run(script);
                }
            });
            runner.WaitForStop();
            agent.StopService();
            scripts.join();
            host.SetStatus(handle, {kServiceWin32OwnProcess, kServiceStopped, 0, 0, 0, 0, 0});
        },
        error);
    if (!ran) {
        std::fprintf(stderr, "QVSkyFakeAgent: not started as the service %s (error %u)\n", options.serviceName.c_str(),
                     static_cast<unsigned>(error));
        return 1;
    }
    return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--state") {
            options.stateFile = value;
        } else if (option == "--script") {
            options.scriptFile = value;
        } else if (option == "--control-pipe") {
            options.pipes.control = value;
        } else if (option == "--event-pipe") {
            options.pipes.events = value;
        } else if (option == "--service") {
            options.serviceName = value;
        } else {
            std::fprintf(stderr, "QVSkyFakeAgent: unknown option %s\n", option.c_str());
            return 87;
        }
    }
    if (argc % 2 == 0) {
        std::fprintf(stderr, "QVSkyFakeAgent: %s needs a value\n", argv[argc - 1]);
        return 87;
    }
    FakeAgentState state;
    if (!options.stateFile.empty()) {
        std::ifstream file(options.stateFile, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        std::string error;
        if (!file || !ParseFakeAgentState(text.str(), state, error)) {
            std::fprintf(stderr, "QVSkyFakeAgent: state file %s refused: %s\n", options.stateFile.c_str(),
                         file ? error.c_str() : "cannot be read");
            return 13;
        }
    }
    return Serve(options, std::move(state));
}
