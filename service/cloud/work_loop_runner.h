// The service's heartbeat: waits for the driver manager, makes the run's iteration, then runs passes
// with a wait between them until a stop is requested or a pass ends the loop.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "service/cloud/status_sync_step.h"

namespace qvsky::service {

using WorkLoopReadyCheck = std::function<bool()>;
using WorkLoopSleep = std::function<void(std::chrono::milliseconds)>;
// The wait between passes: a minute, or until woken.
using WorkLoopWait = std::function<void()>;

// One pass.
using WorkLoopIteration = std::function<WorkLoopIterationOutcome(const WorkLoopPassCallbacks&)>;
// Makes the iteration of one run from the identity, the version text, the installer path and the
// run mutex.
using WorkLoopIterationFactory = std::function<WorkLoopIteration(
    const std::string& identity, const std::string& version, const std::filesystem::path& installerPath,
    std::mutex& runMutex, const EnforcementConnector&, const EnforcementClientProvider&)>;

// What the agent runtime hands the loop. Named fields, so that two callbacks of one shape cannot
// trade places unnoticed; any callback may be empty. `pass` is what every pass gets, the stop
// request among it.
struct WorkLoopRunArguments {
    std::string identity;
    std::string version;
    std::filesystem::path installerPath;
    std::mutex& runMutex;
    WorkLoopPassCallbacks pass;
    WorkLoopReadyCheck ready;
    WorkLoopSleep sleep;
    WorkLoopWait wait;
};

inline constexpr int kWorkLoopReadyAttempts = 50;
inline constexpr std::chrono::milliseconds kWorkLoopReadyPause{100};

class WorkLoopRunner {
public:
    WorkLoopRunner(WorkLoopIterationFactory factory, LogCallback log)
        : factory_(std::move(factory)), log_(std::move(log)) {}

    // Returns when the loop ends.
    void Run(const WorkLoopRunArguments& arguments) const;

private:
    void Log(const std::string& line) const;

    WorkLoopIterationFactory factory_;
    LogCallback log_;
};

}  // namespace qvsky::service
