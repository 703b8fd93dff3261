/*
 * Normalises the text fields of a block event with ASCII-only helpers. The helpers ignore the
 * locale and never treat bytes from 0x80 up as letters. HistoryFieldText chains
 * SanitizeHistoryField and the shared trim.
 */
#include "contract/block_fields.h"

#include "contract/ascii_whitespace.h"

namespace qvsky::agent_contract {
namespace {

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char ToUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<std::string> NormalizeCountryCode(std::string_view text) {
    std::string code = TrimAsciiWhitespace(text);
    // A blank text yields an engaged empty string rather than nullopt, so "no code" stays valid.
    if (code.empty()) return code;
    if (code.size() != 2 || !IsAsciiLetter(code[0]) || !IsAsciiLetter(code[1])) return std::nullopt;
    code[0] = ToUpper(code[0]);
    code[1] = ToUpper(code[1]);
    // The check runs after upper-casing, so "xx" is rejected too; "  se \r\n" becomes "se", then
    // "SE".
    if (code == "XX") return std::nullopt;
    return code;
}

std::string SanitizeHistoryField(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // The cast matters: as a signed char, a byte from 0x80 up would be negative and pass the <
        // 0x20 test.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '|' || byte < 0x20) c = ' ';
    }
    return out;
}

// Sanitising comes first, so "|why|" becomes " why " and then "why"; trimming first would leave
// the bars.
std::string HistoryFieldText(std::string_view text) { return TrimAsciiWhitespace(SanitizeHistoryField(text)); }

BlockDirection ParseBlockDirection(std::string_view text) {
    std::string word = TrimAsciiWhitespace(text);
    for (char& c : word) c = ToLower(c);
    if (word == kInboundWord) return BlockDirection::Inbound;
    if (word == kOutboundWord) return BlockDirection::Outbound;
    return BlockDirection::Unknown;
}

}  // namespace qvsky::agent_contract
