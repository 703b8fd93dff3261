// Builders of address-rule records and of the add and remove requests that carry them, for the tests
// that drive the rule table directly and through the device.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/include/qvwarden_device.h"
#include "driver/kernel/kernel.h"

// A quarantine rule: block remote IPv4 address 10.0.0.<lastOctet> in both directions, never expiring
// (family 4, specificity 2).
inline _IP_RULE QuarantineRule(uint64_t id, uint8_t lastOctet) {
    _IP_RULE rule{};
    rule.Version = IP_RULE_VERSION;
    rule.Size = sizeof(_IP_RULE);
    rule.Id = id;
    rule.Action = IP_RULE_ACTION_BLOCK;
    rule.Direction = IP_RULE_DIRECTION_BOTH;
    rule.Family = IP_RULE_FAMILY_IPV4;
    rule.Flags = IP_RULE_FLAG_REMOTE_ADDRESS;
    rule.RemoteAddress[0] = 10;
    rule.RemoteAddress[3] = lastOctet;
    return rule;
}

// The same, with the address 10.0.0.<id>.
inline _IP_RULE QuarantineRule(uint64_t id) { return QuarantineRule(id, static_cast<uint8_t>(id)); }

inline std::vector<UCHAR> RuleRequest(std::vector<_IP_RULE> rules, uint32_t version = IP_RULE_REQUEST_VERSION,
                                      size_t extra = 0) {
    const uint32_t header[2] = {version, static_cast<uint32_t>(rules.size())};
    std::vector<UCHAR> bytes(sizeof(header) + rules.size() * sizeof(_IP_RULE) + extra);
    std::memcpy(bytes.data(), header, sizeof(header));
    if (!rules.empty()) std::memcpy(bytes.data() + sizeof(header), rules.data(), rules.size() * sizeof(_IP_RULE));
    return bytes;
}

inline std::vector<UCHAR> RemoveRequest(std::vector<uint64_t> ids, uint32_t version = IP_RULE_REQUEST_VERSION) {
    const uint32_t header[2] = {version, static_cast<uint32_t>(ids.size())};
    std::vector<UCHAR> bytes(sizeof(header) + ids.size() * 8);
    std::memcpy(bytes.data(), header, sizeof(header));
    if (!ids.empty()) std::memcpy(bytes.data() + sizeof(header), ids.data(), ids.size() * 8);
    return bytes;
}
