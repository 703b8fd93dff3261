// The mapped cache file. The file is opened without sharing and edited in place; the header and both
// tables sit at fixed offsets whatever the counts are.
#include "service/cloud/persistent_policy_cache.h"

#include <cstring>

#include "platform/file/file.h"
#include "platform/file_mapping/file_mapping.h"
#include "platform/file_write/file_write.h"
#include "service/cloud/cache_digest.h"
#include "service/common/module_paths.h"

namespace qvsky::service {

// A view over one mapped cache file of fixed size. backend_ supplies logging, reports on opens and
// the digest, so it must outlive this object.
class WindowsPersistentPolicyCache::PersistentPolicyCache : public IPersistentEnforcementPolicyCache {
public:
    explicit PersistentPolicyCache(WindowsPersistentPolicyCache* backend) : backend_(backend) {}
    // Closing here releases the file and the mapping when the cache is destroyed.
    ~PersistentPolicyCache() override { Close(); }

    PolicyCacheOpenResult OpenExisting(const std::string& path) override {
        // Drops any earlier mapping first, so that a failed open leaves IsOpen false instead of
        // keeping the old file.
        Close();
        const uint32_t error = Map(path, platform::MappedFileMode::OpenExisting);
        // A missing file or folder gives Missing, which is kept apart from other open errors that
        // give Unavailable.
        if (error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound) {
            return PolicyCacheOpenResult::Missing;
        }
        if (error != 0) return PolicyCacheOpenResult::Unavailable;
        if (header_->magic != kPolicyCacheMagic || header_->version != kPolicyCacheVersion) {
            backend_->Log("Cache file has a wrong magic or version: " + path);
            // Closes on an invalid file, so the caller never sees a mapped view whose header it
            // cannot trust.
            Close();
            return PolicyCacheOpenResult::Invalid;
        }
        if (!Validate()) {
            backend_->Log("Cache file failed validation: " + path);
            Close();
            return PolicyCacheOpenResult::Invalid;
        }
        return PolicyCacheOpenResult::Opened;
    }

    bool CreateNew(const std::string& path) override {
        Close();
        if (Map(path, platform::MappedFileMode::CreateAlways) != 0) return false;
        // Only the header is zeroed. The tables may still hold bytes from an earlier file, but
        // with both counts at 0 no entry is read.
        std::memset(header_, 0, sizeof(PolicyCacheHeader));
        header_->magic = kPolicyCacheMagic;
        header_->version = kPolicyCacheVersion;
        // The digest of two empty tables is written, so that a later OpenExisting passes Validate
        // on this new file.
        if (!StoreDigest()) {
            Close();
            return false;
        }
        return Flush();
    }

    void Close() override {
        // The pointers are cleared along with the file, so the accessors below give null or 0 and
        // the mutators return false until the file is mapped again.
        file_.Close();
        header_ = nullptr;
        ip_ = nullptr;
        domain_ = nullptr;
    }

    bool IsOpen() const override { return file_.IsOpen(); }

    bool Validate() override {
        if (!IsOpen() || backend_ == nullptr) return false;
        if (header_->magic != kPolicyCacheMagic || header_->version != kPolicyCacheVersion) return false;
        // The counts are checked before the digest, because ComputeDigest reads that many entries
        // from each table. A count above the capacity would read past the table.
        if (header_->ipCount > kPolicyCacheTableCapacity || header_->domainCount > kPolicyCacheTableCapacity) {
            backend_->Log("Cache counts exceed the capacity - IP " + std::to_string(header_->ipCount) + ", domain " +
                          std::to_string(header_->domainCount));
            return false;
        }
        uint8_t computed[32];
        if (!backend_->ComputeDigest(ip_, header_->ipCount, domain_, header_->domainCount, computed)) return false;
        // A mismatch means that the entries were changed after the last StoreDigest.
        if (std::memcmp(computed, header_->digest, sizeof(computed)) != 0) {
            backend_->Log("Cache digest does not match its entries");
            return false;
        }
        return true;
    }

    const PolicyCacheHeader* Header() const override { return header_; }
    PolicyCacheHeader* Header() override { return header_; }
    const _HASH_ENTRY* IpEntries() const override { return ip_; }
    _HASH_ENTRY* IpEntries() override { return ip_; }
    // Gives 0 while no file is open, so callers can loop over the entries without checking IsOpen.
    uint32_t IpCount() const override { return header_ ? header_->ipCount : 0; }
    const _HASH_ENTRY* DomainEntries() const override { return domain_; }
    _HASH_ENTRY* DomainEntries() override { return domain_; }
    uint32_t DomainCount() const override { return header_ ? header_->domainCount : 0; }

    // The edit happens in the mapped view only. The digest is not updated, so StoreDigest and
    // Flush must follow, or the next Validate fails.
    bool AppendIp(const _HASH_ENTRY& entry) override { return header_ && Append(ip_, header_->ipCount, entry); }
    bool AppendDomain(const _HASH_ENTRY& entry) override {
        return header_ && Append(domain_, header_->domainCount, entry);
    }
    bool RemoveIp(const _HASH_ENTRY& entry) override { return header_ && Remove(ip_, header_->ipCount, entry); }
    bool RemoveDomain(const _HASH_ENTRY& entry) override {
        return header_ && Remove(domain_, header_->domainCount, entry);
    }
    // Only the count is reset. The old entries stay in the file but are never read, because reads
    // stop at the count.
    void ClearIp() override {
        if (header_) header_->ipCount = 0;
    }
    void ClearDomain() override {
        if (header_) header_->domainCount = 0;
    }
    void ClearAll() override {
        ClearIp();
        ClearDomain();
    }

    bool SetCounts(uint32_t ipCount, uint32_t domainCount) override {
        // Either count above the table capacity refuses the whole call, and neither count changes.
        if (!header_ || ipCount > kPolicyCacheTableCapacity || domainCount > kPolicyCacheTableCapacity) return false;
        header_->ipCount = ipCount;
        header_->domainCount = domainCount;
        return true;
    }

    bool SetTimes(int64_t lastTime, int64_t lastRebuild) override {
        if (!header_) return false;
        header_->lastTime = lastTime;
        header_->lastRebuild = lastRebuild;
        return true;
    }

    // Hashes only the first ipCount and domainCount entries, so entries left beyond the counts
    // never change the digest.
    bool StoreDigest() override {
        if (!header_ || backend_ == nullptr) return false;
        uint8_t digest[32];
        if (!backend_->ComputeDigest(ip_, header_->ipCount, domain_, header_->domainCount, digest)) return false;
        std::memcpy(header_->digest, digest, sizeof(digest));
        return true;
    }

    bool Flush() override {
        // Writes the mapped view back to disk. Edits that are not flushed may be lost.
        const uint32_t error = file_.Flush();
        if (error != 0) {
            backend_->Log("Flushing the cache file failed with error " + std::to_string(error));
            return false;
        }
        return true;
    }

    uint32_t IpCapacity() const override { return kPolicyCacheTableCapacity; }
    uint32_t DomainCapacity() const override { return kPolicyCacheTableCapacity; }
    uint32_t TotalCapacity() const override { return kPolicyCacheTotalCapacity; }

private:
    // 0 or the error number of the open.
    uint32_t Map(const std::string& path, platform::MappedFileMode mode) {
        // The file always has the fixed size, whatever the counts are, so the offsets below hold
        // for every file.
        const uint32_t error = file_.Open(path, mode, kPolicyCacheFileSize);
        if (error != 0) {
            // The backend decides whether the failure goes to the problem log or to the ordinary
            // log.
            backend_->ReportOpenFailure(error, path);
            return error;
        }
        backend_->ReportOpened(path);
        uint8_t* view = file_.Data();
        // The header sits at offset 0 and the IP table right after it. The domain table starts one
        // full IP capacity later, so adding an IP entry never moves a domain entry.
        header_ = reinterpret_cast<PolicyCacheHeader*>(view);
        ip_ = reinterpret_cast<_HASH_ENTRY*>(view + kPolicyCacheHeaderSize);
        domain_ = ip_ + kPolicyCacheTableCapacity;
        return 0;
    }

    static bool Append(_HASH_ENTRY* table, uint32_t& count, const _HASH_ENTRY& entry) {
        // A full table refuses the entry. Duplicates are not checked, so the same entry can be
        // appended twice.
        if (count >= kPolicyCacheTableCapacity) return false;
        table[count++] = entry;
        return true;
    }

    // Removes only the first matching entry and moves the last entry into its slot, so order is
    // not kept. For example, removing A from [A, B, C] leaves [C, B].
    static bool Remove(_HASH_ENTRY* table, uint32_t& count, const _HASH_ENTRY& entry) {
        for (uint32_t i = 0; i < count; ++i) {
            if (table[i] == entry) {
                if (i != count - 1) table[i] = table[count - 1];
                --count;
                return true;
            }
        }
        return false;
    }

    WindowsPersistentPolicyCache* backend_;
    platform::MappedFile file_;
    PolicyCacheHeader* header_ = nullptr;
    _HASH_ENTRY* ip_ = nullptr;
    _HASH_ENTRY* domain_ = nullptr;
};

namespace {

// Prefixed to every line that this backend logs.
constexpr char kLogPrefix[] = "PersistentPolicyCache backend: ";

}  // namespace

WindowsPersistentPolicyCache::WindowsPersistentPolicyCache(const std::string& directory, LogCallback log,
                                                           LogCallback problemLog)
    : directory_(directory),
      path_(JoinPath(directory, kPolicyCacheFileName)),
      log_(std::move(log)),
      problemLog_(std::move(problemLog)) {
    // The folder is created only when a directory was given.
    if (!directory_.empty()) platform::CreateFolder(directory_);
}

void WindowsPersistentPolicyCache::Log(const std::string& message) const {
    if (log_) log_(kLogPrefix + message);
}

void WindowsPersistentPolicyCache::ReportOpenFailure(uint32_t error, const std::string& path) {
    const std::string line = "Opening the cache file failed with error " + std::to_string(error) + ": " + path;
    // Each error number goes to the problem log once in a row. Repeats of the same error go to the
    // ordinary log: error E, then E again, gives one problem line and then one ordinary line.
    // Without a problem log the stored error is never set.
    if (problemLog_ && reportedOpenError_.exchange(error) != error) {
        problemLog_(kLogPrefix + line + " - the driver gets no policy until it opens");
    } else {
        Log(line);
    }
}

void WindowsPersistentPolicyCache::ReportOpened(const std::string& path) {
    // Clears the stored error so that the next failure is reported again. Recovery is announced
    // only when a failure had been stored.
    if (reportedOpenError_.exchange(0) != 0 && problemLog_) {
        problemLog_(std::string(kLogPrefix) + "Cache file open again: " + path);
    }
}

std::string WindowsPersistentPolicyCache::CachePath() const { return path_; }

bool WindowsPersistentPolicyCache::CacheFileExists() {
    // Serialises file checks and deletion on this backend behind mutex_.
    std::lock_guard lock(mutex_);
    return platform::PathExists(path_) == true;
}

void WindowsPersistentPolicyCache::DeleteCacheFile() {
    std::lock_guard lock(mutex_);
    const uint32_t error = platform::DeleteFileAt(path_);
    // A file or folder that is already missing is logged as deleted.
    if (error == 0 || error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound) {
        Log("Cache file deleted: " + path_);
    } else {
        Log("Deleting the cache file failed with error " + std::to_string(error) + ": " + path_);
    }
}

std::unique_ptr<IPersistentEnforcementPolicyCache> WindowsPersistentPolicyCache::CreateCache() {
    // The cache keeps this raw pointer, so the backend must outlive every cache it creates.
    return std::make_unique<PersistentPolicyCache>(this);
}

bool WindowsPersistentPolicyCache::ComputeDigest(const _HASH_ENTRY* ipEntries, uint32_t ipCount,
                                                 const _HASH_ENTRY* domainEntries, uint32_t domainCount,
                                                 uint8_t* digest) {
    // A null table is allowed only when its count is 0. A null digest buffer, or a null table with
    // entries, returns false.
    if (digest == nullptr || (ipCount != 0 && ipEntries == nullptr) || (domainCount != 0 && domainEntries == nullptr)) {
        return false;
    }
    const std::optional<CacheDigest> result = ComputeCacheDigest(ipEntries, ipCount, domainEntries, domainCount);
    // A failed digest computation returns false, and the output buffer is left unwritten.
    if (!result) return false;
    std::memcpy(digest, result->data(), result->size());
    return true;
}

}  // namespace qvsky::service
