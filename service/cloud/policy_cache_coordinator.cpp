// Cache loading at start, the driver reload on a new connection, and the apply-and-verify of a batch.
#include "service/cloud/policy_cache_coordinator.h"

#include <cstring>

#include "platform/sha256/sha256.h"
#include "service/cloud/hash_entry_order.h"

namespace qvsky::service {
namespace {

// The context string passed to RepopulateDriver when EnsureCache reloads the driver on a new
// connection. PolicyCacheLoader takes its context from its own caller instead.
constexpr const char* kEnsureContext = "New driver connection - full policy cache";

}  // namespace

// Does nothing when no log callback was given, as with the loaders the tests build with `{}`.
void PolicyCacheLoader::EmitLog(const std::string& message) const {
    if (log_) log_(message);
}

void PolicyCacheCoordinator::EmitLog(const std::string& message) const {
    if (log_) log_(message);
}

// Creates the cache object through the backend and picks one of three paths. A file that cannot be
// opened is returned closed and untouched. An opened file yields its times and a driver reload. A
// missing or invalid file, or any other open result, is replaced by a new empty file. Only the
// opened path sets lastTime and lastRebuild; every other path leaves them 0, the value
// ApplyAndVerify treats as a first update.
PolicyCacheLoadResult PolicyCacheLoader::LoadAndPopulate(IEnforcementClient* client, const std::string& context) {
    PolicyCacheLoadResult result;
    // With no backend the result carries no cache object, so callers must check `result.cache`
    // before using it.
    if (backend_ == nullptr) return result;
    result.cache = backend_->CreateCache();
    if (!result.cache) {
        EmitLog("PolicyCacheLoader: No cache object could be made");
        return result;
    }
    IPersistentEnforcementPolicyCache& cache = *result.cache;
    // Fetched before the branches because CreateNew needs it for both the missing-file and the
    // invalid-file paths.
    const std::string path = backend_->CachePath();
    if (backend_->CacheFileExists()) {
        EmitLog("PolicyCacheLoader: Opening the existing policy cache");
        const PolicyCacheOpenResult opened = OpenStoredPolicyCache(*backend_, cache);
        if (opened == PolicyCacheOpenResult::Unavailable) {
            // The file may well hold a good cache: it stays, the object stays closed, and the cache
            // access opens it at a later sync.
            EmitLog("PolicyCacheLoader: The policy cache cannot be opened - keeping it as it is");
            return result;
        }
        if (opened == PolicyCacheOpenResult::Opened) {
            // The header is read only after an Opened result, so the times come from a file that
            // passed its open checks.
            result.lastTime = cache.Header()->lastTime;
            result.lastRebuild = cache.Header()->lastRebuild;
            EmitLog("PolicyCacheLoader: Loaded policy cache - " + std::to_string(cache.IpCount()) + " IP, " +
                    std::to_string(cache.DomainCount()) + " domain entries, lastTime=" +
                    std::to_string(result.lastTime) + ", lastRebuild=" + std::to_string(result.lastRebuild));
            // Without a client or a synchronizer the cache is still returned open, but `populated`
            // stays false.
            if (client != nullptr && synchronizer_ != nullptr) {
                result.populated = synchronizer_->RepopulateDriver(client, ReadOnlyPolicyCacheAccess(&cache), context);
            }
            return result;
        }
        // Only Invalid is logged here; any other open result reaches CreateNew silently.
        if (opened == PolicyCacheOpenResult::Invalid) {
            EmitLog("PolicyCacheLoader: The policy cache is invalid - replacing it with an empty one");
        }
    } else {
        EmitLog("PolicyCacheLoader: No policy cache yet - creating an empty one");
    }
    // The object is returned whatever CreateNew reported, so callers learn whether it worked only
    // from the object's IsOpen.
    if (!cache.CreateNew(path)) EmitLog("PolicyCacheLoader: Creating the policy cache failed");
    return result;
}

// Acts only on the false-to-true transition of the connection. An empty cache just records the
// connection. A stop request returns Exit before either flag is written, so `enforcementConnected`
// stays false and the next call again sees a new connection, as the test expects. A failed reload
// clears both flags. Every other case, including a new connection with no client or no open cache,
// only copies `connectedNow` and clears `enforcementPopulated` on a loss.
WorkLoopIterationOutcome PolicyCacheCoordinator::EnsureCache(bool& enforcementConnected, bool connectedNow,
                                                             IEnforcementClient* client,
                                                             IPersistentEnforcementPolicyCache* cache,
                                                             bool& enforcementPopulated,
                                                             const StopRequested& stopRequested) {
    if (!enforcementConnected && connectedNow) {
        EmitLog("PolicyCacheCoordinator: New driver connection");
        if (client != nullptr && cache != nullptr && cache->IsOpen()) {
            // An empty cache has nothing to send, so only the connection is recorded.
            // `enforcementPopulated` keeps its value, which the preceding disconnect cleared.
            if (cache->IpCount() == 0 && cache->DomainCount() == 0) {
                enforcementConnected = connectedNow;
                return WorkLoopIterationOutcome::Continue;
            }
            if (stopRequested && stopRequested()) return WorkLoopIterationOutcome::Exit;
            // A missing synchronizer counts as a failed load, so such a coordinator retries on
            // every pass.
            const bool loaded =
                synchronizer_ != nullptr &&
                synchronizer_->RepopulateDriver(client, ReadOnlyPolicyCacheAccess(cache), kEnsureContext);
            if (!loaded) {
                // The driver may hold part of the lists or none: the connection stays a new one, which
                // the next pass loads again.
                EmitLog("PolicyCacheCoordinator: Loading the driver from the cache failed - trying again next pass");
                enforcementPopulated = false;
                enforcementConnected = false;
                return WorkLoopIterationOutcome::Continue;
            }
            EmitLog("PolicyCacheCoordinator: Driver loaded from the cache - " + std::to_string(cache->IpCount()) +
                    " IP, " + std::to_string(cache->DomainCount()) + " domain entries");
            enforcementPopulated = true;
            enforcementConnected = connectedNow;
            return WorkLoopIterationOutcome::Continue;
        }
    }
    // Reached while already connected, while disconnected, or on a new connection without a client
    // or open cache. In the last case the connection counts as handled without any reload.
    enforcementConnected = connectedNow;
    if (!connectedNow) enforcementPopulated = false;
    return WorkLoopIterationOutcome::Continue;
}

// Steps: make sure the cache is open, turn a first update into a reset, write the batch, then
// compare the cache digest with the reply's `sha256`. The result starts as failed and not applied,
// so every early return reports failure. Note that `batch` is the caller's object and is changed
// here and by ApplyToCache.
CacheApplyResult PolicyCacheCoordinator::ApplyAndVerify(PolicyCacheAccess& cache, BinaryDataOperations& batch,
                                                        int64_t lastTime) {
    CacheApplyResult result;
    // With no synchronizer the default result is returned: failed, not applied, cache untouched.
    if (synchronizer_ == nullptr) return result;
    const EnforcementPolicyCacheEnsureResult ensured = cache.ensure();
    if (ensured == EnforcementPolicyCacheEnsureResult::NoCacheObject) {
        EmitLog("PolicyCacheCoordinator: No cache object could be made");
    }
    if (ensured == EnforcementPolicyCacheEnsureResult::Failed) {
        EmitLog("PolicyCacheCoordinator: The policy cache could not be opened");
    }
    // Only the snapshot's `open` flag is used. Both it and the ensure result must say open before
    // anything is written.
    const EnforcementPolicyCacheSnapshot before = cache.snapshot();
    if (ensured != EnforcementPolicyCacheEnsureResult::Open || !before.open) return result;

    result.applied = true;
    result.failed = false;
    // For example, lastTime 0 with `reset` false sets `batch.reset` to true, so ApplyToCache
    // replaces both tables instead of merging. The test checks that `reply.reset` is true
    // afterwards. `resetApplied` is set here, before the write, and stays set even if the write
    // then fails.
    if (batch.reset || lastTime == 0) {
        result.fullReplacement = true;
        if (lastTime == 0 && !batch.reset) {
            EmitLog("PolicyCacheCoordinator: First update - replacing the whole cache");
            batch.reset = true;
        } else {
            EmitLog("PolicyCacheCoordinator: Reset - replacing the whole cache");
        }
        result.resetApplied = true;
    }

    const CacheWriteResult written = synchronizer_->ApplyToCache(cache, batch);
    result.applied = written.done;
    result.cacheModified = written.modified;
    if (!written.done) {
        // A write that stopped after changing the cache leaves it out of step with the cloud, so
        // it is reported as a digest mismatch. A write refused before any change is only failed.
        // For example, a refused replace gives {false, true}, which yields failed and
        // digestMismatch.
        result.digestMismatch = written.modified;
        result.failed = true;
        return result;
    }

    CacheDigest computed{};
    // A digest that cannot be computed is treated like a mismatch, since the cache can no longer
    // be checked.
    if (!cache.computeDigest(computed)) {
        EmitLog("PolicyCacheCoordinator: Computing the cache digest failed");
        result.failed = true;
        result.digestMismatch = true;
        EmitLog("PolicyCacheCoordinator: The cache cannot be checked against the cloud");
        EmitLog("PolicyCacheCoordinator: The next update starts from scratch");
        return result;
    }
    // Taken only for the entry counts in the log lines below.
    const EnforcementPolicyCacheSnapshot after = cache.snapshot();
    if (computed == batch.sha256) {
        result.failed = false;
        EmitLog("PolicyCacheCoordinator: Cache digest matches the cloud");
        EmitLog("PolicyCacheCoordinator: Cache holds " + std::to_string(after.ipCount) + " IP and " +
                std::to_string(after.domainCount) + " domain entries");
    } else {
        result.failed = true;
        result.digestMismatch = true;
        EmitLog("PolicyCacheCoordinator: Cache digest mismatch");
        EmitLog("PolicyCacheCoordinator: The cache is out of step with the cloud");
        EmitLog("PolicyCacheCoordinator: Computed digest " + platform::ToLowerHex(computed));
        EmitLog("PolicyCacheCoordinator: Cloud digest " + platform::ToLowerHex(batch.sha256));
        // The first count is widened to uint64_t, so the sum is computed in 64 bits.
        EmitLog(std::to_string(static_cast<uint64_t>(after.ipCount) + after.domainCount) + " entries in the cache");
        EmitLog("PolicyCacheCoordinator: The cache will be dropped");
        EmitLog("PolicyCacheCoordinator: The next update starts from scratch");
    }
    return result;
}

}  // namespace qvsky::service
