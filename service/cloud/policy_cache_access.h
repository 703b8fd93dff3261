// The record of callbacks through which the policy code reaches the work loop's open cache, and the
// binding of those callbacks over a cache holder. Each callback works on the cache the holder has at
// the time of the call; with none (or a closed one where it matters) it does nothing and answers 0,
// false, null or an empty snapshot.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "service/cloud/policy_cache.h"

namespace qvsky::service {

struct EnforcementPolicyCacheSnapshot {
    bool open = false;
    uint32_t ipCount = 0;
    uint32_t domainCount = 0;
};

// The driver's item counts; `valid` false (and zeros) when they could not be read.
struct EnforcementCountsSnapshot {
    bool valid = false;
    uint32_t ipCount = 0;
    uint32_t domainCount = 0;
};

// 0: the cache is open; 1: no cache object was made; 2: no backend, or opening and creating failed.
using EnforcementPolicyCacheEnsureResult = uint32_t;

struct PolicyCacheAccess {
    std::function<EnforcementPolicyCacheSnapshot()> snapshot;
    std::function<EnforcementPolicyCacheEnsureResult()> ensure;
    std::function<const _HASH_ENTRY*()> ipEntries;
    std::function<_HASH_ENTRY*()> ipEntriesMutable;
    std::function<unsigned()> ipCount;
    std::function<const _HASH_ENTRY*()> domainEntries;
    std::function<_HASH_ENTRY*()> domainEntriesMutable;
    std::function<unsigned()> domainCount;
    std::function<bool(const _HASH_ENTRY&)> appendIp;
    std::function<bool(const _HASH_ENTRY&)> appendDomain;
    std::function<bool(const _HASH_ENTRY*, unsigned, const _HASH_ENTRY*, unsigned)> replaceTables;
    std::function<bool(const _HASH_ENTRY&)> removeIp;
    std::function<bool(const _HASH_ENTRY&)> removeDomain;
    std::function<bool(unsigned, unsigned)> setCounts;
    std::function<void()> closeAndRelease;
    std::function<bool(CacheDigest&)> computeDigest;
    std::function<void(int64_t, int64_t)> setTimes;
    std::function<bool()> storeDigest;
    std::function<bool()> flush;
};

// All nineteen callbacks over `cache`, the run state's slot (it may be empty and is filled by
// `ensure`). Both referenced objects must outlive the record; `backend` may be null.
PolicyCacheAccess MakePolicyCacheAccess(IPersistentEnforcementPolicyCacheBackend* backend,
                                        std::unique_ptr<IPersistentEnforcementPolicyCache>& cache);

// Only `snapshot`, `ipEntries` and `domainEntries`, over an existing cache object: what a driver load
// needs, and no way to change the cache.
PolicyCacheAccess MakeReadOnlyPolicyCacheAccess(IPersistentEnforcementPolicyCache* cache);

// Makes sure `cache` holds an open cache: opens and validates the file, or deletes a bad one and
// creates a new, empty one.
EnforcementPolicyCacheEnsureResult EnsurePolicyCacheOpen(IPersistentEnforcementPolicyCacheBackend* backend,
                                                         std::unique_ptr<IPersistentEnforcementPolicyCache>& cache);

// Replaces both tables' contents; false, with nothing changed, when closed or beyond the capacities.
bool PolicyCacheTableReplace(IPersistentEnforcementPolicyCache* cache, const _HASH_ENTRY* ipEntries, unsigned ipCount,
                             const _HASH_ENTRY* domainEntries, unsigned domainCount);

}  // namespace qvsky::service
