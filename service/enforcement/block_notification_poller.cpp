/*
 * Converts the driver's block records into events and runs the worker loop that reads, converts,
 * enriches and passes on batches of them. Each pass asks keepRunning, idles two seconds while the
 * state is not ready, and reads into a buffer of maxBatch records. It then asks for the state and
 * keepRunning again, because the read can block. The first count records become events, the
 * processor enriches them with the credential and identity texts, and a non-empty result goes to
 * the sink in one call. A std::exception in a pass is logged and followed by a one-second pause;
 * the loop leaves only when keepRunning answers false, and finished is called after it.
 */
#include "service/enforcement/block_notification_poller.h"

#include <algorithm>
#include <exception>

namespace qvsky::service {
namespace {

// Ready only when all three flags hold; the default state returned for an empty state callback is
// never ready.
bool IsReady(const NotificationRuntimeState& state) {
    return state.enabled && state.connected && state.driverConnected;
}

}  // namespace

std::vector<DriverBlockEvent> ConvertBlockNotifications(const std::vector<_BLOCK_NOTIFICATION>& records,
                                                        size_t maxCount) {
    // The clamp means that a count larger than the vector converts just the whole vector, e.g. 99
    // over four records gives four events.
    const size_t count = std::min(maxCount, records.size());
    std::vector<DriverBlockEvent> events;
    events.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const _BLOCK_NOTIFICATION& record = records[i];
        DriverBlockEvent event;
        event.h1 = record.h1;
        event.h2 = record.h2;
        // SystemTime counts 100-ns ticks from 1601. Dividing by 10,000,000 truncates to whole
        // seconds, and subtracting the offset moves the epoch to 1970. For example, 13,344,473,600
        // seconds' worth of ticks plus 9,999,999 gives 1,700,000,000, and zero gives
        // -11,644,473,600.
        event.unixSeconds = static_cast<int64_t>(record.SystemTime) / 10'000'000 - kSystemTimeEpochOffsetSeconds;
        // Any non-zero direction, 2 included, is outbound, while only kind 1 is a domain.
        event.outbound = record.Direction != 0;
        event.isDomain = record.Kind == 1;
        events.push_back(event);
    }
    return events;
}

BlockNotificationPoller::BlockNotificationPoller(BlockNotificationProcessor* processor, LogCallback log)
    : processor_(processor), log_(std::move(log)) {}

void BlockNotificationPoller::RunNotificationLoop(uint32_t maxBatch, const BlockNotificationLoopCallbacks& callbacks) {
    // An empty state callback gives a never-ready state, an empty keepRunning never stops the
    // loop, and an empty sleep pauses nothing.
    const auto readState = [&callbacks] { return callbacks.state ? callbacks.state() : NotificationRuntimeState{}; };
    const auto running = [&callbacks] { return !callbacks.keepRunning || callbacks.keepRunning(); };
    const auto pause = [&callbacks](std::chrono::milliseconds duration) {
        if (callbacks.sleep) callbacks.sleep(duration);
    };

    Log("BlockNotificationPoller: the block-notification worker starts");
    // This has its own try, so a throwing state callback costs only this log line and the loop
    // still starts.
    try {
        Log(IsReady(readState()) ? "BlockNotificationPoller: the driver is connected"
                                 : "BlockNotificationPoller: the driver is not connected yet");
    } catch (const std::exception& e) {
        Log(std::string("BlockNotificationPoller: reading the driver state failed: ") + e.what());
    }

    std::vector<_BLOCK_NOTIFICATION> buffer;
    bool lastRunning = true;
    for (;;) {
        try {
            // The first pass fills the buffer with maxBatch zeroed records; later passes reuse it
            // as the last read left it.
            if (buffer.size() != maxBatch) buffer.assign(maxBatch, _BLOCK_NOTIFICATION{});
            lastRunning = running();
            if (!lastRunning) break;
            if (!IsReady(readState())) {
                pause(kNotificationIdleSleep);
                continue;
            }
            const BlockNotificationRead result = callbacks.read ? callbacks.read(buffer) : BlockNotificationRead{};
            // Both are asked again because the read may block until a stop or a state change; a
            // stop seen here ends the loop before the records are handled.
            const bool ready = IsReady(readState());
            lastRunning = running();
            if (!lastRunning) break;
            if (!ready || result.count == 0) {
                // A read that waited came back because of the stop or a state change: the next pass
                // sees why. One that failed at once would fail again at once.
                if (result.count == 0 && result.failedWithoutWaiting) pause(kNotificationFailureSleep);
                continue;
            }
            const std::vector<DriverBlockEvent> events = ConvertBlockNotifications(buffer, result.count);
            std::vector<EnrichedNotificationRecord> records;
            // Without a processor the records stay empty, so the sink below is not called.
            if (processor_) {
                const std::string credentialText = callbacks.credential ? callbacks.credential() : std::string();
                const std::string identityText = callbacks.identity ? callbacks.identity() : std::string();
                records = processor_->EnrichNotifications(credentialText, identityText, events);
            }
            if (callbacks.sink && !records.empty()) callbacks.sink(records);
        } catch (const std::exception& e) {
            Log(std::string("BlockNotificationPoller: a pass failed: ") + e.what());
            pause(kNotificationFailureSleep);
        }
    }
    Log(std::string("BlockNotificationPoller: the loop ended (keep running: ") + (lastRunning ? "true" : "false") +
        ")");
    Log("BlockNotificationPoller: the block-notification worker stops");
    if (callbacks.finished) callbacks.finished();
}

void BlockNotificationPoller::Log(const std::string& text) {
    if (log_) log_(text);
}

}  // namespace qvsky::service
