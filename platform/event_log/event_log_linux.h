// Linux backend only: the event log stand-in's channels, for the tool that writes events into them.
// A channel is a file in the state directory's "eventlog" folder holding one JSON object per line:
//   {"recordId":7,"timeCreated":<file time>,"eventId":4625,
//    "data":[{"name":"LogonType","type":"UInt32","value":10},{"name":"IpAddress","type":"String","value":"..."}]}
// A channel exists once its file does. Every change holds the file's exclusive lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/event_log/event_log.h"

namespace qvsky::platform {

struct StoredEvent {
    uint64_t recordId = 0;
    uint64_t timeCreated = 0;  // file time
    uint32_t eventId = 0;
    std::vector<std::pair<std::string, EventValue>> data;  // by the names of the value paths
};

// The type names of the channel files ("String", "UInt32", "FileTime", ...).
std::string_view EventValueTypeName(EventValueType type);
std::optional<EventValueType> EventValueTypeFromName(std::string_view name);

// One line of a channel file and back; nothing for a line that is not a whole event.
std::string EncodeStoredEvent(const StoredEvent& event);
std::optional<StoredEvent> DecodeStoredEvent(std::string_view line);

// Appends `event` to the channel (created when missing) with the record id after the channel's
// last one (1 in an empty channel), which is stored into `event`. 0 or a Windows error.
uint32_t AppendStoredEvent(const std::string& channel, StoredEvent& event);

// Empties the channel, so that its record ids start again at 1 (a cleared log). 0 or a Windows error.
uint32_t ClearEventChannel(const std::string& channel);

}  // namespace qvsky::platform
