// Address parsing without the socket library, so both builds read a text the same way. The
// accepted forms are those of inet_pton: strict dotted quads, and IPv6 with one "::" and an
// optional dotted tail.
#include "service/common/settings/address.h"

#include <algorithm>
#include <optional>

#include "contract/ascii_whitespace.h"

namespace qvsky::service {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a non-hex character; callers reject on a negative value.
int HexValue(char c) {
    if (IsDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Accepts exactly four decimal parts joined by single dots, consuming the whole text.
std::optional<std::array<uint8_t, 4>> ParseIpv4(std::string_view text) {
    std::array<uint8_t, 4> out{};
    size_t part = 0;
    size_t i = 0;
    while (true) {
        // An empty part or a non-digit fails here, which rejects "1..2.3" and "1.2.3".
        if (i >= text.size() || !IsDigit(text[i])) return std::nullopt;
        // A leading zero is allowed only as the whole part: "01" would be read as octal elsewhere.
        if (text[i] == '0' && i + 1 < text.size() && IsDigit(text[i + 1])) return std::nullopt;
        unsigned value = 0;
        while (i < text.size() && IsDigit(text[i])) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            // Checked after each digit, so "256" fails at its third digit and long digit runs
            // never overflow.
            if (value > 255) return std::nullopt;
            ++i;
        }
        out[part++] = static_cast<uint8_t>(value);
        if (part == 4) break;
        if (i >= text.size() || text[i] != '.') return std::nullopt;
        ++i;
    }
    if (i != text.size()) return std::nullopt;
    return out;
}

// Writes groups into bytes left to right and remembers where "::" stood; afterwards the bytes
// after the gap move to the end and the gap is zero-filled.
std::optional<std::array<uint8_t, 16>> ParseIpv6(std::string_view text) {
    std::array<uint8_t, 16> out{};
    size_t filled = 0;          // bytes written so far
    std::optional<size_t> gap;  // where "::" stood, in bytes
    size_t i = 0;
    if (text.size() >= 2 && text[0] == ':' && text[1] == ':') {
        gap = 0;
        i = 2;
        if (i == text.size()) return out;  // "::" alone: all zeros
    } else if (!text.empty() && text[0] == ':') {
        return std::nullopt;
    }
    while (i < text.size()) {
        // A group with a dot is the dotted tail and must end the text.
        const size_t end = std::min(text.find(':', i), text.size());
        const std::string_view group = text.substr(i, end - i);
        if (group.find('.') != std::string_view::npos) {
            if (end != text.size() || filled + 4 > 16) return std::nullopt;
            const auto v4 = ParseIpv4(group);
            if (!v4) return std::nullopt;
            std::copy(v4->begin(), v4->end(), out.begin() + static_cast<ptrdiff_t>(filled));
            filled += 4;
            i = end;
            break;
        }
        // Rejects an empty group (three colons in a row), more than four hex digits ("12345::1")
        // and a ninth group.
        if (group.empty() || group.size() > 4 || filled + 2 > 16) return std::nullopt;
        unsigned value = 0;
        for (const char c : group) {
            const int digit = HexValue(c);
            if (digit < 0) return std::nullopt;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        out[filled++] = static_cast<uint8_t>(value >> 8);
        out[filled++] = static_cast<uint8_t>(value);
        i = end;
        if (i == text.size()) break;
        ++i;  // the colon
        // A colon right after a group's colon is the "::"; its byte position is recorded, and a
        // second one fails ("1::2::3").
        if (i < text.size() && text[i] == ':') {
            if (gap) return std::nullopt;  // a second "::"
            gap = filled;
            ++i;
            if (i == text.size()) break;
        } else if (i == text.size()) {
            return std::nullopt;  // a trailing single colon
        }
    }
    if (gap) {
        // "1:2:3:4:5:6:7::8" fills all 16 bytes, leaving "::" standing for nothing, so it fails.
        if (filled == 16) return std::nullopt;  // "::" must stand for at least one group
        const size_t tail = filled - *gap;
        // Example "2001:db8::1": filled is 6, gap is 4, tail is 2; bytes 4 and 5 move to 14 and
        // 15, and bytes 4 to 13 become zero.
        std::copy_backward(out.begin() + static_cast<ptrdiff_t>(*gap), out.begin() + static_cast<ptrdiff_t>(filled),
                           out.end());
        std::fill(out.begin() + static_cast<ptrdiff_t>(*gap), out.end() - static_cast<ptrdiff_t>(tail), 0);
    } else if (filled != 16) {
        return std::nullopt;
    }
    return out;
}

}  // namespace

// Brackets are removed only when both ends are present ("[" stays); the zone is cut after
// unwrapping, so "[fe80::1%12]" gives "fe80::1".
std::string NormalizeAddressText(std::string_view text) {
    std::string normal = TrimAsciiWhitespace(text);
    if (normal.size() >= 2 && normal.front() == '[' && normal.back() == ']')
        normal = normal.substr(1, normal.size() - 2);
    const size_t zone = normal.find('%');
    if (zone != std::string::npos) normal.resize(zone);
    return normal;
}

bool ParseConfiguredAddress(std::string_view text, IpAddress& address) {
    const std::string normal = NormalizeAddressText(text);
    // IPv4 is tried first; a text fit for neither form returns false and leaves address untouched.
    if (normal.empty() || normal == "-") return false;
    IpAddress parsed;
    if (const auto v4 = ParseIpv4(normal)) {
        parsed.family = 4;
        std::copy(v4->begin(), v4->end(), parsed.bytes.begin());
    } else if (const auto v6 = ParseIpv6(normal)) {
        // The IPv4-mapped prefix, ten zero bytes then 0xFF 0xFF, turns "::ffff:c000:0207" into
        // family 4 with bytes 192.0.2.7.
        static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (std::equal(kMappedPrefix, kMappedPrefix + 12, v6->begin())) {
            parsed.family = 4;
            std::copy(v6->begin() + 12, v6->end(), parsed.bytes.begin());
        } else {
            parsed.family = 6;
            parsed.bytes = *v6;
        }
    } else {
        return false;
    }
    address = parsed;
    return true;
}

bool ParseIpAddress(std::string_view text, IpAddress& address) {
    IpAddress parsed;
    if (!ParseConfiguredAddress(text, parsed)) return false;
    if (std::all_of(parsed.bytes.begin(), parsed.bytes.end(), [](uint8_t b) { return b == 0; })) return false;
    address = parsed;
    return true;
}

// Parses the text again with the strict reader, so an unspecified address also formats as empty.
std::string FormatIpAddress(std::string_view text) {
    IpAddress address;
    if (!ParseIpAddress(text, address)) return {};
    if (address.family == 4) {
        std::string out;
        for (int i = 0; i < 4; ++i) {
            if (i > 0) out.push_back('.');
            out += std::to_string(address.bytes[static_cast<size_t>(i)]);
        }
        return out;
    }
    uint16_t groups[8];
    for (size_t i = 0; i < 8; ++i)
        groups[i] = static_cast<uint16_t>(address.bytes[2 * i] << 8 | address.bytes[2 * i + 1]);
    // The longest run of two or more zero groups is written as "::" (the first of equal runs).
    int bestStart = -1, bestLength = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // The strict ">" keeps the first of equal runs, and ">= 2" leaves a single zero group
        // written as "0". Example "2001:db8:0:0:1:0:0:1" has runs at groups 2 and 5, each of
        // length two, so the first one is compressed.
        if (j - i > bestLength && j - i >= 2) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out += "::";
            // Skips the rest of the run; the next group adds no colon because the text already
            // ends with one.
            i += bestLength - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out.push_back(':');
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int digit = (groups[i] >> shift) & 0xF;
            // Leading zero digits are dropped, but the last digit is always written, so a zero
            // group becomes "0".
            if (digit != 0 || started || shift == 0) {
                out.push_back(kHex[digit]);
                started = true;
            }
        }
    }
    return out;
}

bool IsLoopbackAddress(std::string_view text) {
    IpAddress address;
    // Text that does not parse counts as loopback, so it is never treated as a remote peer.
    if (!ParseIpAddress(text, address)) return true;
    // Any address starting with 127, including one read from its IPv4-mapped IPv6 form.
    if (address.family == 4) return address.bytes[0] == 127;
    static constexpr std::array<uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return address.bytes == kLoopback6;
}

}  // namespace qvsky::service
