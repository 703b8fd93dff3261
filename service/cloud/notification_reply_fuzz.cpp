// Feeds arbitrary reply bodies to the notification client (a status 200 for two pairs). Every record
// it accepts must meet the limits: address, host name and reason within 45, 255 and 100 bytes, and a
// country that is empty or two upper-case letters other than "XX"; the cache must hold the same.
#include <cstdint>
#include <string>

#include "platform/clock/clock_fake.h"
#include "service/cloud/notification_api_client.h"

namespace {

using namespace qvsky::service;

bool IsValidCountry(const std::string& code) {
    if (code.empty()) return true;
    return code.size() == 2 && code[0] >= 'A' && code[0] <= 'Z' && code[1] >= 'A' && code[1] <= 'Z' && code != "XX";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static qvsky::platform::FakeClock clock;
    const std::string reply(reinterpret_cast<const char*>(data), size);
    NotificationApiClient client(
        [](const std::string&) {}, {}, u"cloud.test", clock,
        [&reply](const HttpsRequestParameters&, const std::string&, uint32_t, HttpResponse& response, std::string&) {
            response.statusCode = 200;
            response.body = reply;
            return true;
        });
    BlockedItemDetailsMap out;
    client.ResolveNotifications("credential", "identity", {{1, 2}, {3, 4}}, out);
    for (const auto& [key, details] : out) {
        if (details.address.size() > kMaxNotificationAddressBytes ||
            details.hostname.size() > kMaxNotificationHostnameBytes ||
            details.reason.size() > kMaxNotificationReasonBytes || !IsValidCountry(details.countryCode)) {
            __builtin_trap();
        }
        BlockedItemDetails cached;
        if (!client.LookupRecord(key, cached) || !(cached == details)) __builtin_trap();
    }
    return 0;
}
