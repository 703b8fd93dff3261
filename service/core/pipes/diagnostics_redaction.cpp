/*
 * Masks secrets in diagnostic text with two passes, each copying a string_view into a new string.
 * RedactSecretValues finds a key name, an optional quote and a separator, and replaces the value
 * up to a terminator. RedactHexTokens replaces runs of exactly 64 hex digits.
 * RedactDiagnosticValue runs them in that order and only then turns CR and LF into spaces, so a
 * line break still ends a secret value first.
 */
#include "service/core/pipes/diagnostics_redaction.h"

#include <array>

namespace qvsky::service {
namespace {

// These are tried in this order with no word boundary, so "monkey" matches at its "key". They are
// lower case because only the text side is folded.
constexpr std::array<std::string_view, 2> kSecretKeyNames = {"token", "key"};
constexpr std::string_view kSecretReplacement = "<redacted-secret>";
constexpr std::string_view kTokenReplacement = "<redacted-token>";
constexpr size_t kTokenLength = 64;

bool IsWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool IsQuote(char c) { return c == '"' || c == '\''; }

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

size_t SkipWhiteSpace(std::string_view text, size_t q) {
    while (q < text.size() && IsWhiteSpace(text[q])) ++q;
    return q;
}

}  // namespace

bool IsSecretValueTerminator(char c) {
    return c == '"' || c == '&' || c == '\'' || c == ')' || c == ',' || c == ';' || c == ']' || IsWhiteSpace(c);
}

// On a match, length is the name's size, e.g. 5 for "TOKEN" at position 1 of "xTOKEN". It is left
// untouched on false. RedactSecretValues keeps position below text.size(), so the subtraction
// cannot wrap.
bool MatchSecretKeyName(std::string_view text, size_t position, size_t& length) {
    for (const std::string_view name : kSecretKeyNames) {
        if (text.size() - position < name.size()) continue;
        bool same = true;
        for (size_t i = 0; i < name.size() && same; ++i) same = AsciiLower(text[position + i]) == name[i];
        if (same) {
            length = name.size();
            return true;
        }
    }
    return false;
}

std::string RedactSecretValues(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t mark = 0;
    while (mark < text.size()) {
        size_t length = 0;
        if (MatchSecretKeyName(text, mark, length)) {
            size_t q = SkipWhiteSpace(text, mark + length);
            // One quote is skipped, as in "\"token\"=", where it closes a quoted key name.
            if (q < text.size() && IsQuote(text[q])) q = SkipWhiteSpace(text, q + 1);
            if (q < text.size() && (text[q] == '=' || text[q] == ':')) {
                // The key, its quote and the separator are copied unchanged, and so are the white
                // space and one opening quote after it, so only the value is replaced.
                out.append(text.substr(mark, q + 1 - mark));
                ++q;
                while (q < text.size() && IsWhiteSpace(text[q])) out.push_back(text[q++]);
                if (q < text.size() && IsQuote(text[q])) out.push_back(text[q++]);
                out.append(kSecretReplacement);
                while (q < text.size() && !IsSecretValueTerminator(text[q])) ++q;
                mark = q;
                continue;
            }
        }
        // Without a separator only one character is copied, so names later in the same word are
        // still tried. For example, "token-x=1" stays as it is.
        out.push_back(text[mark++]);
    }
    return out;
}

std::string RedactHexTokens(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        // A run must start after a non-hex character, so the tail of a longer run is never taken
        // for a token. This branch also copies the character right after a replaced token.
        if (i > 0 && IsHexDigit(text[i - 1])) {
            out.push_back(text[i++]);
            continue;
        }
        // The run must be exactly 64 long, ending at the text's end or at a non-hex character.
        // With 65 digits, offset 0 fails here and every later offset follows a hex digit.
        bool token =
            text.size() - i >= kTokenLength && (i + kTokenLength == text.size() || !IsHexDigit(text[i + kTokenLength]));
        for (size_t k = 0; token && k < kTokenLength; ++k) token = IsHexDigit(text[i + k]);
        if (token) {
            out.append(kTokenReplacement);
            i += kTokenLength;
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

std::string RedactDiagnosticValue(std::string_view text) {
    // The secret pass comes first, so "token=" followed by 64 hex digits becomes
    // "<redacted-secret>".
    std::string value = RedactHexTokens(RedactSecretValues(text));
    for (char& c : value) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return value;
}

}  // namespace qvsky::service
