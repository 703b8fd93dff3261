// Linux only: requests of the control side to the stand-in service manager, on the SOCK_SEQPACKET
// socket "service_manager.sock" in the runtime directory; one connection per request.
//
// A message is a u32 (little-endian) followed by fields, each UTF-8 text ended by a NUL; numbers
// travel as decimal text. Request: the operation, then its fields. Reply: the Windows error number
// (0 success), then the result's fields.
//   Ping                                    -> (nothing)
//   Open      name                          -> (nothing)
//   Create    name, display name, type, start type, binary path
//   Status    name                          -> the nine SERVICE_STATUS_PROCESS numbers in order
//   Config    name                          -> type, start type, error control, binary path, display name,
//                                              dependencies...
//   Start     name, arguments...
//   Control   name, control, event type, session id -> the nine status numbers (also on failure)
//   SetStart  name, start type
//   Delete    name
//   CreateConfigured name, display name, type, start type, error control, binary path, dependencies...
//   ChangeConfig     name, display name, type, start type, error control, binary path, dependencies...
//   SetStartAndPath  name, start type, binary path
//   SetFailureActions name, reset period, reboot message, command, then each action's type and delay
//   FailureActions   name                   -> reset period, reboot message, command, each action's
//                                              type and delay
//   SetNonCrashFlag  name, 0 or 1
//   NonCrashFlag     name                   -> 0 or 1
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvsky::platform::service_control_protocol {

inline constexpr const char* kSocketFileName = "service_manager.sock";
inline constexpr size_t kMaxMessageBytes = 64 * 1024;

enum Operation : uint32_t {
    kPing = 1,
    kOpen = 2,
    kCreate = 3,
    kStatus = 4,
    kConfig = 5,
    kStart = 6,
    kControl = 7,
    kSetStart = 8,
    kDelete = 9,
    kCreateConfigured = 10,
    kChangeConfig = 11,
    kSetStartAndPath = 12,
    kSetFailureActions = 13,
    kFailureActions = 14,
    kSetNonCrashFlag = 15,
    kNonCrashFlag = 16,
};

struct Message {
    uint32_t head = 0;
    std::vector<std::string> fields;
};

inline std::string Encode(const Message& message) {
    std::string bytes;
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((message.head >> shift) & 0xFF));
    for (const std::string& field : message.fields) {
        bytes.append(field.data(), field.size());
        bytes.push_back('\0');
    }
    return bytes;
}

// Nothing for a message shorter than its head or whose last field lacks its NUL.
inline std::optional<Message> Decode(std::string_view bytes) {
    if (bytes.size() < 4 || (bytes.size() > 4 && bytes.back() != '\0')) return std::nullopt;
    Message message;
    for (size_t i = 0; i < 4; ++i) message.head |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << (8 * i);
    for (size_t begin = 4; begin < bytes.size();) {
        const size_t end = bytes.find('\0', begin);
        message.fields.emplace_back(bytes.substr(begin, end - begin));
        begin = end + 1;
    }
    return message;
}

// A decimal u32 that uses the whole text; nothing otherwise.
inline std::optional<uint32_t> ParseNumber(std::string_view text) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(value);
}

}  // namespace qvsky::platform::service_control_protocol
