// Turns a status poll's result into effects: new runtime settings go to the service, the cloud's
// pause policy and deadline are stored, and a staged setup program is handed to the update monitor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "service/cloud/status_update_scheduler.h"
#include "service/common/service_log.h"
#include "service/common/update_hand_off.h"

namespace qvsky::service {

using RuntimeConfigStateListener = std::function<void(const RuntimeConfigState&)>;
// Told the new block-notification display flag.
using DisplayHook = std::function<void(bool)>;
using UpdateMonitorLauncher = std::function<LaunchUpdateResult(const std::filesystem::path&)>;
// Stores the cloud status in the runtime configuration and fills in what changed.
using CloudStatusApplier = std::function<bool(const CloudStatusResult&, RuntimeConfigUpdate&)>;

enum class StatusApplyOutcome : uint32_t {
    Done = 0,
    // A staged setup program could not be handed over.
    HandOffFailed = 1,
    // The work loop must end: the hand-off was made, or a stop came with a setup program staged.
    EndLoop = 2,
};

class StatusResultApplier {
public:
    explicit StatusResultApplier(LogCallback log) : log_(std::move(log)) {}

    StatusApplyOutcome Apply(const StatusStepResult& result, const RuntimeConfigStateListener& listener,
                             const CloudStatusApplier& cloudStatus, const DisplayHook& display,
                             const UpdateMonitorLauncher& launcher, const StopRequested& stopRequested) const;

private:
    void Publish(const RuntimeConfigUpdate& update, const RuntimeConfigStateListener& listener,
                 const DisplayHook& display) const;
    void Log(const std::string& line) const;

    LogCallback log_;
};

}  // namespace qvsky::service
