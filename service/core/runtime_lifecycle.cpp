/*
 * Runs the service's start, failed-start stop and shutdown sequences as fixed orders of steps that
 * the caller supplies, so the order and the checks live here while the runtime decides what each
 * step does. Any missing step is skipped. Every log line goes through the optional log callback.
 */
#include "service/core/runtime_lifecycle.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace qvsky::service {
namespace {

// IsValidComputerIdentity demands exactly this length, so 63 or 65 digits both fail.
constexpr size_t kComputerIdentityLength = 64;

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An empty step is skipped rather than called, since calling an empty std::function would throw
// std::bad_function_call.
void Run(const RuntimeStep& step) {
    if (step) step();
}

// A missing check counts as false, so Stop and Shutdown skip the join when no workerJoinable step
// is given.
bool Ask(const RuntimeCheck& check) { return check && check(); }

}  // namespace

bool IsValidComputerIdentity(const std::string& identity) {
    return identity.size() == kComputerIdentityLength && std::all_of(identity.begin(), identity.end(), IsHexDigit);
}

void RuntimeLifecycle::Start(const RuntimeStartSteps& steps) {
    Log("RuntimeLifecycle: starting the runtime");
    Run(steps.startDriverManager);

    // A failed reload, or having no coordinator at all, is only logged; the listener is then not
    // called and the start goes on.
    RuntimeConfigState state;
    if (coordinator_ && coordinator_->Reload(state)) {
        if (steps.listener) steps.listener(state);
    } else {
        Log("RuntimeLifecycle: the runtime configuration could not be loaded; the start goes on without it");
    }

    // This check runs after the driver manager has started and the configuration has been handed
    // on, so a missing callback throws with those steps already done.
    if (!steps.identity || !steps.storeIdentity) {
        throw std::invalid_argument("Computer identity callbacks are required");
    }
    std::string identity;
    // Provider exceptions are logged, with their message when they derive from std::exception, and
    // then rethrown unchanged.
    try {
        identity = steps.identity();
    } catch (const std::exception& e) {
        Log(std::string("RuntimeLifecycle: computing the computer identity failed: ") + e.what());
        throw;
    } catch (...) {
        Log("RuntimeLifecycle: computing the computer identity failed");
        throw;
    }
    // An identity of the wrong length or with any non-hex character stops the start before
    // anything is stored or the flags are set.
    if (!IsValidComputerIdentity(identity)) {
        Log("RuntimeLifecycle: the computer identity is not 64 hexadecimal digits");
        throw std::runtime_error("Computer identity generation returned invalid data");
    }

    steps.storeIdentity(identity);
    Log("RuntimeLifecycle: computer identity stored");
    Run(steps.setRunningFlags);
    Log("RuntimeLifecycle: running flags set");
    Run(steps.startNotificationWorker);
    Log("RuntimeLifecycle: block-notification worker started");
}

void RuntimeLifecycle::Stop(const RuntimeStopSteps& steps) {
    Log("RuntimeLifecycle: stopping after a failed start");
    Run(steps.clearRunningFlags);
    // The driver goes first: it ends a block-notification read the worker may be waiting in, which
    // the join would otherwise wait for without end.
    Run(steps.stopMonitorAndDriverManager);
    // The result of waitForWorkerEnd is ignored here: the join follows whether or not the worker
    // signalled in time.
    if (Ask(steps.workerJoinable)) {
        if (steps.waitForWorkerEnd) steps.waitForWorkerEnd();
        Run(steps.joinWorker);
        Log("RuntimeLifecycle: block-notification worker joined");
    }
    Log("RuntimeLifecycle: stopped");
}

void RuntimeLifecycle::Shutdown(const RuntimeShutdownSteps& steps) {
    Log("RuntimeLifecycle: shutting down");
    Run(steps.clearRunningFlags);
    Run(steps.cancelRequests);
    Run(steps.stopMonitorAndDriverManager);
    // Shutdown waits even when no worker is joinable; a late end is reported as stop pending, and
    // the join still follows if the worker is joinable.
    if (Ask(steps.waitForWorkerEnd)) {
        Log("RuntimeLifecycle: the block-notification worker signalled its end");
    } else {
        Log("RuntimeLifecycle: the block-notification worker did not signal its end in time");
        Run(steps.reportStopPending);
    }
    if (Ask(steps.workerJoinable)) {
        Run(steps.joinWorker);
        Log("RuntimeLifecycle: block-notification worker joined");
        Run(steps.destroyWorker);
        Log("RuntimeLifecycle: block-notification worker released");
    }
    Log("RuntimeLifecycle: shut down");
}

void RuntimeLifecycle::Log(const std::string& text) const {
    if (log_) log_(text);
}

}  // namespace qvsky::service
