// Builders of the requests the device receives (hash batches, address-rule add and remove requests)
// and of the rule records they carry, for the tests and benchmarks that drive the store and the rule
// table directly and through the device. Hosted code only.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "driver/include/qvwarden_device.h"
#include "driver/kernel/kernel.h"

// `header` as u32 words, then the bytes of `items`, then `extra` zero bytes: the layout of every
// request that carries a count and its records.
template <typename Item>
std::vector<UCHAR> RequestBytes(std::initializer_list<uint32_t> header, const std::vector<Item>& items,
                                size_t extra = 0) {
    const size_t headerBytes = header.size() * sizeof(uint32_t);
    std::vector<UCHAR> bytes(headerBytes + items.size() * sizeof(Item) + extra);
    std::memcpy(bytes.data(), header.begin(), headerBytes);
    if (!items.empty()) std::memcpy(bytes.data() + headerBytes, items.data(), items.size() * sizeof(Item));
    return bytes;
}

// A _HASH_BATCH of `pairs`.
inline std::vector<UCHAR> MakeHashBatch(const std::vector<_HASH_ENTRY>& pairs) {
    return RequestBytes({static_cast<uint32_t>(pairs.size())}, pairs);
}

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

inline std::vector<UCHAR> RuleRequest(const std::vector<_IP_RULE>& rules, uint32_t version = IP_RULE_REQUEST_VERSION,
                                      size_t extra = 0) {
    return RequestBytes({version, static_cast<uint32_t>(rules.size())}, rules, extra);
}

inline std::vector<UCHAR> RemoveRequest(const std::vector<uint64_t>& ids, uint32_t version = IP_RULE_REQUEST_VERSION) {
    return RequestBytes({version, static_cast<uint32_t>(ids.size())}, ids);
}
