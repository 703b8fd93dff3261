// The policy cache at full scale: an incremental batch against a cache of 6.5 million entries (the
// one-pass removal, against the one-by-one removal on 1,000 entries to scale), opening and
// validating a full cache file, and a full reset of 5.5 + 5.5 million pairs from the reply's bytes
// to the flushed file. QVSKY_BENCH_TINY=1 shrinks every count by 1,000.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>

#include "platform/sha256/sha256.h"
#include "platform/testing/test_support.h"
#include "service/cloud/crc32.h"
#include "service/cloud/data_processor.h"
#include "service/cloud/hash_entry_order.h"
#include "service/cloud/persistent_policy_cache.h"
#include "service/cloud/policy_cache_coordinator.h"
#include "service/cloud/work_loop.h"

namespace {

using namespace qvsky::service;

uint32_t Scaled(uint32_t full) {
    static const bool tiny = std::getenv("QVSKY_BENCH_TINY") != nullptr;
    return tiny ? full / 1000 : full;
}

std::vector<_HASH_ENTRY> RandomEntries(size_t count, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<_HASH_ENTRY> entries(count);
    for (auto& e : entries) e = {random(), random()};
    return entries;
}

// The digest from its three sums, so that the expected value costs no pass over a table.
struct DigestSums {
    uint64_t x = 0, s = 0;
    uint32_t n = 0;
    void Add(const std::vector<_HASH_ENTRY>& entries, bool remove = false) {
        for (const auto& e : entries) {
            const uint64_t v = e.h1 ^ e.h2;
            x ^= v;
            s = remove ? s - v : s + v;
            n = remove ? n - 1 : n + 1;
        }
    }
    CacheDigest Digest() const {
        uint8_t message[20];
        for (int i = 0; i < 8; ++i) message[i] = static_cast<uint8_t>(x >> (8 * i));
        for (int i = 0; i < 8; ++i) message[8 + i] = static_cast<uint8_t>(s >> (8 * i));
        for (int i = 0; i < 4; ++i) message[16 + i] = static_cast<uint8_t>(n >> (8 * i));
        return *qvsky::platform::Sha256Of(std::span<const uint8_t>(message, 20));
    }
};

// A cache file in a temporary folder, open in the slot the work loop would keep it in.
struct CacheBench {
    CacheBench() : backend(folder.Utf8(), {}) {
        cache = backend.CreateCache();
        cache->CreateNew(backend.CachePath());
    }
    qvsky::platform::test::TempFolder folder;
    WindowsPersistentPolicyCache backend;
    std::unique_ptr<IPersistentEnforcementPolicyCache> cache;
    PolicyCacheSlotAccess access{&backend, cache};
    EnforcementSynchronizer synchronizer;
    PolicyCacheCoordinator coordinator{&synchronizer, {}};
};

// 6.5 million entries (half per table, sorted), 100,000 removals of present entries and 100,000 new
// additions, split across the tables; apply and digest check as a reply's apply does it.
void BM_IncrementalApply(benchmark::State& state) {
    CacheBench bench;
    const uint32_t perTable = Scaled(6500000) / 2;
    const uint32_t changes = Scaled(100000) / 2;
    auto ip = RandomEntries(perTable, 1);
    auto domain = RandomEntries(perTable, 2);
    SortUniqueHashEntries(ip);
    SortUniqueHashEntries(domain);
    std::vector<_HASH_ENTRY> ipRemove, domainRemove;
    // Spread evenly, so every removal is a distinct present entry.
    for (uint32_t i = 0; i < changes; ++i) {
        ipRemove.push_back(ip[i * (ip.size() / changes)]);
        domainRemove.push_back(domain[i * (domain.size() / changes) + 1]);
    }
    SortUniqueHashEntries(ipRemove);
    SortUniqueHashEntries(domainRemove);
    BinaryDataOperations reply;
    reply.ipAdd = RandomEntries(changes, 4);
    reply.domainAdd = RandomEntries(changes, 5);
    reply.ipRemove = ipRemove;
    reply.domainRemove = domainRemove;
    DigestSums sums;
    sums.Add(ip);
    sums.Add(domain);
    sums.Add(reply.ipAdd);
    sums.Add(reply.domainAdd);
    sums.Add(ipRemove, true);
    sums.Add(domainRemove, true);
    reply.sha256 = sums.Digest();

    for (auto _ : state) {
        state.PauseTiming();
        PolicyCacheTableReplace(bench.cache.get(), ip.data(), static_cast<unsigned>(ip.size()), domain.data(),
                                static_cast<unsigned>(domain.size()));
        BinaryDataOperations batch = reply;
        state.ResumeTiming();
        const CacheApplyResult result = bench.coordinator.ApplyAndVerify(bench.access, batch, 1700000000);
        if (result.failed) state.SkipWithError("the apply failed");
    }
    state.counters["removals"] = static_cast<double>(ipRemove.size() + domainRemove.size());
    state.counters["additions"] = static_cast<double>(reply.ipAdd.size() + reply.domainAdd.size());
}
BENCHMARK(BM_IncrementalApply)->Unit(benchmark::kMillisecond)->Iterations(3);

// The removal as one linear search per entry, 1,000 of them on the same 6.5 million entries, then
// the one sort that follows; multiply by 100 to compare with the 100,000 above.
void BM_OneByOneRemoval(benchmark::State& state) {
    CacheBench bench;
    const uint32_t perTable = Scaled(6500000) / 2;
    auto ip = RandomEntries(perTable, 1);
    auto domain = RandomEntries(perTable, 2);
    SortUniqueHashEntries(ip);
    SortUniqueHashEntries(domain);
    std::vector<_HASH_ENTRY> removals;
    std::mt19937_64 pick(3);
    for (uint32_t i = 0; i < std::max<uint32_t>(Scaled(1000000) / 1000, 2); ++i)
        removals.push_back(ip[pick() % ip.size()]);
    for (auto _ : state) {
        state.PauseTiming();
        PolicyCacheTableReplace(bench.cache.get(), ip.data(), static_cast<unsigned>(ip.size()), domain.data(),
                                static_cast<unsigned>(domain.size()));
        state.ResumeTiming();
        for (const auto& r : removals) {
            while (bench.cache->RemoveIp(r)) {
            }
        }
        uint32_t count = bench.cache->IpCount();
        EnsureSortedUnique(bench.cache->IpEntries(), count);
        bench.cache->SetCounts(count, bench.cache->DomainCount());
    }
    state.counters["removals"] = static_cast<double>(removals.size());
}
BENCHMARK(BM_OneByOneRemoval)->Unit(benchmark::kMillisecond)->Iterations(1);

// Opening the cache file at capacity (13,107,196 entries) and validating it, as the start-up load
// does: OpenExisting (which validates) and Validate.
void BM_OpenAndValidateFullCache(benchmark::State& state) {
    CacheBench bench;
    const uint32_t perTable = Scaled(kPolicyCacheTableCapacity);
    const auto ip = RandomEntries(perTable, 7);
    const auto domain = RandomEntries(perTable, 8);
    PolicyCacheTableReplace(bench.cache.get(), ip.data(), perTable, domain.data(), perTable);
    bench.cache->StoreDigest();
    bench.cache->Flush();
    bench.cache->Close();
    for (auto _ : state) {
        auto cache = bench.backend.CreateCache();
        if (cache->OpenExisting(bench.backend.CachePath()) != PolicyCacheOpenResult::Opened || !cache->Validate()) {
            state.SkipWithError("invalid");
        }
    }
}
BENCHMARK(BM_OpenAndValidateFullCache)->Unit(benchmark::kMillisecond)->Iterations(5);

// A reply frame written in place: header, then `ipCount` + `domainCount` random pairs.
std::string ResetReply(uint32_t ipCount, uint32_t domainCount) {
    const uint32_t payloadLength = kPolicyPayloadHeaderSize + 16u * (ipCount + domainCount);
    std::string frame(kPolicyFrameHeaderSize + payloadLength, '\0');
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(frame.data() + at, &v, 4); };
    auto* entries = reinterpret_cast<_HASH_ENTRY*>(frame.data() + kPolicyMinimumFrameSize);
    std::mt19937_64 random(11);
    DigestSums sums;
    for (uint32_t i = 0; i < ipCount + domainCount; ++i) {
        _HASH_ENTRY e{random(), random()};
        std::memcpy(&entries[i], &e, sizeof(e));
        sums.x ^= e.h1 ^ e.h2;
        sums.s += e.h1 ^ e.h2;
        ++sums.n;
    }
    put32(0, kPolicyFrameMagic);
    put32(6, payloadLength);
    const size_t p = kPolicyFrameHeaderSize;
    put32(p, 1);
    put32(p + 8, ipCount);
    put32(p + 12, domainCount);
    frame[p + 24] = 1;
    const CacheDigest digest = sums.Digest();
    std::memcpy(frame.data() + p + 25, digest.data(), digest.size());
    put32(10, Crc32(reinterpret_cast<const uint8_t*>(frame.data()) + p, payloadLength));
    return frame;
}

// Parse, apply, digest check and the two flushes of a reset, from the reply's bytes. The body is
// released once parsed, as the sync cycle may do.
void BM_FullReset(benchmark::State& state) {
    CacheBench bench;
    PolicyRebuildTracker tracker;
    WorkLoop workLoop(&tracker, {}, {}, {});
    DataProcessor processor;
    const uint32_t perList = Scaled(5500000);
    for (auto _ : state) {
        state.PauseTiming();
        std::string body = ResetReply(perList, perList);
        state.ResumeTiming();
        BinaryDataOperations batch;
        if (!processor.ProcessBinaryDataResponse(body, batch)) state.SkipWithError("the reply was refused");
        std::string().swap(body);
        const CacheApplyResult result = bench.coordinator.ApplyAndVerify(bench.access, batch, 1700000000);
        if (result.failed) state.SkipWithError("the apply failed");
        workLoop.FlushPolicyCache({.cache = bench.access,
                                   .batch = batch,
                                   .apply = result,
                                   .hourlyRebuildDue = false,
                                   .now = 1700000060,
                                   .times = {1700000000, 0}});
    }
}
BENCHMARK(BM_FullReset)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
