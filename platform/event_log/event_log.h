// Reading the system's event log: a query on one channel, newest event first, fetched in batches
// without waiting, and each event's values rendered through a render context (its system
// properties, or a list of value paths). Values cross this interface typed as the event log types
// them, so that the conversion rules of the readers stay in portable code.
//
// Contract for every backend: calls answer 0 or a Windows error number (never 0 on failure, also
// where the system itself leaves its error at 0); a query on a channel that does not exist answers
// kErrorEvtChannelNotFound, a query text the backend cannot run kErrorEvtInvalidQuery; `Next` answers
// kErrorNoMoreItems when no event is left. Objects are closed by their destructors. A context is
// used only with events of the event log that created it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qvsky::platform {

// The types of an event value that callers tell apart; Other is every other type (arrays included).
enum class EventValueType : uint32_t {
    Null,
    String,
    Int8,
    UInt8,
    Int16,
    UInt16,
    Int32,
    UInt32,
    Int64,
    UInt64,
    FileTime,
    Other,
};

struct EventValue {
    EventValueType type = EventValueType::Null;
    std::string text;     // String: UTF-8
    int64_t integer = 0;  // Int8 to Int64
    uint64_t number = 0;  // UInt8 to UInt64; FileTime: 100-ns units since 1601-01-01 UTC

    static EventValue Text(std::string value) { return {EventValueType::String, std::move(value), 0, 0}; }
    static EventValue Signed(EventValueType type, int64_t value) { return {type, {}, value, 0}; }
    static EventValue Unsigned(EventValueType type, uint64_t value) { return {type, {}, 0, value}; }
};

// Where the system properties stand in a rendered system context, and how many there are.
inline constexpr size_t kEventSystemEventId = 2;        // UInt16
inline constexpr size_t kEventSystemTimeCreated = 8;    // FileTime
inline constexpr size_t kEventSystemEventRecordId = 9;  // UInt64
inline constexpr size_t kEventSystemPropertyCount = 18;

class IEventRenderContext {
public:
    virtual ~IEventRenderContext() = default;
};

class IEventRecord {
public:
    virtual ~IEventRecord() = default;
    // The event's values in the context's order (one per value path, or the system properties).
    virtual uint32_t Render(const IEventRenderContext& context, std::vector<EventValue>& values) = 0;
};

class IEventQuery {
public:
    virtual ~IEventQuery() = default;
    // Replaces `events` with up to `maximum` further events, without waiting for new ones.
    virtual uint32_t Next(uint32_t maximum, std::vector<std::unique_ptr<IEventRecord>>& events) = 0;
};

class IEventLog {
public:
    virtual ~IEventLog() = default;
    // The events of `channel` that the XPath text selects, newest first.
    virtual uint32_t QueryNewestFirst(const std::string& channel, const std::string& xpath,
                                      std::unique_ptr<IEventQuery>& query) = 0;
    virtual uint32_t CreateSystemContext(std::unique_ptr<IEventRenderContext>& context) = 0;
    // Paths of the form "Event/EventData/Data[@Name='NAME']"; a value an event lacks renders as Null.
    virtual uint32_t CreateValuesContext(const std::vector<std::string>& valuePaths,
                                         std::unique_ptr<IEventRenderContext>& context) = 0;
};

// The system's event log (on Linux, the channel files of the state directory).
IEventLog& SystemEventLog();

}  // namespace qvsky::platform
