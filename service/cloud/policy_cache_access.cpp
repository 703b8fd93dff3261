// Plain forwarding bodies, plus the two with logic of their own: opening the cache on demand and
// replacing both tables at once.
#include "service/cloud/policy_cache_access.h"

#include <cstring>
#include <utility>

namespace qvsky::service {
namespace {

using CacheSlot = std::unique_ptr<IPersistentEnforcementPolicyCache>;
using Ensure = EnforcementPolicyCacheEnsureResult;

// A null cache gives the default snapshot. Otherwise the open flag and both counts come from the
// cache as it answers at that moment.
EnforcementPolicyCacheSnapshot SnapshotOf(const IPersistentEnforcementPolicyCache* cache) {
    if (cache == nullptr) return {};
    return {cache->IsOpen(), cache->IpCount(), cache->DomainCount()};
}

}  // namespace

PolicyCacheOpenResult OpenStoredPolicyCache(IPersistentEnforcementPolicyCacheBackend& backend,
                                            IPersistentEnforcementPolicyCache& cache) {
    PolicyCacheOpenResult opened = cache.OpenExisting(backend.CachePath());
    // Validate runs again here, so Opened is returned only when the cache passes it at this point.
    if (opened == PolicyCacheOpenResult::Opened && !cache.Validate()) opened = PolicyCacheOpenResult::Invalid;
    // Only Invalid leads to closing the object and deleting the file. Missing and Unavailable
    // return with the file untouched.
    if (opened == PolicyCacheOpenResult::Invalid) {
        cache.Close();
        backend.DeleteCacheFile();
    }
    return opened;
}

EnforcementPolicyCacheEnsureResult EnsurePolicyCacheOpen(IPersistentEnforcementPolicyCacheBackend* backend,
                                                         CacheSlot& cache) {
    if (backend == nullptr) return Ensure::Failed;
    // An empty slot receives a new, closed object from the backend. It stays in the slot even when
    // the later steps fail, so a retry reuses it.
    if (!cache) cache = backend->CreateCache();
    if (!cache) return Ensure::NoCacheObject;
    if (cache->IsOpen()) return Ensure::Open;
    // A file that was Invalid has already been deleted, and a Missing one has nothing to keep.
    // Both fall through to CreateNew below.
    if (backend->CacheFileExists()) {
        const PolicyCacheOpenResult opened = OpenStoredPolicyCache(*backend, *cache);
        // A file the machine keeps closed stays for a later try.
        if (opened == PolicyCacheOpenResult::Unavailable) return Ensure::Failed;
        // Open is reported only if the object still says it is open after the step.
        if (opened == PolicyCacheOpenResult::Opened) return cache->IsOpen() ? Ensure::Open : Ensure::Failed;
    }
    if (!cache->CreateNew(backend->CachePath())) return Ensure::Failed;
    return cache->IsOpen() ? Ensure::Open : Ensure::Failed;
}

bool PolicyCacheTableReplace(IPersistentEnforcementPolicyCache* cache, const _HASH_ENTRY* ipEntries, unsigned ipCount,
                             const _HASH_ENTRY* domainEntries, unsigned domainCount) {
    if (cache == nullptr || !cache->IsOpen()) return false;
    // A null source is refused only when its count is non-zero, so one table can be emptied by
    // passing null and 0.
    if ((ipCount != 0 && ipEntries == nullptr) || (domainCount != 0 && domainEntries == nullptr)) return false;
    // The sum is taken in 64 bits so two large unsigned counts cannot wrap below the total. For
    // example, 6553598 + 6553598 = 13107196, which equals the total and passes.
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
    // The counts change last, after both copies. The stored digest no longer matches the tables
    // until StoreDigest runs, so Validate fails in the meantime.
    return cache->SetCounts(ipCount, domainCount);
}

EnforcementPolicyCacheSnapshot PolicyCacheSlotAccess::snapshot() const { return SnapshotOf(slot_.get()); }

EnforcementPolicyCacheEnsureResult PolicyCacheSlotAccess::ensure() { return EnsurePolicyCacheOpen(backend_, slot_); }

const _HASH_ENTRY* PolicyCacheSlotAccess::ipEntries() const {
    // std::as_const selects the const overload of IpEntries, which the const method needs.
    return slot_ ? std::as_const(*slot_).IpEntries() : nullptr;
}

_HASH_ENTRY* PolicyCacheSlotAccess::ipEntriesMutable() { return slot_ ? slot_->IpEntries() : nullptr; }

unsigned PolicyCacheSlotAccess::ipCount() const { return slot_ ? slot_->IpCount() : 0; }

const _HASH_ENTRY* PolicyCacheSlotAccess::domainEntries() const {
    return slot_ ? std::as_const(*slot_).DomainEntries() : nullptr;
}

_HASH_ENTRY* PolicyCacheSlotAccess::domainEntriesMutable() { return slot_ ? slot_->DomainEntries() : nullptr; }

unsigned PolicyCacheSlotAccess::domainCount() const { return slot_ ? slot_->DomainCount() : 0; }

bool PolicyCacheSlotAccess::appendIp(const _HASH_ENTRY& entry) { return slot_ && slot_->AppendIp(entry); }

bool PolicyCacheSlotAccess::appendDomain(const _HASH_ENTRY& entry) { return slot_ && slot_->AppendDomain(entry); }

bool PolicyCacheSlotAccess::replaceTables(const _HASH_ENTRY* ipEntries, unsigned ipCount,
                                          const _HASH_ENTRY* domainEntries, unsigned domainCount) {
    return PolicyCacheTableReplace(slot_.get(), ipEntries, ipCount, domainEntries, domainCount);
}

bool PolicyCacheSlotAccess::removeIp(const _HASH_ENTRY& entry) { return slot_ && slot_->RemoveIp(entry); }

bool PolicyCacheSlotAccess::removeDomain(const _HASH_ENTRY& entry) { return slot_ && slot_->RemoveDomain(entry); }

bool PolicyCacheSlotAccess::setCounts(unsigned ipCount, unsigned domainCount) {
    return slot_ && slot_->SetCounts(ipCount, domainCount);
}

void PolicyCacheSlotAccess::closeAndRelease() {
    if (slot_ && slot_->IsOpen()) {
        // ClearAll has to run while the object is still open, because a closed object refuses
        // edits. A closed object is only released.
        slot_->ClearAll();
        slot_->Close();
    }
    slot_.reset();
}

bool PolicyCacheSlotAccess::computeDigest(CacheDigest& digest) {
    if (backend_ == nullptr || !slot_ || !slot_->IsOpen()) return false;
    // Going through a const reference makes the const table accessors serve the digest, which
    // needs a backend and an open cache.
    const IPersistentEnforcementPolicyCache& c = *slot_;
    return backend_->ComputeDigest(c.IpEntries(), c.IpCount(), c.DomainEntries(), c.DomainCount(), digest.data());
}

void PolicyCacheSlotAccess::setTimes(int64_t lastTime, int64_t lastRebuild) {
    // SetTimes' result is dropped, so a closed cache gives no sign here.
    if (slot_) slot_->SetTimes(lastTime, lastRebuild);
}

bool PolicyCacheSlotAccess::storeDigest() { return slot_ && slot_->StoreDigest(); }

bool PolicyCacheSlotAccess::flush() { return slot_ && slot_->Flush(); }

EnforcementPolicyCacheSnapshot ReadOnlyPolicyCacheAccess::snapshot() const { return SnapshotOf(cache_); }

const _HASH_ENTRY* ReadOnlyPolicyCacheAccess::ipEntries() const { return cache_ ? cache_->IpEntries() : nullptr; }

const _HASH_ENTRY* ReadOnlyPolicyCacheAccess::domainEntries() const {
    return cache_ ? cache_->DomainEntries() : nullptr;
}

}  // namespace qvsky::service
