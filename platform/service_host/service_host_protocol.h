// Linux only: the messages between a service program and the stand-in service manager, on the
// SOCK_SEQPACKET socket named by QVSKY_SERVICE_CONTROL (one datagram = one message).
//
// Every message starts with a u32 kind; all integers are little-endian u32.
//   program -> manager  Hello         kind 1, then the service name (UTF-8, rest of the message)
//   manager -> program  Start         kind 2, then the start arguments, each UTF-8 and NUL-terminated
//                                      (the first is the service name)
//   manager -> program  Refuse        kind 3, error number (the name is not the service started)
//   program -> manager  Status        kind 4, the seven ServiceStatus fields in declaration order
//   manager -> program  Control       kind 5, control, event type, session id
//   program -> manager  ControlReply  kind 6, the handler's result (1061 when none is registered)
// The dispatcher returns once the service main has returned; it closes the socket then.
#pragma once

#include <cstdint>

namespace qvsky::platform::service_protocol {

inline constexpr const char* kControlSocketVariable = "QVSKY_SERVICE_CONTROL";

enum MessageKind : uint32_t {
    kHello = 1,
    kStart = 2,
    kRefuse = 3,
    kStatus = 4,
    kControl = 5,
    kControlReply = 6,
};

inline constexpr uint32_t kMaxMessageBytes = 64 * 1024;

}  // namespace qvsky::platform::service_protocol
