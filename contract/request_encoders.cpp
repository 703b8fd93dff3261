/*
 * Builds two request payloads. The preferences encoder checks the normalised text against the
 * payload bound before it appends the flag. A list's maximum count is clamped from above only, so
 * 0 goes out unchanged.
 */
#include "contract/request_encoders.h"

#include <algorithm>

#include "contract/normalizers.h"
#include "contract/payload_limits.h"

namespace qvsky::agent_contract {

PayloadBytes EncodeDesktopDisplayPreferences(const DesktopDisplayPreferences& preferences) {
    PayloadBytes payload;
    if (!WritePayloadString(payload, NormalizeLanguageTag(preferences.languageCode)) ||
        !FitsPayloadLimit(payload.size(), 1, kMaxPayloadSize)) {
        return {};
    }
    WritePayloadBool(payload, preferences.showBlockNotifications);
    return payload;
}

PayloadBytes EncodeMaxCountPayload(uint32_t maxCount) {
    PayloadBytes payload;
    WritePayloadU32(payload, std::min<uint32_t>(maxCount, static_cast<uint32_t>(kMaxListRecords)));
    return payload;
}

}  // namespace qvsky::agent_contract
