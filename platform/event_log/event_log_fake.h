// An event log for tests: channels of events held in memory (newest last, as they were written),
// queries that answer a chosen error, and a count of the events fetched. While another thread
// queries, change it only through the locked helpers.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/event_log/event_log.h"
#include "platform/win_error.h"

namespace qvsky::platform {

// recordId and timeCreated feed the system context; data feeds a values context.
struct FakeEvent {
    uint64_t recordId = 0;
    EventValue timeCreated = EventValue::Unsigned(EventValueType::FileTime, 0);
    std::vector<std::pair<std::string, EventValue>> data;  // by the names of the value paths
    // Makes Render answer kErrorInvalidData with no values.
    bool renderFails = false;
    // How many system values Render yields. A count of 9 or less never reaches the time and record
    // id slots, so every value is Null; this tests readers against a short system render.
    size_t systemPropertyCount = kEventSystemPropertyCount;
};

// Channels are keyed by channel and query text, and the text is never parsed. A query finds events
// only under the exact XPath it names.
class FakeEventLog final : public IEventLog {
public:
    // The channels by name, then by the query text they answer; each list oldest first.
    std::map<std::pair<std::string, std::string>, std::vector<FakeEvent>> channels;
    // A channel listed here answers its error to every query, before the channel itself is looked
    // up.
    std::map<std::string, uint32_t> queryErrors;  // by channel
    // When nonzero, every CreateValuesContext fails with this number.
    uint32_t valuesContextError = 0;
    // Raised under the mutex, since queries may fetch on another thread.
    size_t fetched = 0;  // events handed out by Next, over all queries

    // Not locked, so use it only for setup while no other thread queries. operator[] creates an
    // empty list, so the channel then exists and yields no events instead of
    // kErrorEvtChannelNotFound.
    std::vector<FakeEvent>& Channel(const std::string& channel, const std::string& xpath) {
        return channels[{channel, xpath}];
    }

    void Append(const std::string& channel, const std::string& xpath, FakeEvent event) {
        std::lock_guard lock(mutex_);
        channels[{channel, xpath}].push_back(std::move(event));
    }

    // The key is kept, so later queries still find the channel, now with no events.
    void Clear(const std::string& channel, const std::string& xpath) {
        std::lock_guard lock(mutex_);
        channels[{channel, xpath}].clear();
    }

    uint32_t QueryNewestFirst(const std::string& channel, const std::string& xpath,
                              std::unique_ptr<IEventQuery>& query) override {
        // Reset first, so every failure leaves the caller without a query.
        query.reset();
        std::lock_guard lock(mutex_);
        if (const auto error = queryErrors.find(channel); error != queryErrors.end()) return error->second;
        const auto found = channels.find({channel, xpath});
        if (found == channels.end()) return kErrorEvtChannelNotFound;
        // The query gets a reversed copy, newest first. Events appended after it opens are not
        // seen by it.
        query = std::make_unique<Query>(*this, std::vector<FakeEvent>(found->second.rbegin(), found->second.rend()));
        return 0;
    }

    uint32_t CreateSystemContext(std::unique_ptr<IEventRenderContext>& context) override {
        context = std::make_unique<Context>(std::vector<std::string>{}, true);
        return 0;
    }

    uint32_t CreateValuesContext(const std::vector<std::string>& valuePaths,
                                 std::unique_ptr<IEventRenderContext>& context) override {
        context.reset();
        if (valuesContextError != 0) return valuesContextError;
        std::vector<std::string> names;
        for (const std::string& path : valuePaths) {
            // Only the text between @Name=' and the last '] is taken; the rest of the path goes
            // unchecked. "Event/EventData/Data[@Name='Port']" gives "Port". end < begin + 7
            // catches a closing '] found before the name could start.
            const size_t begin = path.find("@Name='");
            const size_t end = path.rfind("']");
            if (begin == std::string::npos || end == std::string::npos || end < begin + 7) return kErrorEvtInvalidQuery;
            names.push_back(path.substr(begin + 7, end - begin - 7));
        }
        context = std::make_unique<Context>(std::move(names), false);
        return 0;
    }

private:
    std::mutex mutex_;

    struct Context final : IEventRenderContext {
        Context(std::vector<std::string> n, bool s) : names(std::move(n)), system(s) {}
        std::vector<std::string> names;
        bool system;
    };

    struct Record final : IEventRecord {
        explicit Record(FakeEvent e) : event(std::move(e)) {}
        uint32_t Render(const IEventRenderContext& context, std::vector<EventValue>& values) override {
            values.clear();
            if (event.renderFails) return kErrorInvalidData;
            // Assumes the context came from a FakeEventLog, as the interface requires.
            const auto& fake = static_cast<const Context&>(context);
            if (fake.system) {
                values.resize(event.systemPropertyCount);
                if (values.size() > kEventSystemEventRecordId) {
                    values[kEventSystemTimeCreated] = event.timeCreated;
                    values[kEventSystemEventRecordId] = EventValue::Unsigned(EventValueType::UInt64, event.recordId);
                }
                return 0;
            }
            for (const std::string& name : fake.names) {
                EventValue value;
                for (const auto& [dataName, dataValue] : event.data) {
                    // No break: when a name occurs twice, the last value wins. A name the event
                    // lacks stays Null.
                    if (dataName == name) value = dataValue;
                }
                values.push_back(value);
            }
            return 0;
        }
        FakeEvent event;
    };

    struct Query final : IEventQuery {
        Query(FakeEventLog& l, std::vector<FakeEvent> e) : log(l), events(std::move(e)) {}
        uint32_t Next(uint32_t maximum, std::vector<std::unique_ptr<IEventRecord>>& out) override {
            out.clear();
            // A maximum of 0 fetches nothing and so answers kErrorNoMoreItems.
            while (next < events.size() && out.size() < maximum) {
                out.push_back(std::make_unique<Record>(events[next++]));
                std::lock_guard lock(log.mutex_);
                // Counted per event handed out, so a test can see how far a reader read before it
                // stopped.
                ++log.fetched;
            }
            return out.empty() ? kErrorNoMoreItems : 0;
        }
        // A reference, so a query must not outlive its FakeEventLog.
        FakeEventLog& log;
        std::vector<FakeEvent> events;
        size_t next = 0;
    };
};

}  // namespace qvsky::platform
