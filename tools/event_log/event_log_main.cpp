// QVSkyEventLog (Linux): writes events into the event log stand-in's channels in the state
// directory, for tests, the demo and the soak, so that a running service's logon monitor reads
// them as it would read Windows' own log.
//   QVSkyEventLog append CHANNEL EVENT-ID [--time UNIX-SECONDS] [--count N] [NAME=TYPE:VALUE ...]
//   QVSkyEventLog clear CHANNEL
// TYPE is one of the stand-in's value types (String, UInt32, Int64, FileTime, Null, ...). The
// creation time defaults to now. `clear` empties the channel and restarts its record ids at 1.
// Example, ten failed Remote Desktop logons:
//   QVSkyEventLog append Security 4625 --count 10 LogonType=UInt32:10 IpAddress=String:198.51.100.23 IpPort=String:0
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "platform/event_log/event_log_linux.h"

namespace {

namespace p = qvsky::platform;

constexpr uint64_t kUnitsPerSecond = 10'000'000;
constexpr int64_t kSecondsFrom1601To1970 = 11'644'473'600;

int Usage() {
    std::fprintf(
        stderr,
        "usage: QVSkyEventLog append CHANNEL EVENT-ID [--time UNIX-SECONDS] [--count N] [NAME=TYPE:VALUE ...]\n"
        "       QVSkyEventLog clear CHANNEL\n");
    return 2;
}

template <typename Number>
std::optional<Number> ParseNumber(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// NAME=TYPE:VALUE; nothing when the text or the value does not fit the type.
std::optional<std::pair<std::string, p::EventValue>> ParseValue(std::string_view argument) {
    const size_t equals = argument.find('=');
    const size_t colon = argument.find(':', equals == std::string_view::npos ? 0 : equals);
    if (equals == std::string_view::npos || equals == 0 || colon == std::string_view::npos) return std::nullopt;
    const auto type = p::EventValueTypeFromName(argument.substr(equals + 1, colon - equals - 1));
    if (!type) return std::nullopt;
    const std::string_view text = argument.substr(colon + 1);
    p::EventValue value;
    value.type = *type;
    switch (*type) {
        case p::EventValueType::String:
            value.text = std::string(text);
            break;
        case p::EventValueType::Null:
        case p::EventValueType::Other:
            break;
        case p::EventValueType::Int8:
        case p::EventValueType::Int16:
        case p::EventValueType::Int32:
        case p::EventValueType::Int64: {
            const auto number = ParseNumber<int64_t>(text);
            if (!number) return std::nullopt;
            value.integer = *number;
            break;
        }
        default: {
            const auto number = ParseNumber<uint64_t>(text);
            if (!number) return std::nullopt;
            value.number = *number;
        }
    }
    // The stand-in's own reader decides what it accepts: a value it would refuse is refused here.
    p::StoredEvent probe{1, 0, 0, {{std::string(argument.substr(0, equals)), value}}};
    if (!p::DecodeStoredEvent(p::EncodeStoredEvent(probe))) return std::nullopt;
    return std::make_pair(std::string(argument.substr(0, equals)), value);
}

int Append(int argc, char** argv) {
    if (argc < 4) return Usage();
    const std::string channel = argv[2];
    const auto eventId = ParseNumber<uint16_t>(argv[3]);
    if (channel.empty() || !eventId) return Usage();
    int64_t unixSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    uint32_t count = 1;
    p::StoredEvent event;
    event.eventId = *eventId;
    for (int i = 4; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if ((argument == "--time" || argument == "--count") && i + 1 < argc) {
            const std::string_view number = argv[++i];
            const auto time = ParseNumber<int64_t>(number);
            const auto times = ParseNumber<uint32_t>(number);
            if (argument == "--time" && time && *time >= -kSecondsFrom1601To1970 && *time < (int64_t{1} << 40)) {
                unixSeconds = *time;
            } else if (argument == "--count" && times && *times > 0) {
                count = *times;
            } else {
                return Usage();
            }
            continue;
        }
        auto value = ParseValue(argument);
        if (!value) {
            std::fprintf(stderr, "QVSkyEventLog: not a value NAME=TYPE:VALUE: %s\n", argv[i]);
            return 2;
        }
        event.data.push_back(std::move(*value));
    }
    event.timeCreated = static_cast<uint64_t>(unixSeconds + kSecondsFrom1601To1970) * kUnitsPerSecond;
    for (uint32_t i = 0; i < count; ++i) {
        if (const uint32_t error = p::AppendStoredEvent(channel, event); error != 0) {
            std::fprintf(stderr, "QVSkyEventLog: cannot append to %s. Error: %u\n", channel.c_str(), error);
            return 1;
        }
        std::printf("%s record %llu\n", channel.c_str(), static_cast<unsigned long long>(event.recordId));
    }
    return 0;
}

int Clear(int argc, char** argv) {
    if (argc != 3) return Usage();
    if (const uint32_t error = p::ClearEventChannel(argv[2]); error != 0) {
        std::fprintf(stderr, "QVSkyEventLog: cannot clear %s. Error: %u\n", argv[2], error);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string_view command = argv[1];
    if (command == "append") return Append(argc, argv);
    if (command == "clear") return Clear(argc, argv);
    return Usage();
}
