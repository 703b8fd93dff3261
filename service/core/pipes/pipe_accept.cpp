/*
 * Waits for the next client on a pipe server instance, creating the instance when none exists and
 * pausing after each failure, until a client connects or the stop signal is set.
 */
#include "service/core/pipes/pipe_accept.h"

namespace qvsky::service {

bool WaitForPipeClient(std::unique_ptr<platform::PipeServerInstance>& instance,
                       const platform::PipeServerSettings& settings, const PipeAcceptRetry& retry,
                       const platform::PipeStopSignal& stop) {
    while (!stop.IsSet()) {
        if (!instance) {
            uint32_t error = 0;
            instance = platform::CreatePipeInstance(settings, error);
            if (!instance) {
                // Wait on the stop signal doubles as the retry pause: a stop ends it early and the
                // loop condition then returns false.
                stop.Wait(retry.afterCreateFailureMs);
                continue;
            }
        }
        // A result of 0 means connected; passing stop lets a Stop end the wait itself.
        if (instance->WaitForClient(&stop) == 0) return true;
        instance->Disconnect(0, nullptr);
        stop.Wait(retry.afterConnectFailureMs);
    }
    return false;
}

}  // namespace qvsky::service
