// The block-notification worker's loop: reads batches of block records from the driver, converts
// them, has them enriched and hands every result on. It knows nothing of the driver manager or the
// pipes; the runtime passes everything in as callbacks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver/include/qvwarden_device.h"
#include "service/common/service_log.h"
#include "service/enforcement/block_notification_processor.h"

namespace qvsky::service {

struct NotificationRuntimeState {
    bool enabled = false;
    bool connected = false;
    bool driverConnected = false;
};

// What one read gave: the records read, and whether it returned without having waited for the
// driver (it failed at once), so that a device failing every read cannot make the worker spin.
struct BlockNotificationRead {
    uint32_t count = 0;
    bool failedWithoutWaiting = false;
};

using NotificationRuntimeStateProvider = std::function<NotificationRuntimeState()>;
using BlockNotificationReader = std::function<BlockNotificationRead(std::vector<_BLOCK_NOTIFICATION>&)>;
using ClientCredentialProvider = std::function<std::string()>;
using DeviceIdentitySource = std::function<std::string()>;
// Takes every result of one driver read at once, in the driver's order.
using EnrichedNotificationSink = std::function<void(const std::vector<EnrichedNotificationRecord>&)>;
using WorkerRunningCheck = std::function<bool()>;
using WorkLoopSleep = std::function<void(std::chrono::milliseconds)>;
using DriverManagerWake = std::function<void()>;

// What the runtime hands the worker's loop; any callback may be empty.
struct BlockNotificationLoopCallbacks {
    NotificationRuntimeStateProvider state;
    BlockNotificationReader read;
    ClientCredentialProvider credential;
    DeviceIdentitySource identity;
    EnrichedNotificationSink sink;
    WorkerRunningCheck keepRunning;
    WorkLoopSleep sleep;
    DriverManagerWake finished;
};

inline constexpr std::chrono::milliseconds kNotificationIdleSleep{2000};
inline constexpr std::chrono::milliseconds kNotificationFailureSleep{1000};

// Unix seconds of 1601-01-01, the start of the driver's system time.
inline constexpr int64_t kSystemTimeEpochOffsetSeconds = 11'644'473'600;

// The first min(maxCount, records.size()) records, in the driver's order.
std::vector<DriverBlockEvent> ConvertBlockNotifications(const std::vector<_BLOCK_NOTIFICATION>& records,
                                                        size_t maxCount);

class BlockNotificationPoller {
public:
    // The processor may be null (every batch then gives no result); it outlives the poller.
    BlockNotificationPoller(BlockNotificationProcessor* processor, LogCallback log);

    // Runs until `keepRunning` answers false; calls `finished` exactly once at the end.
    void RunNotificationLoop(uint32_t maxBatch, const BlockNotificationLoopCallbacks& callbacks);

private:
    void Log(const std::string& text);

    BlockNotificationProcessor* processor_;
    LogCallback log_;
};

}  // namespace qvsky::service
