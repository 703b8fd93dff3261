// The work loop.
#include "service/cloud/work_loop_runner.h"

#include "service/common/exception_text.h"

namespace qvsky::service {

void WorkLoopRunner::Log(const std::string& line) const {
    if (log_) log_(line);
}

void WorkLoopRunner::Run(const WorkLoopRunArguments& arguments) const {
    const StopRequested& stopRequested = arguments.pass.stopRequested;
    const auto stopping = [&stopRequested] { return stopRequested && stopRequested(); };
    // The driver manager may come up a little after the service; after five seconds the loop runs
    // without it.
    for (int attempt = 0; attempt < kWorkLoopReadyAttempts; ++attempt) {
        if ((arguments.ready && arguments.ready()) || stopping()) break;
        if (arguments.sleep) arguments.sleep(kWorkLoopReadyPause);
        if (stopping()) {
            Log("WorkLoop: Stop requested while waiting for the driver manager");
            return;
        }
    }
    if (stopping()) {
        Log("WorkLoop: Stop requested before the first pass");
        return;
    }

    WorkLoopIteration iteration;
    while (!stopping()) {
        // A run whose iteration could not be made tries again at the next pass, rather than letting
        // the failure end the service thread or idle until the stop.
        if (!iteration && factory_) {
            try {
                iteration = factory_(arguments.identity, arguments.version, arguments.installerPath, arguments.runMutex,
                                     arguments.pass.connector, arguments.pass.clientProvider);
            } catch (...) {
                Log("WorkLoop: Preparing the passes failed: " + CurrentExceptionText());
            }
        }
        if (iteration) {
            try {
                const WorkLoopIterationOutcome outcome = iteration(arguments.pass);
                if (outcome == WorkLoopIterationOutcome::Exit) break;
            } catch (...) {
                Log("WorkLoop: Pass failed: " + CurrentExceptionText());
            }
        }
        if (stopping()) break;
        if (arguments.wait) arguments.wait();
    }
    Log(std::string("WorkLoop: Loop ended; service running: ") + (stopping() ? "0" : "1"));
}

}  // namespace qvsky::service
