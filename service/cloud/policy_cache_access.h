// The interface through which the policy code reaches the work loop's open cache, and its two
// implementations: over the run state's cache slot, and a read-only view of one cache object. Each
// operation works on the cache held at the time of the call; with none (or a closed one where it
// matters) it does nothing and answers 0, false, null or an empty snapshot. The defaults below are
// those answers, so a view that offers fewer operations overrides only the ones it offers.
#pragma once

#include <array>
#include <cstdint>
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

enum class EnforcementPolicyCacheEnsureResult : uint32_t {
    Open = 0,
    NoCacheObject = 1,
    // No backend, or both opening and creating the file failed.
    Failed = 2,
};

class PolicyCacheAccess {
public:
    virtual ~PolicyCacheAccess() = default;

    virtual EnforcementPolicyCacheSnapshot snapshot() const { return {}; }
    // Makes sure an open cache is held, opening and validating the file or creating a new one.
    virtual EnforcementPolicyCacheEnsureResult ensure() { return EnforcementPolicyCacheEnsureResult::Failed; }
    // A null table means the view does not offer it (read-only views offer no mutable tables).
    virtual const _HASH_ENTRY* ipEntries() const { return nullptr; }
    virtual _HASH_ENTRY* ipEntriesMutable() { return nullptr; }
    virtual unsigned ipCount() const { return 0; }
    virtual const _HASH_ENTRY* domainEntries() const { return nullptr; }
    virtual _HASH_ENTRY* domainEntriesMutable() { return nullptr; }
    virtual unsigned domainCount() const { return 0; }
    virtual bool appendIp(const _HASH_ENTRY&) { return false; }
    virtual bool appendDomain(const _HASH_ENTRY&) { return false; }
    virtual bool replaceTables(const _HASH_ENTRY*, unsigned, const _HASH_ENTRY*, unsigned) { return false; }
    virtual bool removeIp(const _HASH_ENTRY&) { return false; }
    virtual bool removeDomain(const _HASH_ENTRY&) { return false; }
    virtual bool setCounts(unsigned, unsigned) { return false; }
    // Clears and closes an open cache, then releases the object: none is held afterwards.
    virtual void closeAndRelease() {}
    virtual bool computeDigest(CacheDigest&) { return false; }
    virtual void setTimes(int64_t, int64_t) {}
    virtual bool storeDigest() { return false; }
    virtual bool flush() { return false; }
};

// Every operation over `slot`, the run state's cache (it may be empty and is filled by `ensure`).
// The backend and the slot must outlive the access; `backend` may be null.
class PolicyCacheSlotAccess : public PolicyCacheAccess {
public:
    PolicyCacheSlotAccess(IPersistentEnforcementPolicyCacheBackend* backend,
                          std::unique_ptr<IPersistentEnforcementPolicyCache>& slot)
        : backend_(backend), slot_(slot) {}

    EnforcementPolicyCacheSnapshot snapshot() const override;
    EnforcementPolicyCacheEnsureResult ensure() override;
    const _HASH_ENTRY* ipEntries() const override;
    _HASH_ENTRY* ipEntriesMutable() override;
    unsigned ipCount() const override;
    const _HASH_ENTRY* domainEntries() const override;
    _HASH_ENTRY* domainEntriesMutable() override;
    unsigned domainCount() const override;
    bool appendIp(const _HASH_ENTRY& entry) override;
    bool appendDomain(const _HASH_ENTRY& entry) override;
    bool replaceTables(const _HASH_ENTRY* ipEntries, unsigned ipCount, const _HASH_ENTRY* domainEntries,
                       unsigned domainCount) override;
    bool removeIp(const _HASH_ENTRY& entry) override;
    bool removeDomain(const _HASH_ENTRY& entry) override;
    bool setCounts(unsigned ipCount, unsigned domainCount) override;
    void closeAndRelease() override;
    bool computeDigest(CacheDigest& digest) override;
    void setTimes(int64_t lastTime, int64_t lastRebuild) override;
    bool storeDigest() override;
    bool flush() override;

private:
    IPersistentEnforcementPolicyCacheBackend* backend_;
    std::unique_ptr<IPersistentEnforcementPolicyCache>& slot_;
};

// Only `snapshot`, `ipEntries` and `domainEntries` over an existing cache object: what a driver load
// needs, and no way to change the cache.
class ReadOnlyPolicyCacheAccess : public PolicyCacheAccess {
public:
    explicit ReadOnlyPolicyCacheAccess(const IPersistentEnforcementPolicyCache* cache) : cache_(cache) {}

    EnforcementPolicyCacheSnapshot snapshot() const override;
    const _HASH_ENTRY* ipEntries() const override;
    const _HASH_ENTRY* domainEntries() const override;

private:
    const IPersistentEnforcementPolicyCache* cache_;
};

// Opens and validates the stored cache file. Only a file that was read and found invalid is closed
// and deleted (Invalid); one that is gone (Missing) or that the machine keeps closed (Unavailable:
// disk full, in use, access denied) is left as it is, since nothing is known of what it holds.
PolicyCacheOpenResult OpenStoredPolicyCache(IPersistentEnforcementPolicyCacheBackend& backend,
                                            IPersistentEnforcementPolicyCache& cache);

// Makes sure `cache` holds an open cache: opens and validates the file, or deletes a bad one and
// creates a new, empty one. A file that cannot be opened (disk full, in use, access denied) is left
// as it is: Failed.
EnforcementPolicyCacheEnsureResult EnsurePolicyCacheOpen(IPersistentEnforcementPolicyCacheBackend* backend,
                                                         std::unique_ptr<IPersistentEnforcementPolicyCache>& cache);

// Replaces both tables' contents; false, with nothing changed, when closed or beyond the capacities.
bool PolicyCacheTableReplace(IPersistentEnforcementPolicyCache* cache, const _HASH_ENTRY* ipEntries, unsigned ipCount,
                             const _HASH_ENTRY* domainEntries, unsigned domainCount);

}  // namespace qvsky::service
