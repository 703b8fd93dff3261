// How the kernel layer serves a device to user mode on Linux (the stand-in for the driver's device
// "\\.\QVWarden"): the messages on the SOCK_SEQPACKET socket that the driver host serves (one
// connection = one open handle, one message = one datagram).
//
// All integers are little-endian. Every message starts with a u32 kind and a u64 request id chosen by the
// client; the ids of one connection's requests in flight must differ.
//   client -> host  Request   kind 1, id, u32 control code, u32 input length, u32 output length, then the
//                              first input bytes (as many as fit in one message)
//   client -> host  Data      kind 2, id, more input bytes; sent right after the Request until the input
//                              is complete (nothing else may come between)
//   client -> host  Cancel    kind 3, id of a request in flight (CancelIoEx); an id no longer in flight
//                              is ignored, since its reply may already be on the way
//   host -> client  Reply     kind 4, id, u32 NTSTATUS, u32 information, then the output bytes the I/O
//                              manager copied back (none for an error or warning status)
// Every request gets exactly one Reply, in the order the driver completes them: a read may stay pending
// while later requests of the same connection are answered. A message that breaks these rules ends the
// connection, and with it every request in flight on it (as a closed handle does).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvsky::kernel::device_socket {

enum MessageKind : uint32_t {
    kRequest = 1,
    kData = 2,
    kCancel = 3,
    kReply = 4,
};

// The bounds keep a hostile or broken client from making the host allocate without limit. The largest
// input the driver accepts is a hash batch of 100,000 pairs (1,600,004 bytes); the largest useful output
// is a read of 1024 block events (32 KiB).
inline constexpr uint32_t kMaxInputBytes = 2 * 1024 * 1024;
inline constexpr uint32_t kMaxOutputBytes = 64 * 1024;

// Kind and id, with which every message starts.
inline constexpr size_t kMessageHeaderBytes = 4 + 8;
inline constexpr size_t kRequestHeaderBytes = kMessageHeaderBytes + 4 + 4 + 4;
inline constexpr size_t kDataHeaderBytes = kMessageHeaderBytes;
inline constexpr size_t kCancelBytes = kMessageHeaderBytes;
inline constexpr size_t kReplyHeaderBytes = kMessageHeaderBytes + 4 + 4;

// One message never exceeds this, so it fits a Unix socket's default send buffer.
inline constexpr size_t kMaxMessageBytes = kReplyHeaderBytes + kMaxOutputBytes;

// The socket's file name inside the runtime directory.
inline constexpr const char* kSocketFileName = "QVWarden.device";

inline void PutU32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}
inline void PutU64(uint8_t* out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}
inline uint32_t GetU32(const uint8_t* in) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(in[i]) << (8 * i);
    return value;
}
inline uint64_t GetU64(const uint8_t* in) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
    return value;
}

inline void PutHeader(uint8_t* out, uint32_t kind, uint64_t id) {
    PutU32(out, kind);
    PutU64(out + 4, id);
}

}  // namespace qvsky::kernel::device_socket
