// The driver side of a quarantine: the inbound block rule of a banned address, its stable id, and
// sending rules and removals in requests of at most the driver's 256 per request.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "driver/include/qvwarden_device.h"
#include "service/common/enforcement_client.h"
#include "service/common/settings/address.h"

namespace qvsky::service {

inline constexpr size_t kQuarantineRulesPerRequest = 256;

// Unix time in 100-ns units at and beyond which a ban's end is no longer a Windows system time.
inline constexpr int64_t kLastRepresentableExpiry = 9'106'927'300'860'000'000;

// FNV-1a 64 over our own prefix and the canonical address; never 0.
uint64_t MakeQuarantineRuleId(std::string_view canonicalAddress);

// The ban's end (100-ns units since 1970) as the rule's expiry: Windows system time rounded up to
// the whole second, so the driver never drops the rule before the ban ends; the largest signed
// 64-bit value (no expiry) where that time cannot be written.
int64_t QuarantineRuleExpiry(int64_t expiresAt);

// An inbound TCP block of every connection from `address`, on every port, until `expiresAt`.
_IP_RULE MakeQuarantineRule(uint64_t ruleId, const IpAddress& address, int64_t expiresAt);

// In order, in chunks; false at the first refused chunk. The ids of the accepted chunks are
// appended to `appliedIds` when given.
bool AddQuarantineRules(agent_contract::IEnforcementClient& client, const std::vector<_IP_RULE>& rules,
                        std::vector<uint64_t>* appliedIds = nullptr);
bool RemoveQuarantineRules(agent_contract::IEnforcementClient& client, const std::vector<uint64_t>& ruleIds);

}  // namespace qvsky::service
