// Plain forwarding bodies, plus the two with logic of their own: opening the cache on demand and
// replacing both tables at once.
#include "service/cloud/policy_cache_access.h"

#include <cstring>
#include <utility>

namespace qvsky::service {
namespace {

using CacheSlot = std::unique_ptr<IPersistentEnforcementPolicyCache>;

EnforcementPolicyCacheSnapshot SnapshotOf(const IPersistentEnforcementPolicyCache* cache) {
    if (cache == nullptr) return {};
    return {cache->IsOpen(), cache->IpCount(), cache->DomainCount()};
}

}  // namespace

EnforcementPolicyCacheEnsureResult EnsurePolicyCacheOpen(IPersistentEnforcementPolicyCacheBackend* backend,
                                                         CacheSlot& cache) {
    if (backend == nullptr) return 2;
    if (!cache) cache = backend->CreateCache();
    if (!cache) return 1;
    if (cache->IsOpen()) return 0;
    const std::string path = backend->CachePath();
    if (backend->CacheFileExists()) {
        if (cache->OpenExisting(path) && cache->Validate()) return cache->IsOpen() ? 0 : 2;
        cache->Close();
        backend->DeleteCacheFile();
    }
    if (!cache->CreateNew(path)) return 2;
    return cache->IsOpen() ? 0 : 2;
}

bool PolicyCacheTableReplace(IPersistentEnforcementPolicyCache* cache, const _HASH_ENTRY* ipEntries, unsigned ipCount,
                             const _HASH_ENTRY* domainEntries, unsigned domainCount) {
    if (cache == nullptr || !cache->IsOpen()) return false;
    if ((ipCount != 0 && ipEntries == nullptr) || (domainCount != 0 && domainEntries == nullptr)) return false;
    if (ipCount > cache->IpCapacity() || domainCount > cache->DomainCapacity() ||
        static_cast<uint64_t>(ipCount) + domainCount > cache->TotalCapacity()) {
        return false;
    }
    if (ipCount != 0) {
        _HASH_ENTRY* table = cache->IpEntries();
        if (table == nullptr) return false;
        std::memcpy(table, ipEntries, static_cast<size_t>(ipCount) * sizeof(_HASH_ENTRY));
    }
    if (domainCount != 0) {
        _HASH_ENTRY* table = cache->DomainEntries();
        if (table == nullptr) return false;
        std::memcpy(table, domainEntries, static_cast<size_t>(domainCount) * sizeof(_HASH_ENTRY));
    }
    return cache->SetCounts(ipCount, domainCount);
}

PolicyCacheAccess MakePolicyCacheAccess(IPersistentEnforcementPolicyCacheBackend* backend, CacheSlot& cache) {
    CacheSlot* slot = &cache;
    PolicyCacheAccess access;
    access.snapshot = [slot] { return SnapshotOf(slot->get()); };
    access.ensure = [backend, slot] { return EnsurePolicyCacheOpen(backend, *slot); };
    access.ipEntries = [slot]() -> const _HASH_ENTRY* {
        return *slot ? std::as_const(**slot).IpEntries() : nullptr;
    };
    access.ipEntriesMutable = [slot]() -> _HASH_ENTRY* { return *slot ? (*slot)->IpEntries() : nullptr; };
    access.ipCount = [slot]() -> unsigned { return *slot ? (*slot)->IpCount() : 0; };
    access.domainEntries = [slot]() -> const _HASH_ENTRY* {
        return *slot ? std::as_const(**slot).DomainEntries() : nullptr;
    };
    access.domainEntriesMutable = [slot]() -> _HASH_ENTRY* { return *slot ? (*slot)->DomainEntries() : nullptr; };
    access.domainCount = [slot]() -> unsigned { return *slot ? (*slot)->DomainCount() : 0; };
    access.appendIp = [slot](const _HASH_ENTRY& e) { return *slot && (*slot)->AppendIp(e); };
    access.appendDomain = [slot](const _HASH_ENTRY& e) { return *slot && (*slot)->AppendDomain(e); };
    access.replaceTables = [slot](const _HASH_ENTRY* ip, unsigned n, const _HASH_ENTRY* domain, unsigned m) {
        return PolicyCacheTableReplace(slot->get(), ip, n, domain, m);
    };
    access.removeIp = [slot](const _HASH_ENTRY& e) { return *slot && (*slot)->RemoveIp(e); };
    access.removeDomain = [slot](const _HASH_ENTRY& e) { return *slot && (*slot)->RemoveDomain(e); };
    access.setCounts = [slot](unsigned n, unsigned m) { return *slot && (*slot)->SetCounts(n, m); };
    access.closeAndRelease = [slot] {
        if (*slot && (*slot)->IsOpen()) {
            (*slot)->ClearAll();
            (*slot)->Close();
        }
        slot->reset();
    };
    access.computeDigest = [backend, slot](CacheDigest& digest) {
        if (backend == nullptr || !*slot || !(*slot)->IsOpen()) return false;
        const IPersistentEnforcementPolicyCache& c = **slot;
        return backend->ComputeDigest(c.IpEntries(), c.IpCount(), c.DomainEntries(), c.DomainCount(), digest.data());
    };
    access.setTimes = [slot](int64_t lastTime, int64_t lastRebuild) {
        if (*slot) (*slot)->SetTimes(lastTime, lastRebuild);
    };
    access.storeDigest = [slot] { return *slot && (*slot)->StoreDigest(); };
    access.flush = [slot] { return *slot && (*slot)->Flush(); };
    return access;
}

PolicyCacheAccess MakeReadOnlyPolicyCacheAccess(IPersistentEnforcementPolicyCache* cache) {
    PolicyCacheAccess access;
    access.snapshot = [cache] { return SnapshotOf(cache); };
    access.ipEntries = [cache]() -> const _HASH_ENTRY* { return cache ? std::as_const(*cache).IpEntries() : nullptr; };
    access.domainEntries = [cache]() -> const _HASH_ENTRY* {
        return cache ? std::as_const(*cache).DomainEntries() : nullptr;
    };
    return access;
}

}  // namespace qvsky::service
