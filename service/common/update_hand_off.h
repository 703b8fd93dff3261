// What the service's work loop and the update monitor's hand-off share: the hand-off's answer, and
// the place in the service's runtime where the hand-off is marked, so that the stop that the update
// brings about leaves the filter driver running.
#pragma once

#include <mutex>
#include <string>

namespace qvsky::service {

// The update monitor's answer to a hand-off; {false, empty} without a launcher.
struct LaunchUpdateResult {
    // The service's stop began while the monitor ran: the monitor has taken the update over.
    bool handedOff = false;
    // Empty on success, else why the hand-off was not made.
    std::string errorText;
};

// The service runtime's side of the hand-off. The running flag is read and the hand-off flag set
// under the runtime mutex, which the stop sequence also takes to choose between its two driver
// stops: a stop that began first is seen, and a stop that begins later finds the flag set.
class IUpdateHandOffSite {
public:
    virtual ~IUpdateHandOffSite() = default;

    virtual std::mutex& RuntimeMutex() = 0;
    // False once the service's stop has begun.
    virtual bool ServiceRunning() = 0;
    // Sets or clears the hand-off flag; the caller holds the runtime mutex.
    virtual void SetHandOffLocked(bool active) = 0;
};

}  // namespace qvsky::service
