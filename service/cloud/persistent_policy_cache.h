// The policy cache file behind the platform layer's mapped file: "cache.bin" in the given folder.
#pragma once

#include <mutex>

#include "service/cloud/policy_cache.h"
#include "service/common/service_log.h"

namespace qvsky::service {

class WindowsPersistentPolicyCache : public IPersistentEnforcementPolicyCacheBackend {
public:
    // Creates the folder (one level) when it is missing; the cache file is `directory`/cache.bin.
    WindowsPersistentPolicyCache(const std::string& directory, LogCallback log);

    std::string CachePath() const override;
    bool CacheFileExists() override;
    void DeleteCacheFile() override;
    std::unique_ptr<IPersistentEnforcementPolicyCache> CreateCache() override;
    bool ComputeDigest(const _HASH_ENTRY* ipEntries, uint32_t ipCount, const _HASH_ENTRY* domainEntries,
                       uint32_t domainCount, uint8_t* digest) override;

    void Log(const std::string& message) const;

    class PersistentPolicyCache;

private:
    std::string directory_;
    std::string path_;
    LogCallback log_;
    std::mutex mutex_;
};

}  // namespace qvsky::service
