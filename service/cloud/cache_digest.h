// The cache digest that the cloud sends with every reply and the cache file stores: SHA-256 over
// X (u64), S (u64), N (u32), little-endian, where v = h1 XOR h2 of every entry of both tables, X is the
// XOR and S the 64-bit sum of all v and N their number; 32 zero bytes when there are none. It depends
// neither on the order of entries nor on the table an entry sits in.
#pragma once

#include <optional>

#include "service/cloud/policy_cache.h"

namespace qvsky::service {

// Nothing when the SHA-256 provider fails.
std::optional<CacheDigest> ComputeCacheDigest(const _HASH_ENTRY* ipEntries, uint32_t ipCount,
                                              const _HASH_ENTRY* domainEntries, uint32_t domainCount);

}  // namespace qvsky::service
