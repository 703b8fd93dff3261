// The work loop.
#include "service/cloud/work_loop_runner.h"

#include <exception>

namespace qvsky::service {

void WorkLoopRunner::Log(const std::string& line) const {
    if (log_) log_(line);
}

void WorkLoopRunner::Run(const std::string& identity, const std::string& version,
                         const std::filesystem::path& installerPath, std::mutex& runMutex,
                         const RuntimeConfigStateListener& configListener, const DisplayHook& display,
                         const UpdateMonitorLauncher& updateLauncher, const EnforcementEnabler& enabler,
                         const VerboseModeCheck& verbose, unsigned perSetLimit,
                         const EnforcementRuntimeStateProvider& enforcementState,
                         const EnforcementConnector& connector, const EnforcementClientProvider& clientProvider,
                         const SyncStateObserver& observer, const WorkLoopReadyCheck& ready,
                         const StopRequested& stopRequested, const WorkLoopSleep& sleep,
                         const WorkLoopWait& wait) const {
    const auto stopping = [&stopRequested] { return stopRequested && stopRequested(); };
    // The driver manager may come up a little after the service; after five seconds the loop runs
    // without it.
    for (int attempt = 0; attempt < kWorkLoopReadyAttempts; ++attempt) {
        if ((ready && ready()) || stopping()) break;
        if (sleep) sleep(kWorkLoopReadyPause);
        if (stopping()) {
            Log("WorkLoop: Stop requested while waiting for the driver manager");
            return;
        }
    }
    if (stopping()) {
        Log("WorkLoop: Stop requested before the first pass");
        return;
    }

    const WorkLoopIteration iteration =
        factory_ ? factory_(identity, version, installerPath, runMutex, connector, clientProvider) : nullptr;
    while (!stopping()) {
        if (iteration) {
            try {
                const WorkLoopIterationOutcome outcome =
                    iteration(configListener, display, updateLauncher, enabler, verbose, perSetLimit,
                              enforcementState, connector, clientProvider, observer, stopRequested);
                if (outcome == WorkLoopIterationOutcome::Exit) break;
            } catch (const std::exception& error) {
                Log(std::string("WorkLoop: Pass failed: ") + error.what());
            }
        }
        if (stopping()) break;
        if (wait) wait();
    }
    Log(std::string("WorkLoop: Loop ended; service running: ") + (stopping() ? "0" : "1"));
}

}  // namespace qvsky::service
