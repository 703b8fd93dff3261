// The cloud's replies are outside input. The first byte picks the reader: even, the status reply
// reader; odd, the statistics count. A reply the status reader accepts must give a result within
// its ranges: the defaults without a policy, no timed or indefinite pause when pausing is not
// allowed, a deadline of -1 or more.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "service/cloud/statistics_client.h"
#include "service/cloud/status_reply.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

void CheckStatusReply(const std::string& body) {
    qvsky::service::CloudStatusResult result;
    try {
        qvsky::service::ReadStatusReply(body, result, [](const std::string&) {});
    } catch (const std::exception&) {
        return;
    }
    if (!result.pausePolicyPresent) {
        Require(result.userPauseAllowed && result.maxPauseSeconds == 604800 && result.indefinitePauseAllowed);
        Require(!result.cloudPauseDeadlinePresent && result.cloudPauseDeadline == 0);
    }
    if (!result.userPauseAllowed) Require(result.maxPauseSeconds == 0 && !result.indefinitePauseAllowed);
    Require(result.cloudPauseDeadline >= -1);
    if (!result.cloudPauseDeadlinePresent) Require(result.cloudPauseDeadline == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        CheckStatusReply(body);
    } else {
        try {
            (void)qvsky::service::ParseKnownThreatCount(body);
        } catch (const std::exception&) {
        }
    }
    return 0;
}
