// The reader's walk over the event log, newest first, down to its bookmark.
#include "service/enforcement/rdp_event_log_reader.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>

#include "service/enforcement/rdp_event_values.h"

namespace qvsky::service {
namespace {

using platform::EventValue;
using platform::EventValueType;
using platform::IEventRecord;

// Failed logons are fetched 16 at a time; when the bookmark is near the top, one batch is enough
// to reach it.
constexpr uint32_t kFailureBatch = 16;
constexpr uint32_t kConnectionBatch = 8;
// A single connection lookup examines at most 32 events, counting unreadable ones, and never walks
// the whole channel.
constexpr size_t kMaxConnectionEvents = 32;
// Inclusive: a connection exactly 5 s before or after the failure still counts.
constexpr int64_t kConnectionWindow = 50'000'000;  // 5 s in 100-ns units, inclusive
constexpr int64_t kUnitsPerSecond = 10'000'000;
// RenderSystem indexes the record id and creation time, so fewer than ten rendered properties
// means the event is unusable.
constexpr size_t kMinSystemProperties = 10;
constexpr uint32_t kNetworkLogonType = 3;

// The order of these paths fixes the indices ReadFailures reads: 0 for logon type, 1 for address,
// 2 for port.
const std::vector<std::string> kFailureValuePaths = {
    "Event/EventData/Data[@Name='LogonType']",
    "Event/EventData/Data[@Name='IpAddress']",
    "Event/EventData/Data[@Name='IpPort']",
};
const std::vector<std::string> kConnectionValuePaths = {"Event/EventData/Data[@Name='ClientIP']"};

// The window's edges without overflow at either end of the time range.
bool BeforeWindow(int64_t eventTime, int64_t failureTime) {
    // With a failure at time T, an event earlier than T - 5 s is before the window. When T is
    // within 5 s of the lowest int64, the subtraction would overflow, so nothing counts as before.
    return failureTime >= std::numeric_limits<int64_t>::min() + kConnectionWindow &&
           eventTime < failureTime - kConnectionWindow;
}

bool AfterWindow(int64_t eventTime, int64_t failureTime) {
    // The same guard applies at the top: near the highest int64, nothing counts as after the
    // window.
    return failureTime <= std::numeric_limits<int64_t>::max() - kConnectionWindow &&
           eventTime > failureTime + kConnectionWindow;
}

}  // namespace

// The event log is held by reference and must outlive the reader.
RdpEventLogReader::RdpEventLogReader(platform::IEventLog& eventLog, LogCallback log, std::function<int64_t()> now)
    : eventLog_(eventLog), log_(std::move(log)), now_(std::move(now)) {}

// With no callback, as the fuzz target passes, log lines are dropped.
void RdpEventLogReader::Log(const std::string& text) const {
    if (log_) log_("RdpEventLogReader: " + text);
}

std::optional<RdpEventLogReader::SystemProperties> RdpEventLogReader::RenderSystem(
    IEventRecord& event, const platform::IEventRenderContext& context) {
    std::vector<EventValue> values;
    if (event.Render(context, values) != 0 || values.size() < kMinSystemProperties) return std::nullopt;
    SystemProperties properties;
    const EventValue& recordId = values[platform::kEventSystemEventRecordId];
    // A record id of any type other than UInt64 becomes 0, which every caller treats as unusable
    // and skips.
    properties.recordId = recordId.type == EventValueType::UInt64 ? recordId.number : 0;
    const EventValue& created = values[platform::kEventSystemTimeCreated];
    // Without a FILETIME creation time, the event gets the current time cut to a whole second;
    // with a clock of kT0 + 123 units that gives kT0.
    properties.time = created.type == EventValueType::FileTime ? EventTimeFromFileTime(created.number)
                                                               : now_() / kUnitsPerSecond * kUnitsPerSecond;
    return properties;
}

void RdpEventLogReader::Initialize() {
    std::unique_ptr<platform::IEventQuery> query;
    // A failed query returns before the reset below, so a bookmark already set is kept.
    if (const uint32_t error = eventLog_.QueryNewestFirst(kSecurityChannel, kFailedLogonQuery, query); error != 0) {
        Log("Failed to query the Security log for failed logons. Error: " + std::to_string(error));
        return;
    }
    // Once the query succeeds the bookmark is reset, so an empty log, a failed fetch or a failed
    // system context leaves it at 0.
    lastRecordId_ = 0;
    lastEventTime_ = 0;
    std::vector<std::unique_ptr<IEventRecord>> events;
    std::unique_ptr<platform::IEventRenderContext> system;
    if (query->Next(1, events) != 0 || events.empty() || eventLog_.CreateSystemContext(system) != 0) return;
    const auto properties = RenderSystem(*events.front(), *system);
    // A newest event with no usable record id also leaves the bookmark at 0.
    if (properties && properties->recordId != 0) {
        lastRecordId_ = properties->recordId;
        lastEventTime_ = properties->time;
    }
}

// The walk runs newest first in batches. It stops at the first record at or below the bookmark,
// keeps the highest record seen as the new bookmark and filters each newer record. The result is
// reversed so it runs oldest first.
std::vector<RdpLogonFailure> RdpEventLogReader::ReadFailures() {
    std::vector<RdpLogonFailure> failures;
    std::unique_ptr<platform::IEventQuery> query;
    if (const uint32_t error = eventLog_.QueryNewestFirst(kSecurityChannel, kFailedLogonQuery, query); error != 0) {
        Log("Failed to query the Security log for failed logons. Error: " + std::to_string(error));
        return failures;
    }
    std::unique_ptr<platform::IEventRenderContext> system;
    if (const uint32_t error = eventLog_.CreateSystemContext(system); error != 0) {
        Log("Failed to create the system render context. Error: " + std::to_string(error));
        return failures;
    }
    // Without it every event fails to render and is skipped, as the walk still moves the bookmark.
    std::unique_ptr<platform::IEventRenderContext> data;
    eventLog_.CreateValuesContext(kFailureValuePaths, data);

    // Starting from the current bookmark, the maximum only grows unless a reset lowers it, so the
    // bookmark never moves back.
    uint64_t maxRecordId = lastRecordId_;
    int64_t maxTime = lastEventTime_;
    bool firstSeen = false;
    bool stop = false;
    std::vector<std::unique_ptr<IEventRecord>> events;
    while (!stop && query->Next(kFailureBatch, events) == 0 && !events.empty()) {
        for (const auto& event : events) {
            if (stop) break;
            const auto properties = RenderSystem(*event, *system);
            if (!properties || properties->recordId == 0) continue;
            // Only the first readable event decides a reset. With a bookmark of 7 and a newest id
            // of 2, the log is read from its start. Bookmark and newest both at 2, but the newest
            // now later, means the same reset.
            if (!firstSeen) {
                firstSeen = true;
                if (properties->recordId < lastRecordId_ ||
                    (properties->recordId == lastRecordId_ && properties->time > lastEventTime_)) {
                    Log("The Security log was cleared or re-created; reading it again from its start");
                    lastRecordId_ = 0;
                    lastEventTime_ = 0;
                    maxRecordId = 0;
                    maxTime = 0;
                }
            }
            // Records are walked newest first, so once one is at or below the bookmark, all the
            // rest were read before; `stop` ends both loops.
            if (properties->recordId <= lastRecordId_) {
                stop = true;
                continue;
            }
            // A repeated id with a later time still moves the bookmark time forward.
            if (properties->recordId > maxRecordId ||
                (properties->recordId == maxRecordId && properties->time > maxTime)) {
                maxRecordId = properties->recordId;
                maxTime = properties->time;
            }
            std::vector<EventValue> values;
            if (!data || event->Render(*data, values) != 0 || values.size() < kFailureValuePaths.size()) continue;
            const auto logonType = EventValueToUnsigned32(values[0]);
            if (!logonType) continue;
            // Only string addresses are kept; a numeric address value skips the event.
            const std::string address = values[1].type == EventValueType::String ? values[1].text : std::string();
            if (address.empty()) continue;
            // Type 10 counts directly. Type 3 needs a port that converts to exactly 0 and a Remote
            // Desktop connection from the same address within 5 s.
            bool keep = *logonType == kRemoteInteractiveLogonType;
            if (!keep && *logonType == kNetworkLogonType) {
                const auto port = EventValueToUnsigned32(values[2]);
                keep = port && *port == 0 && HasRdpConnectionNear(properties->time, address);
            }
            // Type 3 matches are stored as type 10, so callers see one logon type.
            if (keep) failures.push_back({properties->time, address, kRemoteInteractiveLogonType});
        }
    }
    if (maxRecordId > lastRecordId_) {
        lastRecordId_ = maxRecordId;
        lastEventTime_ = maxTime;
    }
    std::reverse(failures.begin(), failures.end());
    return failures;
}

// Any setup failure gives false. Connection events are walked newest first. Events after the
// window are skipped, and the first event before it ends the search, so the lookup expects times
// to fall in record order.
bool RdpEventLogReader::HasRdpConnectionNear(int64_t failureTime, const std::string& address) {
    std::unique_ptr<platform::IEventQuery> query;
    std::unique_ptr<platform::IEventRenderContext> system;
    std::unique_ptr<platform::IEventRenderContext> data;
    if (eventLog_.QueryNewestFirst(kRdpCoreChannel, kRdpConnectionQuery, query) != 0 ||
        eventLog_.CreateValuesContext(kConnectionValuePaths, data) != 0 || eventLog_.CreateSystemContext(system) != 0) {
        return false;
    }
    size_t examined = 0;
    std::vector<std::unique_ptr<IEventRecord>> events;
    while (query->Next(kConnectionBatch, events) == 0 && !events.empty()) {
        for (const auto& event : events) {
            // The 33rd event examined ends the search with no match, even if it would have
            // matched.
            if (++examined > kMaxConnectionEvents) return false;
            const auto properties = RenderSystem(*event, *system);
            if (!properties || properties->recordId == 0) continue;
            if (BeforeWindow(properties->time, failureTime)) return false;
            if (AfterWindow(properties->time, failureTime)) continue;
            std::vector<EventValue> values;
            if (event->Render(*data, values) != 0 || values.empty() || values[0].type != EventValueType::String)
                continue;
            // The first matching client address within the window is enough.
            if (ClientIpMatchesAddress(values[0].text, address)) return true;
        }
    }
    return false;
}

}  // namespace qvsky::service
