/*
 * Turns enriched block notifications into blocked-connection records and publishes each batch as
 * ConnectionBlocked events. A record must carry a whole positive decimal time and a country code
 * the normalizer accepts. The converted record gets count 1 and a block type of "Domain" or "IP",
 * then passes through the contract normalizer. Publishing converts record by record, skips those
 * that do not convert, and keeps one wait flag across the batch.
 */
#include "service/core/enriched_notification.h"

#include <charconv>
#include <cstdint>
#include <string_view>

#include "contract/block_fields.h"
#include "contract/event_builders.h"
#include "contract/normalizers.h"

namespace qvsky::service {
namespace {

constexpr std::string_view kDomainBlockType = "Domain";
constexpr std::string_view kAddressBlockType = "IP";

bool IsLeadingSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The whole text as one signed 64-bit decimal, after optional white space and one sign.
std::optional<int64_t> ParseWholeInt64(std::string_view text) {
    // from_chars accepts neither leading white space nor a plus sign, so both are stripped by hand
    // first.
    size_t start = 0;
    while (start < text.size() && IsLeadingSpace(text[start])) ++start;
    text.remove_prefix(start);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // A digit must follow the plus, so "+-5" is refused instead of reaching from_chars as
        // "-5".
        if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    }
    int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [next, error] = std::from_chars(text.data(), end, value);
    // Trailing text, as in "12x", and values outside the 64-bit range both give nothing.
    if (error != std::errc() || next != end) return std::nullopt;
    return value;
}

}  // namespace

std::optional<agent_contract::BlockedConnectionRecord> ConvertEnrichedNotification(
    const EnrichedNotificationRecord& record) {
    if (!record.enriched) return std::nullopt;
    const std::optional<int64_t> time = ParseWholeInt64(record.timestamp);
    // Zero and negative times, such as "-5", are refused here.
    if (!time || *time <= 0) return std::nullopt;
    std::optional<std::string> country = agent_contract::NormalizeCountryCode(record.countryCode);
    if (!country) return std::nullopt;

    agent_contract::BlockedConnectionRecord converted;
    converted.unixTimestamp = *time;
    converted.direction = agent_contract::ParseBlockDirection(record.direction);
    converted.address = record.address;
    converted.hostname = record.hostname;
    converted.reason = record.reason;
    converted.countryCode = std::move(*country);
    converted.blockType = std::string(record.isDomain ? kDomainBlockType : kAddressBlockType);
    converted.count = 1;
    return agent_contract::NormalizeBlockedConnectionRecord(std::move(converted));
}

void PublishConnectionBlockedBatch(const std::vector<EnrichedNotificationRecord>& batch,
                                   const AgentEventPublisher& publish) {
    if (!publish) return;
    bool wait = true;
    for (const EnrichedNotificationRecord& record : batch) {
        std::optional<agent_contract::BlockedConnectionRecord> converted = ConvertEnrichedNotification(record);
        if (!converted) continue;
        const bool delivered = publish(agent_contract::MakeConnectionBlockedEvent(std::move(*converted)), wait);
        // A record that fails to convert leaves the flag as it is. Once cleared, the flag stays
        // cleared for the rest of the batch, and the next call starts out waiting again.
        if (wait && !delivered) wait = false;
    }
}

}  // namespace qvsky::service
