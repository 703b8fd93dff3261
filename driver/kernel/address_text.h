// IP addresses written as text ("10.0.0.5", "2001:db8::1"), read for hosted code that builds
// connections by hand (tests, injected connections).
#pragma once

#include <array>
#include <cstdint>

namespace qvsky::kernel {

// The family (4 or 6) of the address in `text`, with its bytes in `bytes` (IPv4: the four octets
// first octet first, then zeros); 0, with `bytes` untouched, for text that is not an address.
int ParseAddressText(const char* text, std::array<uint8_t, 16>* bytes);

}  // namespace qvsky::kernel
