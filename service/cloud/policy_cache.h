// The persistent policy cache: one fixed-size file "cache.bin" holding the IP table and the domain
// table of hash pairs and a digest of both, mapped whole and edited in place. Two interfaces split
// the job: the backend owns the file's place, deletes it and computes digests; a cache object is one
// open, mapped file. Neither updates the digest or flushes on its own: callers StoreDigest and Flush
// when a batch is done. A cache object has no lock; its users serialise access.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "driver/include/qvwarden_device.h"

namespace qvsky::service {

inline constexpr uint32_t kPolicyCacheMagic = 0x5156424C;
inline constexpr uint32_t kPolicyCacheVersion = 2;
inline constexpr uint64_t kPolicyCacheFileSize = 0x0C800000;  // 209,715,200 bytes
inline constexpr uint32_t kPolicyCacheHeaderSize = 64;
// The entries that fit behind the header, split into two equal tables.
inline constexpr uint32_t kPolicyCacheTotalCapacity =
    static_cast<uint32_t>((kPolicyCacheFileSize - kPolicyCacheHeaderSize) / sizeof(_HASH_ENTRY));  // 13,107,196
inline constexpr uint32_t kPolicyCacheTableCapacity = kPolicyCacheTotalCapacity / 2;               // 6,553,598
inline constexpr std::string_view kPolicyCacheFileName = "cache.bin";

using CacheDigest = std::array<uint8_t, 32>;

#pragma pack(push, 1)
struct PolicyCacheHeader {
    uint32_t magic;
    uint32_t version;
    uint32_t ipCount;
    uint32_t domainCount;
    int64_t lastTime;     // Unix seconds of the last applied update; 0 = none
    int64_t lastRebuild;  // Unix seconds of the last full rebuild; 0 = none
    uint8_t digest[32];
};
#pragma pack(pop)
static_assert(sizeof(PolicyCacheHeader) == kPolicyCacheHeaderSize);

// What opening an existing cache file found. Only an invalid file may be replaced: an open that
// failed for a reason of the machine (disk full, in use, access denied) says nothing of what the
// file holds, and a new file created over it would lose the stored policy.
enum class PolicyCacheOpenResult : uint32_t {
    Opened = 0,
    // No file, or no folder for it.
    Missing,
    // Read, and a wrong magic or version or a failed Validate.
    Invalid,
    // The open itself failed; the backend has logged the error.
    Unavailable,
};

class IPersistentEnforcementPolicyCache {
public:
    virtual ~IPersistentEnforcementPolicyCache() = default;

    // Open or create the file at `path`, resized to the fixed size and mapped; OpenExisting also
    // checks magic, version and Validate. A failure leaves the object closed.
    virtual PolicyCacheOpenResult OpenExisting(const std::string& path) = 0;
    virtual bool CreateNew(const std::string& path) = 0;
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
    // Magic, version, counts within the capacities and the stored digest equal to the computed one.
    virtual bool Validate() = 0;

    virtual const PolicyCacheHeader* Header() const = 0;
    virtual PolicyCacheHeader* Header() = 0;
    virtual const _HASH_ENTRY* IpEntries() const = 0;
    virtual _HASH_ENTRY* IpEntries() = 0;
    virtual uint32_t IpCount() const = 0;
    virtual const _HASH_ENTRY* DomainEntries() const = 0;
    virtual _HASH_ENTRY* DomainEntries() = 0;
    virtual uint32_t DomainCount() const = 0;

    // False when closed or full.
    virtual bool AppendIp(const _HASH_ENTRY& entry) = 0;
    virtual bool AppendDomain(const _HASH_ENTRY& entry) = 0;
    // Removes one equal entry by moving the last one into its slot; false when not found.
    virtual bool RemoveIp(const _HASH_ENTRY& entry) = 0;
    virtual bool RemoveDomain(const _HASH_ENTRY& entry) = 0;
    virtual void ClearIp() = 0;
    virtual void ClearDomain() = 0;
    virtual void ClearAll() = 0;
    // False when closed or a count is above its table's capacity.
    virtual bool SetCounts(uint32_t ipCount, uint32_t domainCount) = 0;
    virtual bool SetTimes(int64_t lastTime, int64_t lastRebuild) = 0;
    virtual bool StoreDigest() = 0;
    virtual bool Flush() = 0;

    virtual uint32_t IpCapacity() const = 0;
    virtual uint32_t DomainCapacity() const = 0;
    virtual uint32_t TotalCapacity() const = 0;
};

class IPersistentEnforcementPolicyCacheBackend {
public:
    virtual ~IPersistentEnforcementPolicyCacheBackend() = default;

    virtual std::string CachePath() const = 0;
    virtual bool CacheFileExists() = 0;
    // A missing file counts as deleted.
    virtual void DeleteCacheFile() = 0;
    // A new, closed cache object bound to this backend.
    virtual std::unique_ptr<IPersistentEnforcementPolicyCache> CreateCache() = 0;
    // The cache digest over both tables; false on a null output, a null table with a non-zero count,
    // or a failing SHA-256 provider.
    virtual bool ComputeDigest(const _HASH_ENTRY* ipEntries, uint32_t ipCount, const _HASH_ENTRY* domainEntries,
                               uint32_t domainCount, uint8_t* digest) = 0;
};

}  // namespace qvsky::service
