// Form decoding and path splitting for the test cloud's endpoints.
#include "tools/test_cloud/http_message.h"

#include <cctype>
#include <sstream>
#include <stdexcept>

namespace qvsky::tools {
namespace {

// Each hex digit is read in either case; -1 lets the caller keep a broken escape literally.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string Request::Header(const std::string& lowerName) const {
    const auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

std::string Lower(std::string text) {
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string FormDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
            out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::map<std::string, std::string> ParseForm(const std::string& body) {
    std::map<std::string, std::string> fields;
    std::stringstream stream(body);
    std::string pair;
    // A pair without '=' is dropped, and a repeated name keeps its last value. Decoding runs after
    // splitting, so an encoded "%26" stays inside its value.
    while (std::getline(stream, pair, '&')) {
        const size_t equals = pair.find('=');
        if (equals == std::string::npos) continue;
        fields[FormDecode(pair.substr(0, equals))] = FormDecode(pair.substr(equals + 1));
    }
    return fields;
}

std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::stringstream stream(path);
    // Empty segments are skipped, so "/a//b/" gives {"a", "b"}.
    for (std::string part; std::getline(stream, part, '/');)
        if (!part.empty()) parts.push_back(part);
    return parts;
}

int64_t ParseNumber(const std::string& text) {
    size_t used = 0;
    // std::stoll throws for text with no leading number and on overflow, and it accepts leading
    // blanks and a sign. The used check rejects trailing text such as "12x".
    const int64_t value = std::stoll(text, &used);
    if (used != text.size()) throw std::invalid_argument("not a number: " + text);
    return value;
}

}  // namespace qvsky::tools
