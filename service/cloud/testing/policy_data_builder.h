// Builds binary policy-data replies for tests and the test cloud: reset or incremental, IP and domain
// lists from addresses and names (or raw pairs), with the digest of the cache the reply leads to, a
// given digest, or a wrong one.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "service/cloud/binary_data_operations.h"
#include "service/cloud/policy_cache.h"

namespace qvsky::service::testing {

// The lists a cache holds, as sets (the cache keeps its tables sorted and unique).
struct PolicySet {
    std::set<_HASH_ENTRY> ip;
    std::set<_HASH_ENTRY> domain;
};

CacheDigest DigestOf(const PolicySet& set);

// `before` after the operations: a reset replaces both lists, else additions, then removals.
PolicySet AppliedTo(const PolicySet& before, const BinaryDataOperations& operations);

// The pair of an IPv4 or IPv6 address text; nothing when it is neither.
std::optional<_HASH_ENTRY> HashOfAddress(std::string_view address);
// The pair of a domain name (a trailing dot is dropped; case folding is the hash's).
_HASH_ENTRY HashOfDomain(std::string_view name);

// The frame around the operations as they stand (lists in their order, the digest as given).
std::string EncodePolicyFrame(const BinaryDataOperations& operations, uint32_t status = 1, uint16_t reserved = 0);

class PolicyDataBuilder {
public:
    // An incremental reply applies to `before`; a reset ignores it.
    explicit PolicyDataBuilder(bool reset, PolicySet before = {});

    // Throws std::invalid_argument for a text that is no address.
    PolicyDataBuilder& AddIp(std::string_view address);
    PolicyDataBuilder& AddDomain(std::string_view name);
    PolicyDataBuilder& RemoveIp(std::string_view address);
    PolicyDataBuilder& RemoveDomain(std::string_view name);
    PolicyDataBuilder& AddIpEntry(const _HASH_ENTRY& entry);
    PolicyDataBuilder& AddDomainEntry(const _HASH_ENTRY& entry);
    PolicyDataBuilder& RemoveIpEntry(const _HASH_ENTRY& entry);
    PolicyDataBuilder& RemoveDomainEntry(const _HASH_ENTRY& entry);
    PolicyDataBuilder& Status(uint32_t status);
    PolicyDataBuilder& Total(uint32_t total);
    PolicyDataBuilder& Digest(const CacheDigest& digest);
    // The right digest with one bit flipped.
    PolicyDataBuilder& WrongDigest();

    // The lists the client holds once the reply is applied.
    PolicySet Expected() const;
    // With the digest filled in.
    BinaryDataOperations Operations() const;
    std::string Build() const;

private:
    BinaryDataOperations operations_;
    PolicySet before_;
    uint32_t status_ = 1;
    std::optional<CacheDigest> digest_;
    bool wrongDigest_ = false;
};

}  // namespace qvsky::service::testing
