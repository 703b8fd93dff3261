// The small state that the service's components share through pointers: running flags, the
// protection switch and pause deadline, the work loop's wake machinery and the desktop-session
// figures. The composition root holds it as its first member, so it outlives every component.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "service/cloud/work_loop_pass.h"

namespace qvsky::service {

inline constexpr std::u16string_view kDefaultServiceName = u"QVSkyAPI";

// A pause deadline is in force while it is negative (until resumed) or later than now; a deadline
// equal to now has ended.
inline bool IsPauseInForce(int64_t pausedUntil, int64_t nowUnixSeconds) {
    return pausedUntil < 0 || pausedUntil > nowUnixSeconds;
}

struct AgentRunState {
    // An empty name stands for the default one.
    AgentRunState(std::u16string name, std::string configFile)
        : serviceName(name.empty() ? std::u16string(kDefaultServiceName) : std::move(name)),
          configFilePath(std::move(configFile)) {}
    AgentRunState(const AgentRunState&) = delete;
    AgentRunState& operator=(const AgentRunState&) = delete;

    std::atomic<bool> serviceRunning{false};
    std::atomic<bool> workerRunning{false};
    // Set by the stop control and never cleared within a run: a start that is still going on when
    // the stop arrives leaves the running flags clear, so the stop is honoured.
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> showBlockNotifications{true};
    std::atomic<bool> debugMode{false};
    std::atomic<bool> verboseMode{false};
    std::atomic<bool> protectionEnabled{true};
    std::atomic<int64_t> protectionPausedUntil{0};  // -1 until resumed, 0 none, else Unix seconds
    std::atomic<bool> wakeRequested{false};
    std::atomic<bool> syncRequested{false};
    PolicySyncStatus policySync;
    std::atomic<uint32_t> desktopLaunchError{0};
    std::atomic<uint32_t> loggedOnSessionCount{0};
    std::atomic<uint32_t> desktopSessionCount{0};

    // Written by the runtime's start while the pipes may already be reading it.
    std::string DeviceIdentity() const {
        std::lock_guard lock(identityMutex_);
        return deviceIdentity_;
    }
    void SetDeviceIdentity(std::string identity) {
        std::lock_guard lock(identityMutex_);
        deviceIdentity_ = std::move(identity);
    }

    const std::u16string serviceName;
    std::thread blockNotificationWorker;
    std::condition_variable wakeCondition;
    std::mutex wakeMutex;
    // Serialises the work loop's cache and driver work.
    std::mutex runMutex;
    const std::string configFilePath;

private:
    mutable std::mutex identityMutex_;
    std::string deviceIdentity_;
};

}  // namespace qvsky::service
