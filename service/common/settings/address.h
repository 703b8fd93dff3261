// Address texts as the whole service reads them: the configuration's allow list, failed-logon
// records and quarantine rules. One parser, so that every part agrees on what an address is.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qvsky::service {

struct IpAddress {
    int family = 0;                   // 4 or 6
    std::array<uint8_t, 16> bytes{};  // IPv4: the four bytes first, then zeros
};

// Trims ASCII white space, unwraps "[...]" and cuts an IPv6 zone at the first "%".
std::string NormalizeAddressText(std::string_view text);

// The dotted IPv4 form (four decimal parts, no leading zeros) or an IPv6 text of RFC 4291; an
// IPv4-mapped IPv6 address is family 4. Empty text, "-" and the all-zero address fail: the reader
// of failed-logon records and quarantine rules, where an unspecified address is never a peer.
bool ParseIpAddress(std::string_view text, IpAddress& address);

// The same forms, the all-zero addresses ("0.0.0.0", "::") included: the reader of the
// configuration file's allow list, where such an entry is a valid address and must not make the
// file unloadable. What the quarantine does with it is its own rule.
bool ParseConfiguredAddress(std::string_view text, IpAddress& address);

// The canonical text (dotted decimal; RFC 5952 lower-case compressed IPv6); empty on failure.
std::string FormatIpAddress(std::string_view text);

// True for 127.0.0.0/8, ::1 and any text that does not parse (it is never banned).
bool IsLoopbackAddress(std::string_view text);

}  // namespace qvsky::service
