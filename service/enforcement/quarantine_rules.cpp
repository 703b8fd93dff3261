// Quarantine rules: the id, the rule record and the chunked driver requests.
#include "service/enforcement/quarantine_rules.h"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace qvsky::service {
namespace {

// Any fixed text serves: ids need only be stable within a service run, whose start clears the
// driver's address rules.
constexpr std::string_view kRuleIdPrefix = "QVSky.RdpQuarantine.v1";
// Every rule id hashes this prefix first, so changing its text changes every id the service makes.
// The assertion fails the build if the length drifts.
static_assert(kRuleIdPrefix.size() == 22);

// These are the standard FNV-1a 64-bit offset basis and prime that the hash below starts from and
// multiplies by.
constexpr uint64_t kFnvOffsetBasis = 0xCBF29CE484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;

constexpr int64_t kUnitsPerSecond = 10'000'000;
// This is the gap between the Windows epoch (1601) and the Unix epoch (1970). Adding it turns a
// Unix-based time into Windows system time.
constexpr int64_t kSecondsFrom1601To1970 = 11'644'473'600;

// Each byte is XORed in and then the hash is multiplied by the prime. Feeding the prefix and the
// address in two calls therefore gives the hash of their concatenation.
void Hash(uint64_t& hash, std::string_view text) {
    for (const char c : text) {
        hash ^= static_cast<uint8_t>(c);
        hash *= kFnvPrime;
    }
}

}  // namespace

uint64_t MakeQuarantineRuleId(std::string_view canonicalAddress) {
    uint64_t hash = kFnvOffsetBasis;
    Hash(hash, kRuleIdPrefix);
    Hash(hash, canonicalAddress);
    // The high word ORs the fixed bits with hash bits kept by the 0xAFFF mask. Because the fixed
    // part is nonzero, the id is never 0. The low word is the hash's low 32 bits unchanged.
    const uint64_t high = 0x52445000ull | ((hash >> 32) & 0xAFFFull);
    return high << 32 | (hash & 0xFFFFFFFFull);
}

int64_t QuarantineRuleExpiry(int64_t expiresAt) {
    // Within the last second below the bound, rounding up would pass the bound and overflow.
    if (expiresAt > kLastRepresentableExpiry - kUnitsPerSecond) return std::numeric_limits<int64_t>::max();
    // This is a ceiling division to whole seconds before adding the epoch gap. For example, 25
    // units gives (25 + 9,999,999) / 10,000,000 = 1 second, then (1 + 11,644,473,600) ×
    // 10,000,000.
    return ((expiresAt + kUnitsPerSecond - 1) / kUnitsPerSecond + kSecondsFrom1601To1970) * kUnitsPerSecond;
}

_IP_RULE MakeQuarantineRule(uint64_t ruleId, const IpAddress& address, int64_t expiresAt) {
    _IP_RULE rule{};
    rule.Version = IP_RULE_VERSION;
    rule.Size = sizeof(_IP_RULE);
    rule.Id = ruleId;
    rule.Action = IP_RULE_ACTION_BLOCK;
    rule.Direction = IP_RULE_DIRECTION_INBOUND;
    rule.Family = address.family == 6 ? IP_RULE_FAMILY_IPV6 : IP_RULE_FAMILY_IPV4;
    rule.Flags = IP_RULE_FLAG_REMOTE_ADDRESS | IP_RULE_FLAG_PROTOCOL;
    rule.Protocol = 6;  // TCP: Remote Desktop's transport
    std::copy(address.bytes.begin(), address.bytes.end(), rule.RemoteAddress);
    rule.Expiry = QuarantineRuleExpiry(expiresAt);
    return rule;
}

bool AddQuarantineRules(agent_contract::IEnforcementClient& client, const std::vector<_IP_RULE>& rules,
                        std::vector<uint64_t>* appliedIds) {
    // Rules go out in order, at most 256 per request. For example, 600 rules are sent as 256, 256
    // and 88.
    for (size_t begin = 0; begin < rules.size(); begin += kQuarantineRulesPerRequest) {
        const size_t end = std::min(rules.size(), begin + kQuarantineRulesPerRequest);
        const std::vector<_IP_RULE> chunk(rules.begin() + static_cast<std::ptrdiff_t>(begin),
                                          rules.begin() + static_cast<std::ptrdiff_t>(end));
        // Chunks sent before a refused one stay with the driver, and their ids are already in
        // appliedIds. The chunks after the refused one are never sent.
        if (!client.AddIpRules(chunk)) return false;
        if (appliedIds != nullptr) {
            for (const _IP_RULE& rule : chunk) appliedIds->push_back(rule.Id);
        }
    }
    return true;
}

bool RemoveQuarantineRules(agent_contract::IEnforcementClient& client, const std::vector<uint64_t>& ruleIds) {
    // Removals use the same chunking. A false result does not say which earlier chunks the driver
    // already removed, so callers retry with the whole list.
    for (size_t begin = 0; begin < ruleIds.size(); begin += kQuarantineRulesPerRequest) {
        const size_t end = std::min(ruleIds.size(), begin + kQuarantineRulesPerRequest);
        if (!client.RemoveIpRules(std::vector<uint64_t>(ruleIds.begin() + static_cast<std::ptrdiff_t>(begin),
                                                        ruleIds.begin() + static_cast<std::ptrdiff_t>(end)))) {
            return false;
        }
    }
    return true;
}

}  // namespace qvsky::service
