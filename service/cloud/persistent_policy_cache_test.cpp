// The cache file: its layout on disk, open/create/resize, validation, the digest, and the editing
// operations; plus the two bodies of the cache access with logic of their own.
#include "service/cloud/persistent_policy_cache.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/file/file.h"
#include "platform/file_mapping/file_mapping.h"
#include "service/cloud/cache_digest.h"
#include "service/cloud/hash_entry_order.h"
#include "service/cloud/testing/policy_cache_fixture.h"

namespace qvsky::service {
namespace {

using PersistentPolicyCacheTest = testing::PolicyCacheFixture;

// Reads the string two hex digits at a time into the 32 digest bytes, so it expects exactly 64 hex
// digits.
CacheDigest HexDigest(const char* hex) {
    CacheDigest digest{};
    for (size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<uint8_t>(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
    return digest;
}

// Pins ComputeCacheDigest to fixed outputs and checks that the result depends only on the entries
// given, not on which table or position holds each one.
TEST(CacheDigestTest, Vectors) {
    // Expected values: Python hashlib.sha256(struct.pack('<QQI', X, S, N)).
    const _HASH_ENTRY one[] = {{1, 2}};
    const _HASH_ENTRY two[] = {{0x10, 0x01}};
    // Two empty tables give a zero-filled digest, the same value a new file's header carries.
    EXPECT_EQ(ComputeCacheDigest(nullptr, 0, nullptr, 0), CacheDigest{});
    EXPECT_EQ(ComputeCacheDigest(one, 1, nullptr, 0),
              HexDigest("c5e73bcf3cd8e3175fccd474a6147f53aa49e356f1f4c6fb762196952d4770d2"));
    const CacheDigest both = HexDigest("ded99f1e8a3eb3caadbc593b34e8716f69b907b6a6f791d92ed7fec9981c6a37");
    EXPECT_EQ(ComputeCacheDigest(one, 1, two, 1), both);
    // Neither the order nor the table of an entry matters.
    const _HASH_ENTRY swapped[] = {{0x10, 0x01}, {1, 2}};
    // The same two entries, reversed and in one table, give the digest of one entry per table, so
    // the entries are combined in an order-free way.
    EXPECT_EQ(ComputeCacheDigest(swapped, 2, nullptr, 0), both);
    EXPECT_EQ(ComputeCacheDigest(nullptr, 0, swapped, 2), both);
    // More than one vector lane's worth, against the plain sum.
    std::vector<_HASH_ENTRY> many;
    for (uint64_t i = 0; i < 11; ++i) many.push_back({i * 0x9E3779B97F4A7C15ull, ~i});
    // Five entries go in the IP table and six in the domain table; the same eleven, reversed and
    // all in one table, must give the same digest.
    const CacheDigest split = *ComputeCacheDigest(many.data(), 5, many.data() + 5, 6);
    std::reverse(many.begin(), many.end());
    EXPECT_EQ(*ComputeCacheDigest(many.data(), 11, nullptr, 0), split);
}

TEST_F(PersistentPolicyCacheTest, ANewFileHasTheFixedSizeAndAnEmptyHeaderAndValidates) {
    EXPECT_FALSE(backend.CacheFileExists());
    OpenNew();
    EXPECT_TRUE(backend.CacheFileExists());
    EXPECT_EQ(platform::QueryFileSize(backend.CachePath()), 209715200u);
    const PolicyCacheHeader& header = *cache->Header();
    EXPECT_EQ(header.magic, 0x5156424Cu);
    EXPECT_EQ(header.version, 2u);
    EXPECT_EQ(header.ipCount + header.domainCount, 0u);
    EXPECT_EQ(header.lastTime, 0);
    EXPECT_EQ(header.lastRebuild, 0);
    EXPECT_EQ(std::memcmp(header.digest, CacheDigest{}.data(), 32), 0);
    EXPECT_TRUE(cache->Validate());
    // (209715200 − 64) / 16-byte entries = 13107196 in all, halved to 6553598 per table.
    EXPECT_EQ(cache->IpCapacity(), 6553598u);
    EXPECT_EQ(cache->TotalCapacity(), 13107196u);
    // The domain table starts right after the full IP table: 64 + 6553598 × 16 = 104857632 bytes
    // past the header.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(cache->DomainEntries()) - reinterpret_cast<const uint8_t*>(&header),
              104857632);
    cache->Close();
    platform::MappedFile file;
    // The raw mapping shows the bytes on disk: the magic, then the version, each stored low byte
    // first.
    ASSERT_EQ(file.Open(backend.CachePath(), platform::MappedFileMode::OpenExisting, 209715200), 0u);
    EXPECT_EQ(std::memcmp(file.Data(), "\x4C\x42\x56\x51\x02\x00\x00\x00", 8), 0);
}

TEST_F(PersistentPolicyCacheTest, ContentSurvivesCloseAndReopen) {
    OpenNew();
    Fill({{5, 6}, {1, 2}}, {{9, 9}});
    ASSERT_TRUE(cache->SetTimes(1700000000, 1690000000));
    ASSERT_TRUE(cache->Flush());
    cache->Close();
    // A closed object answers as closed: no header, zero counts and refused appends.
    EXPECT_FALSE(cache->IsOpen());
    EXPECT_EQ(cache->Header(), nullptr);
    EXPECT_EQ(cache->IpCount(), 0u);
    EXPECT_FALSE(cache->AppendIp({1, 1}));

    auto reopened = backend.CreateCache();
    ASSERT_EQ(reopened->OpenExisting(backend.CachePath()), PolicyCacheOpenResult::Opened);
    EXPECT_EQ(reopened->IpCount(), 2u);
    EXPECT_EQ(reopened->DomainEntries()[0], (_HASH_ENTRY{9, 9}));
    EXPECT_EQ(reopened->Header()->lastTime, 1700000000);
    EXPECT_EQ(reopened->Header()->lastRebuild, 1690000000);
}

TEST_F(PersistentPolicyCacheTest, AFileOfAnotherSizeIsResizedBeforeItIsMapped) {
    OpenNew();
    Fill({{1, 2}, {3, 4}}, {});
    cache->Close();
    struct Case {
        const char* name;
        uint64_t size;
        bool valid;
    };
    // Longer: cut back to size, still valid. Cut below its second entry: zeros come back, the digest fails.
    for (const Case& c : {Case{"longer", 209715200 + 4096, true}, Case{"truncated", 64 + 16 + 8, false}}) {
        SCOPED_TRACE(c.name);
        {
            platform::MappedFile file;
            // Opening the raw file with another size resizes it to that size on disk. The inner
            // scope closes it before the cache opens the file.
            ASSERT_EQ(file.Open(backend.CachePath(), platform::MappedFileMode::OpenExisting, c.size), 0u);
        }
        EXPECT_EQ(platform::QueryFileSize(backend.CachePath()), c.size);
        EXPECT_EQ(cache->OpenExisting(backend.CachePath()),
                  c.valid ? PolicyCacheOpenResult::Opened : PolicyCacheOpenResult::Invalid);
        EXPECT_EQ(cache->IsOpen(), c.valid);
        // OpenExisting sets the size back to 209715200 bytes in both cases, even when it then
        // finds the file invalid.
        EXPECT_EQ(platform::QueryFileSize(backend.CachePath()), 209715200u);
        cache->Close();
    }
}

TEST_F(PersistentPolicyCacheTest, ValidationRefusesCorruptHeadersCountsAndDigests) {
    struct Case {
        const char* name;
        void (*corrupt)(IPersistentEnforcementPolicyCache&);
    };
    const Case cases[] = {
        {"magic", [](IPersistentEnforcementPolicyCache& c) { c.Header()->magic = 0x5156424D; }},
        {"version", [](IPersistentEnforcementPolicyCache& c) { c.Header()->version = 3; }},
        {"digest", [](IPersistentEnforcementPolicyCache& c) { c.Header()->digest[31] ^= 1; }},
        {"entry", [](IPersistentEnforcementPolicyCache& c) { c.IpEntries()[0].h2 ^= 1; }},
        // Counts above the capacity fail even when the digest matches them.
        {"count",
         [](IPersistentEnforcementPolicyCache& c) {
             // 6553599 is one past the table capacity of 6553598. The digest is recomputed over
             // that many entries, so only the count check can refuse the file.
             c.Header()->ipCount = 6553599;
             const auto digest = ComputeCacheDigest(c.IpEntries(), 6553599, c.DomainEntries(), c.DomainCount());
             std::memcpy(c.Header()->digest, digest->data(), 32);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenNew();
        Fill({{1, 2}}, {{3, 4}});
        ASSERT_TRUE(cache->Validate());
        c.corrupt(*cache);
        EXPECT_FALSE(cache->Validate());
        cache->Close();
        // A file that was read and found bad reports Invalid, not Unavailable, and leaves the
        // object closed.
        EXPECT_EQ(cache->OpenExisting(backend.CachePath()), PolicyCacheOpenResult::Invalid);
        EXPECT_FALSE(cache->IsOpen());
        // The cache access's ensure replaces the bad file with a new, empty one.
        EXPECT_EQ(EnsurePolicyCacheOpen(&backend, cache), EnforcementPolicyCacheEnsureResult::Open);
        EXPECT_TRUE(cache->IsOpen());
        EXPECT_EQ(cache->IpCount() + cache->DomainCount(), 0u);
        // Already open: nothing happens.
        EXPECT_EQ(EnsurePolicyCacheOpen(&backend, cache), EnforcementPolicyCacheEnsureResult::Open);
        cache->Close();
    }
}

TEST_F(PersistentPolicyCacheTest, RemoveMovesTheLastEntryIntoTheSlotAndAppendStopsAtCapacity) {
    OpenNew();
    Fill({{1, 1}, {2, 2}, {3, 3}, {4, 4}}, {{7, 7}});
    EXPECT_TRUE(cache->RemoveIp({2, 2}));
    // Removing {2,2} moves the last entry, {4,4}, into its slot, so the table order is not kept.
    EXPECT_EQ(IpTable(), (std::vector<_HASH_ENTRY>{{1, 1}, {4, 4}, {3, 3}}));
    EXPECT_FALSE(cache->RemoveIp({2, 2}));
    EXPECT_TRUE(cache->RemoveIp({3, 3}));  // the last one
    // Removing the entry that is already last only shrinks the count.
    EXPECT_EQ(IpTable(), (std::vector<_HASH_ENTRY>{{1, 1}, {4, 4}}));
    EXPECT_TRUE(cache->RemoveDomain({7, 7}));
    EXPECT_EQ(cache->DomainCount(), 0u);
    EXPECT_FALSE(cache->RemoveDomain({7, 7}));

    // SetCounts refuses a count one past the capacity and accepts exactly the capacity.
    EXPECT_FALSE(cache->SetCounts(6553599, 0));
    ASSERT_TRUE(cache->SetCounts(6553598, 0));
    // A full IP table refuses the append and keeps its count. The domain table has its own
    // capacity and still takes one.
    EXPECT_FALSE(cache->AppendIp({9, 9}));
    EXPECT_EQ(cache->IpCount(), 6553598u);
    EXPECT_TRUE(cache->AppendDomain({9, 9}));
    cache->ClearAll();
    EXPECT_EQ(cache->IpCount() + cache->DomainCount(), 0u);
}

TEST_F(PersistentPolicyCacheTest, TheFileIsHeldExclusivelyAndDeletingAMissingFileCountsAsDone) {
    OpenNew();
    auto second = backend.CreateCache();
    // A second object cannot open a file the first one holds. It reports Unavailable, which the
    // ensure step leaves in place instead of replacing it.
    EXPECT_EQ(second->OpenExisting(backend.CachePath()), PolicyCacheOpenResult::Unavailable);
    cache->Close();
    backend.DeleteCacheFile();
    EXPECT_FALSE(backend.CacheFileExists());
    // Once the file is deleted, the same open reports Missing.
    EXPECT_EQ(second->OpenExisting(backend.CachePath()), PolicyCacheOpenResult::Missing);
    log.clear();
    backend.DeleteCacheFile();
    ASSERT_EQ(log.size(), 1u);
    // Deleting with no file present logs one line, with the backend prefix and without "failed",
    // because a missing file counts as deleted.
    EXPECT_EQ(log[0].find("failed"), std::string::npos) << log[0];
    EXPECT_EQ(log[0].rfind("PersistentPolicyCache backend: ", 0), 0u) << log[0];
}

TEST_F(PersistentPolicyCacheTest, TableReplaceChecksCapacitiesBeforeTouchingAnything) {
    OpenNew();
    Fill({{1, 1}}, {{2, 2}});
    const _HASH_ENTRY some[] = {{5, 5}, {6, 6}};
    // Each call fails before anything is written: an IP count over capacity, a domain count over
    // capacity, a null table with a non-zero count, and no cache at all.
    EXPECT_FALSE(PolicyCacheTableReplace(cache.get(), some, 6553599, some, 1));
    EXPECT_FALSE(PolicyCacheTableReplace(cache.get(), some, 1, some, 6553599));
    EXPECT_FALSE(PolicyCacheTableReplace(cache.get(), nullptr, 1, some, 1));
    EXPECT_FALSE(PolicyCacheTableReplace(nullptr, some, 1, some, 1));
    EXPECT_EQ(IpTable(), (std::vector<_HASH_ENTRY>{{1, 1}}));
    EXPECT_EQ(DomainTable(), (std::vector<_HASH_ENTRY>{{2, 2}}));
    // A null domain table with a zero count is allowed, and it empties the domain table through
    // SetCounts.
    EXPECT_TRUE(PolicyCacheTableReplace(cache.get(), some, 2, nullptr, 0));
    EXPECT_EQ(IpTable(), (std::vector<_HASH_ENTRY>{{5, 5}, {6, 6}}));
    EXPECT_EQ(cache->DomainCount(), 0u);
}

}  // namespace
}  // namespace qvsky::service
