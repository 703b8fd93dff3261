// The policy cache file behind the platform layer's mapped file: "cache.bin" in the given folder.
#pragma once

#include <atomic>
#include <mutex>

#include "service/cloud/policy_cache.h"
#include "service/common/service_log.h"

namespace qvsky::service {

class WindowsPersistentPolicyCache : public IPersistentEnforcementPolicyCacheBackend {
public:
    // Creates the folder (one level) when it is missing; the cache file is `directory`/cache.bin.
    // `problemLog`, when set, takes the line of a cache file that cannot be opened or created in
    // place of `log`, for a log written whatever the debug mode: without the file the driver gets no
    // policy. It takes each failure once (again only when the error changes) and the open after it.
    WindowsPersistentPolicyCache(const std::string& directory, LogCallback log, LogCallback problemLog = {});

    std::string CachePath() const override;
    bool CacheFileExists() override;
    void DeleteCacheFile() override;
    std::unique_ptr<IPersistentEnforcementPolicyCache> CreateCache() override;
    bool ComputeDigest(const _HASH_ENTRY* ipEntries, uint32_t ipCount, const _HASH_ENTRY* domainEntries,
                       uint32_t domainCount, uint8_t* digest) override;

    void Log(const std::string& message) const;
    void ReportOpenFailure(uint32_t error, const std::string& path);
    void ReportOpened(const std::string& path);

    class PersistentPolicyCache;

private:
    std::string directory_;
    std::string path_;
    LogCallback log_;
    LogCallback problemLog_;
    std::mutex mutex_;
    // The open failure `problemLog_` was told of last; 0 after an open.
    std::atomic<uint32_t> reportedOpenError_{0};
};

}  // namespace qvsky::service
