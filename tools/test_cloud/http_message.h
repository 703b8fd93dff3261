// The test cloud's view of one HTTP exchange: the request as read, the reply to write, and the form
// and path helpers its endpoints share.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qvsky::tools {

struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;

    // The header's value, or empty.
    std::string Header(const std::string& lowerName) const;
};

struct Reply {
    uint32_t status = 200;
    std::string body;
    std::string contentType = "application/octet-stream";
    bool sendLength = true;
    size_t truncateAt = std::string::npos;  // bytes of the body sent before closing
    uint32_t stallBeforeMs = 0;             // wait before anything is sent
    bool closeWithoutReply = false;         // after the stall

    static Reply Text(uint32_t status, std::string body) { return Reply{status, std::move(body), "text/plain"}; }
    static Reply Json(uint32_t status, std::string body) { return Reply{status, std::move(body), "application/json"}; }
};

std::string Lower(std::string text);

// application/x-www-form-urlencoded: '+' is a blank, %XX a byte; a broken escape is kept as it stands.
std::string FormDecode(const std::string& text);
std::map<std::string, std::string> ParseForm(const std::string& body);

// "a/b/c" as {"a", "b", "c"}.
std::vector<std::string> SplitPath(const std::string& path);

// The decimal number in `text`; throws std::invalid_argument for anything else (the server answers 500).
int64_t ParseNumber(const std::string& text);

}  // namespace qvsky::tools
