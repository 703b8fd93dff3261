// How the logon monitor reads the typed values of an event: numbers, texts and times. The event
// log carries text that remote parties choose (addresses, client names), so every value is
// checked for its type and converted by these rules alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/event_log/event_log.h"

namespace qvsky::service {

// A decimal text of digits only that fits, or a number of a type that holds no negative or larger
// value than 32 bits (negative signed values and 64-bit values above 32 bits fail); any other type
// fails.
std::optional<uint32_t> EventValueToUnsigned32(const platform::EventValue& value);

// A file time (100-ns units since 1601) as 100-ns units since 1970, cut to the whole second.
int64_t EventTimeFromFileTime(uint64_t fileTime);

// Whether a connection event's "address:port" (IPv4) or "[address]:port" (IPv6) text is from
// `address`.
bool ClientIpMatchesAddress(std::string_view clientIp, std::string_view address);

}  // namespace qvsky::service
