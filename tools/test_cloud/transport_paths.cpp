// The transport's test paths: each reply is shaped by the path alone.
#include "tools/test_cloud/transport_paths.h"

namespace qvsky::tools {
namespace {

// The first path argument read as a number, or 0 when the path ends at the prefix; any further
// arguments are ignored.
uint32_t Argument(const std::vector<std::string>& arguments) {
    return arguments.empty() ? 0 : static_cast<uint32_t>(ParseNumber(arguments[0]));
}

// The body cycles through the lowercase alphabet, so each byte's value shows its offset modulo 26:
// byte 27 is 'b'. A count of 0 gives an empty 200 reply.
Reply Bytes(uint32_t count) {
    Reply reply = Reply::Text(200, std::string(count, '\0'));
    for (size_t i = 0; i < reply.body.size(); ++i) reply.body[i] = static_cast<char>('a' + i % 26);
    return reply;
}

}  // namespace

void TransportPaths::AddRoutes(Router& router) {
    router.Add("/test/bytes/", [](const Request&, const auto& arguments) { return Bytes(Argument(arguments)); });
    router.Add("/test/nolength/", [](const Request&, const auto& arguments) {
        Reply reply = Bytes(Argument(arguments));
        reply.sendLength = false;
        return reply;
    });
    router.Add("/test/truncate/", [](const Request&, const auto& arguments) {
        Reply reply = Bytes(Argument(arguments));
        // Integer halving: 9 bytes give 4 and 1 byte gives 0, so a one-byte or empty body cuts off
        // at its start.
        reply.truncateAt = reply.body.size() / 2;
        return reply;
    });
    router.Add("/test/status/", [](const Request&, const auto& arguments) {
        const uint32_t status = Argument(arguments);
        return Reply::Text(status, "status " + std::to_string(status) + " body");
    });
    router.Add("/test/stall/", [](const Request&, const auto& arguments) {
        Reply reply = Reply::Text(200, "late");
        reply.stallBeforeMs = Argument(arguments);
        return reply;
    });
    router.Add("/test/hang/", [](const Request&, const auto& arguments) {
        // A default Reply is used here: only the delay and the close are set, with no status text
        // or body.
        Reply reply;
        reply.stallBeforeMs = Argument(arguments);
        reply.closeWithoutReply = true;
        return reply;
    });
    router.Add("/test/echo", [](const Request& request, const auto&) {
        // The echo is the method and path, one "name: value" line per header, a blank line, then
        // the request body unchanged.
        std::string body = request.method + " " + request.path + "\n";
        for (const auto& [name, value] : request.headers) body += name + ": " + value + "\n";
        return Reply::Text(200, body + "\n" + request.body);
    });
}

}  // namespace qvsky::tools
