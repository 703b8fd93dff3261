// The event log stand-in: channels as files of JSON lines in the state directory (see
// event_log_linux.h). A query reads its channel once, under the shared lock, and serves that
// snapshot newest first, as the system's log serves a query opened before later writes.
#include "platform/event_log/event_log.h"
#include "platform/event_log/event_log_linux.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/file/errno_linux.h"
#include "platform/handles/fd_linux.h"
#include "platform/runtime_dirs/runtime_dirs_linux.h"
#include "platform/win_error.h"

namespace qvsky::platform {
namespace {

using Json = nlohmann::json;

// Both directions of name lookup use this one table, so a type written out always reads back as
// the same type.
constexpr std::array<std::pair<EventValueType, std::string_view>, 12> kTypeNames = {{
    {EventValueType::Null, "Null"},
    {EventValueType::String, "String"},
    {EventValueType::Int8, "Int8"},
    {EventValueType::UInt8, "UInt8"},
    {EventValueType::Int16, "Int16"},
    {EventValueType::UInt16, "UInt16"},
    {EventValueType::Int32, "Int32"},
    {EventValueType::UInt32, "UInt32"},
    {EventValueType::Int64, "Int64"},
    {EventValueType::UInt64, "UInt64"},
    {EventValueType::FileTime, "FileTime"},
    {EventValueType::Other, "Other"},
}};

// Decides which field holds a value: signed types go in integer, other numeric types in number.
bool IsSigned(EventValueType type) {
    return type == EventValueType::Int8 || type == EventValueType::Int16 || type == EventValueType::Int32 ||
           type == EventValueType::Int64;
}

// The range of each fixed-width type, so a stored value never claims a type it does not fit.
bool FitsType(EventValueType type, int64_t integer, uint64_t number) {
    // Int64, UInt64 and FileTime fill their whole field, so they pass, as do the non-numeric
    // types. Example: UInt8 with number 300 fails.
    switch (type) {
        case EventValueType::Int8:
            return integer >= INT8_MIN && integer <= INT8_MAX;
        case EventValueType::Int16:
            return integer >= INT16_MIN && integer <= INT16_MAX;
        case EventValueType::Int32:
            return integer >= INT32_MIN && integer <= INT32_MAX;
        case EventValueType::UInt8:
            return number <= UINT8_MAX;
        case EventValueType::UInt16:
            return number <= UINT16_MAX;
        case EventValueType::UInt32:
            return number <= UINT32_MAX;
        default:
            return true;
    }
}

// Channel names become file names byte by byte: letters, digits, '-' and '_' stay, every other
// byte is written as %XX, so no name can leave the folder or meet another's file.
std::string ChannelFileName(const std::string& channel) {
    // Example: "Application/Test" becomes "Application%2FTest.jsonl". '%' itself is escaped, so
    // different names never give the same file name.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string name;
    for (const unsigned char c : channel) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            name.push_back(static_cast<char>(c));
        } else {
            // c is unsigned, so a byte above 0x7F yields two hex digits, never a negative index.
            name += {'%', kHex[c >> 4], kHex[c & 0xF]};
        }
    }
    return name + ".jsonl";
}

std::string ChannelFolder() { return StateDirectory() + "/eventlog"; }

std::string ChannelPath(const std::string& channel) { return ChannelFolder() + "/" + ChannelFileName(channel); }

// Retries only while a signal interrupts the wait.
void LockFile(int fd, int operation) {
    while (flock(fd, operation) != 0 && errno == EINTR) {
    }
}

// Reads from the current offset to the end of the file and retries after EINTR. Any other read
// error ends the loop with what was read so far.
std::string ReadAll(int fd) {
    std::string text;
    char buffer[65536];
    ssize_t length;
    while ((length = read(fd, buffer, sizeof(buffer))) > 0 || (length < 0 && errno == EINTR)) {
        if (length > 0) text.append(buffer, static_cast<size_t>(length));
    }
    return text;
}

// Whole lines only: a line cut short by a crash is not an event.
std::vector<StoredEvent> DecodeChannel(const std::string& text) {
    std::vector<StoredEvent> events;
    // A complete line that fails to decode is skipped, and the lines after it are still read.
    for (size_t begin = 0; begin < text.size();) {
        const size_t end = text.find('\n', begin);
        if (end == std::string::npos) break;
        if (auto event = DecodeStoredEvent(std::string_view(text).substr(begin, end - begin))) {
            events.push_back(std::move(*event));
        }
        begin = end + 1;
    }
    return events;
}

// "*[System[(EventID=N)]]" with N a decimal event id: the one query form the stand-in runs.
std::optional<uint32_t> EventIdOfQuery(std::string_view xpath) {
    // Example: "*[System[(EventID=7036)]]" gives 7036. The length check demands at least one
    // digit. from_chars rejects a sign, spaces or trailing text, and a uint32_t overflow reports
    // out of range.
    static constexpr std::string_view kHead = "*[System[(EventID=";
    static constexpr std::string_view kTail = ")]]";
    if (xpath.size() <= kHead.size() + kTail.size() || !xpath.starts_with(kHead) || !xpath.ends_with(kTail)) {
        return std::nullopt;
    }
    const std::string_view digits = xpath.substr(kHead.size(), xpath.size() - kHead.size() - kTail.size());
    uint32_t id = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // Capped at 0xFFFF because the event id renders as UInt16.
    if (error != std::errc() || end != digits.data() + digits.size() || id > 0xFFFF) return std::nullopt;
    return id;
}

// "Event/EventData/Data[@Name='NAME']": the value named NAME.
std::optional<std::string> DataNameOfPath(std::string_view path) {
    // The length check rejects an empty name. A name holding a quote, as in [@Name='a'b'], is
    // refused.
    static constexpr std::string_view kHead = "Event/EventData/Data[@Name='";
    static constexpr std::string_view kTail = "']";
    if (path.size() <= kHead.size() + kTail.size() || !path.starts_with(kHead) || !path.ends_with(kTail)) {
        return std::nullopt;
    }
    std::string name(path.substr(kHead.size(), path.size() - kHead.size() - kTail.size()));
    if (name.find('\'') != std::string::npos) return std::nullopt;
    return name;
}

// An absent list means the system context. A present list, even an empty one, renders one value
// per name.
class StandInContext final : public IEventRenderContext {
public:
    explicit StandInContext(std::optional<std::vector<std::string>> names) : names_(std::move(names)) {}
    // Nothing: the system properties.
    const std::optional<std::vector<std::string>>& Names() const { return names_; }

private:
    std::optional<std::vector<std::string>> names_;
};

class StandInRecord final : public IEventRecord {
public:
    explicit StandInRecord(StoredEvent event) : event_(std::move(event)) {}

    uint32_t Render(const IEventRenderContext& context, std::vector<EventValue>& values) override {
        // A context from another log answers kErrorInvalidHandle before values is cleared, so the
        // caller's vector is left as it was.
        const auto* standIn = dynamic_cast<const StandInContext*>(&context);
        if (standIn == nullptr) return kErrorInvalidHandle;
        values.clear();
        if (!standIn->Names()) {
            // Only the event id, the time created and the record id are filled; the other 15
            // system properties render as Null.
            values.resize(kEventSystemPropertyCount);
            values[kEventSystemEventId] = EventValue::Unsigned(EventValueType::UInt16, event_.eventId);
            values[kEventSystemTimeCreated] = EventValue::Unsigned(EventValueType::FileTime, event_.timeCreated);
            values[kEventSystemEventRecordId] = EventValue::Unsigned(EventValueType::UInt64, event_.recordId);
            return 0;
        }
        for (const std::string& name : *standIn->Names()) {
            EventValue value;
            for (const auto& [dataName, dataValue] : event_.data) {
                // First match wins, unlike a later duplicate of the same name.
                if (dataName == name) {
                    value = dataValue;
                    break;
                }
            }
            values.push_back(std::move(value));
        }
        return 0;
    }

private:
    StoredEvent event_;
};

class StandInQuery final : public IEventQuery {
public:
    explicit StandInQuery(std::vector<StoredEvent> newestFirst) : events_(std::move(newestFirst)) {}

    uint32_t Next(uint32_t maximum, std::vector<std::unique_ptr<IEventRecord>>& events) override {
        events.clear();
        // A maximum of 0 is refused, not taken as "no more items".
        if (maximum == 0) return kErrorInvalidParameter;
        while (next_ < events_.size() && events.size() < maximum) {
            // Each stored event is moved into its record, so the query hands out each one once.
            events.push_back(std::make_unique<StandInRecord>(std::move(events_[next_++])));
        }
        return events.empty() ? kErrorNoMoreItems : 0;
    }

private:
    std::vector<StoredEvent> events_;
    size_t next_ = 0;
};

class StandInEventLog final : public IEventLog {
public:
    uint32_t QueryNewestFirst(const std::string& channel, const std::string& xpath,
                              std::unique_ptr<IEventQuery>& query) override {
        query.reset();
        // The query text is checked before the file is opened. A bad XPath on a missing channel
        // therefore answers kErrorEvtInvalidQuery.
        const auto eventId = EventIdOfQuery(xpath);
        if (!eventId) return kErrorEvtInvalidQuery;
        // With O_NOFOLLOW, a symbolic link in place of the channel file fails to open instead of
        // being followed.
        const UniqueFd file(open(ChannelPath(channel).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        // Only AppendStoredEvent creates the file, so a missing file is a channel never written
        // to.
        if (!file) return errno == ENOENT ? kErrorEvtChannelNotFound : WindowsErrorFromErrno(errno);
        // The shared lock waits out an append or a clear holding the exclusive lock, so the
        // snapshot sees the file before or after that write. The lock ends when the descriptor
        // closes.
        LockFile(file.get(), LOCK_SH);
        std::vector<StoredEvent> selected;
        for (StoredEvent& event : DecodeChannel(ReadAll(file.get()))) {
            if (event.eventId == *eventId) selected.push_back(std::move(event));
        }
        // File order is append order, oldest first, so reversing gives newest first.
        std::reverse(selected.begin(), selected.end());
        query = std::make_unique<StandInQuery>(std::move(selected));
        return 0;
    }

    uint32_t CreateSystemContext(std::unique_ptr<IEventRenderContext>& context) override {
        context = std::make_unique<StandInContext>(std::nullopt);
        return 0;
    }

    uint32_t CreateValuesContext(const std::vector<std::string>& valuePaths,
                                 std::unique_ptr<IEventRenderContext>& context) override {
        context.reset();
        std::vector<std::string> names;
        for (const std::string& path : valuePaths) {
            auto name = DataNameOfPath(path);
            if (!name) return kErrorEvtInvalidQuery;
            names.push_back(std::move(*name));
        }
        context = std::make_unique<StandInContext>(std::move(names));
        return 0;
    }
};

}  // namespace

std::string_view EventValueTypeName(EventValueType type) {
    for (const auto& [known, name] : kTypeNames) {
        if (known == type) return name;
    }
    return "Other";
}

// An exact, case-sensitive match. An unknown name gives nullopt, and DecodeStoredEvent then drops
// the line.
std::optional<EventValueType> EventValueTypeFromName(std::string_view name) {
    for (const auto& [type, known] : kTypeNames) {
        if (known == name) return type;
    }
    return std::nullopt;
}

// Each value becomes an object with a name, a type and a value. Null and Other carry no value and
// decode with zeroed fields. dump(-1) writes one line and escapes newlines inside strings, which
// keeps one event per line.
std::string EncodeStoredEvent(const StoredEvent& event) {
    Json data = Json::array();
    for (const auto& [name, value] : event.data) {
        Json item = {{"name", name}, {"type", EventValueTypeName(value.type)}};
        if (value.type == EventValueType::String) {
            item["value"] = value.text;
        } else if (IsSigned(value.type)) {
            item["value"] = value.integer;
        } else if (value.type != EventValueType::Null && value.type != EventValueType::Other) {
            item["value"] = value.number;
        }
        data.push_back(std::move(item));
    }
    const Json line = {{"recordId", event.recordId},
                       {"timeCreated", event.timeCreated},
                       {"eventId", event.eventId},
                       {"data", std::move(data)}};
    // Invalid UTF-8 is written as U+FFFD, as the system's log holds only UTF-16 text.
    return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<StoredEvent> DecodeStoredEvent(std::string_view line) {
    // Without exceptions, bad JSON yields a discarded value. That value is not an object, so the
    // line is rejected without throwing.
    const Json json = Json::parse(line, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    const auto unsignedField = [&](const char* name) -> std::optional<uint64_t> {
        const auto field = json.find(name);
        // A negative or fractional number, or a string, fails.
        if (field == json.end() || !field->is_number_unsigned()) return std::nullopt;
        return field->get<uint64_t>();
    };
    const auto recordId = unsignedField("recordId");
    const auto timeCreated = unsignedField("timeCreated");
    const auto eventId = unsignedField("eventId");
    const auto data = json.find("data");
    // An event id above 0xFFFF is refused because it renders as UInt16.
    if (!recordId || !timeCreated || !eventId || *eventId > 0xFFFF || data == json.end() || !data->is_array()) {
        return std::nullopt;
    }
    StoredEvent event{*recordId, *timeCreated, static_cast<uint32_t>(*eventId), {}};
    // One bad item drops the whole event, not just that item.
    for (const Json& item : *data) {
        if (!item.is_object() || !item.contains("name") || !item["name"].is_string() || !item.contains("type") ||
            !item["type"].is_string()) {
            return std::nullopt;
        }
        const auto type = EventValueTypeFromName(item["type"].get<std::string>());
        if (!type) return std::nullopt;
        EventValue value;
        value.type = *type;
        const auto stored = item.find("value");
        if (*type == EventValueType::String) {
            if (stored == item.end() || !stored->is_string()) return std::nullopt;
            value.text = stored->get<std::string>();
        } else if (IsSigned(*type)) {
            if (stored == item.end() || !stored->is_number_integer()) return std::nullopt;
            // A non-negative integer parses as unsigned. Above INT64_MAX, for example
            // 9223372036854775808, it cannot fit int64 and is refused before get<int64_t> would
            // wrap it.
            if (stored->is_number_unsigned() &&
                stored->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
                return std::nullopt;
            }
            value.integer = stored->get<int64_t>();
        } else if (*type != EventValueType::Null && *type != EventValueType::Other) {
            // Unsigned and FileTime values need a non-negative integer, so a negative number in a
            // UInt32 field drops the event.
            if (stored == item.end() || !stored->is_number_unsigned()) return std::nullopt;
            value.number = stored->get<uint64_t>();
        }
        // Example: Int8 with 200 parses as an integer but fails here.
        if (!FitsType(value.type, value.integer, value.number)) return std::nullopt;
        event.data.emplace_back(item["name"].get<std::string>(), std::move(value));
    }
    return event;
}

// The exclusive lock covers both reading the lines and writing the new one, so two writers never
// take the same record id. The id is one above the highest decoded, starting at 1 in an empty or
// cleared channel. It is written back into event for the caller.
uint32_t AppendStoredEvent(const std::string& channel, StoredEvent& event) {
    const std::string folder = ChannelFolder();
    // Makes only this last folder, with mode 0700; one that already exists is accepted. If the
    // state directory itself is missing, mkdir fails and that error is returned.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return WindowsErrorFromErrno(errno, folder);
    const std::string path = ChannelPath(channel);
    // Read and write access, because the existing lines are read first. O_APPEND puts the write at
    // the end whatever the read offset.
    const UniqueFd file(open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file) return WindowsErrorFromErrno(errno, path);
    LockFile(file.get(), LOCK_EX);
    const std::string existing = ReadAll(file.get());
    uint64_t last = 0;
    // The highest id is used, not the last line's, so ids keep rising even if the lines are out of
    // order.
    for (const StoredEvent& stored : DecodeChannel(existing)) last = std::max(last, stored.recordId);
    event.recordId = last + 1;
    // A line cut short by a crash is ended first, so that it cannot swallow this event.
    const std::string line =
        (existing.empty() || existing.back() == '\n' ? "" : "\n") + EncodeStoredEvent(event) + "\n";
    if (!WriteAll(file.get(), line)) return WindowsErrorFromErrno(errno, path);
    return 0;
}

// Truncates rather than deletes, so the channel still exists and later queries find no events in
// it. The exclusive lock waits for readers holding the shared lock.
uint32_t ClearEventChannel(const std::string& channel) {
    const std::string path = ChannelPath(channel);
    const UniqueFd file(open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file) return errno == ENOENT ? kErrorEvtChannelNotFound : WindowsErrorFromErrno(errno, path);
    LockFile(file.get(), LOCK_EX);
    if (ftruncate(file.get(), 0) != 0) return WindowsErrorFromErrno(errno, path);
    return 0;
}

IEventLog& SystemEventLog() {
    static StandInEventLog log;
    return log;
}

}  // namespace qvsky::platform
