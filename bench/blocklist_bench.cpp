// The driver's blocklist on full sets (5,500,000 pairs per set): insertion, address lookups and domain
// lookups of the driver code, each beside the straightforward form (bit-at-a-time CRC, FNV-1a byte by
// byte, probe positions computed and tested one after another) run on the same filters. Both forms
// must give the same bits and the same answers; the set-up checks that before anything is timed.
// QVSKY_BENCH_TINY=1 shrinks the sets and key pools so the program runs in moments.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "driver/testing/blocklist_reference.h"
#include "driver/testing/store_test_state.h"

namespace {

namespace ref = blocklist_reference;

constexpr size_t kDomainLength = 20;  // three labels: 8 + 1 + 6 + 1 + 4

// --- The straightforward form, step by step as the lookups and the insertion are defined. ---

bool PlainContains(const BLOOM_FILTER* filter, uint64_t h) {
    // A null filter counts as not containing the hash.
    return filter != nullptr && ref::Contains(filter->Bits, filter->Size, filter->K, h);
}

// Blocks only when h1 is in Filter1 and h2 in Filter2; every path after the store is acquired
// releases it.
bool PlainIsBlockedIp(const IP_KEY* key, ULONG direction) {
    DRIVER_STATE* state = g_DriverState;
    if (state == nullptr || state->Unloading || key == nullptr) return false;
    PPOLICY_STORE store;
    if (!PolicyStoreAcquire(&store)) return false;
    bool blocked = false;
    // An empty first filter answers at once, without hashing.
    if (store->Filter1 != nullptr && store->Filter1->ItemCount != 0) {
        // IPv6 keys hash 16 bytes of the key, IPv4 keys 4.
        const size_t length = key->IsV6 ? 16 : 4;
        const uint64_t h1 = ref::H1(key->Bytes, length, false);
        // h2 is computed only when h1 passes, so a miss in the first filter costs one hash.
        if (PlainContains(store->Filter1, h1)) {
            const uint64_t h2 = ref::H2(key->Bytes, length, false);
            if (PlainContains(store->Filter2, h2)) {
                QueueBlockNotification(h1, h2, direction, BLOCK_KIND_IP);
                blocked = true;
            }
        }
    }
    PolicyStoreRelease(store);
    return blocked;
}

// The same two-filter test for one name or suffix, with the domain flag true where the address
// path passes false.
bool PlainDomainSetContains(const BLOOM_FILTER* f3, const BLOOM_FILTER* f4, const UCHAR* name, size_t length,
                            ULONG direction) {
    if (f3 == nullptr || f4 == nullptr || f3->ItemCount <= 0 || f4->ItemCount <= 0 || length == 0) return false;
    const uint64_t h1 = ref::H1(name, length, true);
    if (!PlainContains(f3, h1)) return false;
    const uint64_t h2 = ref::H2(name, length, true);
    if (!PlainContains(f4, h2)) return false;
    QueueBlockNotification(h1, h2, direction, BLOCK_KIND_DOMAIN);
    return true;
}

// Trims spaces and tabs, one trailing dot, then spaces and tabs again: " a.b. " becomes "a.b". A
// name that trims to nothing or to more than 253 bytes is never blocked.
bool PlainIsBlockedDomain(const UCHAR* name, size_t length, ULONG direction) {
    if (name == nullptr || length == 0) return false;
    size_t begin = 0, end = length;
    while (begin < end && (name[begin] == ' ' || name[begin] == '\t')) ++begin;
    if (begin == end) return false;
    while (end > begin && (name[end - 1] == ' ' || name[end - 1] == '\t')) --end;
    if (end > begin && name[end - 1] == '.') --end;
    while (end > begin && (name[end - 1] == ' ' || name[end - 1] == '\t')) --end;
    if (end == begin || end - begin > 253) return false;
    PPOLICY_STORE store;
    if (!PolicyStoreAcquire(&store)) return false;
    bool blocked = false;
    const BLOOM_FILTER* f3 = store->Filter3;
    const BLOOM_FILTER* f4 = store->Filter4;
    if (f3 != nullptr && f4 != nullptr && f3->ItemCount > 0 && f4->ItemCount > 0) {
        // Counts the dots of the trimmed name so the walk knows how many shorter suffixes remain.
        size_t dots = 0;
        for (size_t i = begin; i < end; ++i) dots += name[i] == '.';
        size_t current = begin;
        // Tests the whole name, then drops the leftmost label each time; the 127-test cap bounds
        // the loop.
        for (int test = 0; test < 127; ++test) {
            if (PlainDomainSetContains(f3, f4, name + current, end - current, direction)) {
                blocked = true;
                break;
            }
            // The walk stops while a suffix still has one dot, so a single label is never tested:
            // "aaaaaaaa.bbbbbb.cccc" is tested whole, then as "bbbbbb.cccc".
            if (dots < 2) break;
            size_t dot = current;
            while (name[dot] != '.') ++dot;
            if (dot == end - 1) break;
            current = dot + 1;
            --dots;
        }
    }
    PolicyStoreRelease(store);
    return blocked;
}

// The insertion steps after validation: capacity, counts, then slices of the insert lock in which
// each pair's positions are computed and set one after another.
NTSTATUS PlainAddHashBatch(POLICY_SET set, const _HASH_ENTRY* entries, ULONG count) {
    PPOLICY_STORE store;
    if (!PolicyStoreAcquire(&store)) return STATUS_DEVICE_NOT_READY;
    PBLOOM_FILTER first = set == PolicySetIp ? store->Filter1 : store->Filter3;
    PBLOOM_FILTER second = set == PolicySetIp ? store->Filter2 : store->Filter4;
    KIRQL oldIrql;
    KeAcquireSpinLock(&store->InsertLock, &oldIrql);
    // The capacity test runs under the insert lock, so two batches cannot both pass it on the same
    // free room; on failure nothing has been counted and both the lock and the store are released.
    if (static_cast<ULONG>(first->ItemCount) + count > QVWARDEN_SET_CAPACITY) {
        KeReleaseSpinLock(&store->InsertLock, oldIrql);
        PolicyStoreRelease(store);
        return STATUS_QUOTA_EXCEEDED;
    }
    // The counts of both filters and of the matching global total are raised before any bit is
    // set.
    InterlockedExchangeAdd(&first->ItemCount, static_cast<LONG>(count));
    InterlockedExchangeAdd(&second->ItemCount, static_cast<LONG>(count));
    InterlockedExchangeAdd(set == PolicySetIp ? &g_DriverState->IpItems : &g_DriverState->DomainItems,
                           static_cast<LONG>(count));
    // Dropping and retaking the lock makes the counting and the bit setting separate lock slices.
    KeReleaseSpinLock(&store->InsertLock, oldIrql);
    KeAcquireSpinLock(&store->InsertLock, &oldIrql);
    // The bit setting holds the lock for at most 2500 units of the interrupt time before letting
    // it go.
    ULONGLONG deadline = KeQueryUnbiasedInterruptTime() + 2500;
    for (ULONG i = 0; i < count; ++i) {
        ref::Insert(first->Bits, first->Size, first->K, entries[i].h1);
        ref::Insert(second->Bits, second->Size, second->K, entries[i].h2);
        // The clock is read only every 1024 pairs (first at i = 1023); once past the deadline the
        // lock is released, retaken and a new deadline set.
        if ((i + 1) % 1024 == 0 && KeQueryUnbiasedInterruptTime() > deadline) {
            KeReleaseSpinLock(&store->InsertLock, oldIrql);
            KeAcquireSpinLock(&store->InsertLock, &oldIrql);
            deadline = KeQueryUnbiasedInterruptTime() + 2500;
        }
    }
    KeReleaseSpinLock(&store->InsertLock, oldIrql);
    PolicyStoreRelease(store);
    return STATUS_SUCCESS;
}

// --- The data: full sets with known keys among random pairs. ---

struct Blocklist {
    // With QVSKY_BENCH_TINY set, each set holds 200,000 pairs and each pool 4096 keys.
    bool tiny = std::getenv("QVSKY_BENCH_TINY") != nullptr;
    size_t setSize = tiny ? 200'000 : QVWARDEN_SET_CAPACITY;
    size_t keyCount = tiny ? 4096 : 1 << 20;  // keys looked up per kind: more than the caches hold

    // Built before the constructor body fills the sets; the checksum reads the store through it,
    // while the fills and lookups go through free functions.
    std::unique_ptr<StoreTestState> driver = std::make_unique<StoreTestState>(false);
    // The sets' contents as the device receives them (100,000-pair batches), the known keys first.
    std::vector<std::vector<UCHAR>> ipBatches, domainBatches;
    // Only the hit keys are inserted; the misses are random keys, so a miss may still be reported
    // blocked, and AnswersAgree only requires both forms to agree on it.
    std::vector<IP_KEY> ipHits, ipMisses;
    std::vector<char> domainHits, domainMisses;  // kDomainLength bytes per name

    Blocklist() {
        // The fixed seed gives the same keys and pairs on every run.
        std::mt19937_64 random(42);
        auto randomName = [&](std::vector<char>& out) {
            char name[kDomainLength];
            for (size_t i = 0; i < kDomainLength; ++i) name[i] = static_cast<char>('a' + random() % 26);
            // The dots at 8 and 15 leave labels of 8, 6 and 4 letters.
            name[8] = '.';
            name[15] = '.';
            out.insert(out.end(), name, name + kDomainLength);
        };
        std::vector<_HASH_ENTRY> ipPairs, domainPairs;
        for (size_t i = 0; i < keyCount; ++i) {
            const auto hit = static_cast<uint32_t>(random());
            ipHits.push_back(Ipv4Key(hit));
            ipMisses.push_back(Ipv4Key(static_cast<uint32_t>(random())));
            randomName(domainHits);
            randomName(domainMisses);
            // The known keys' pairs come first; random pairs then fill the set up to setSize.
            ipPairs.push_back(QvWardenHashIpv4(hit));
            domainPairs.push_back(QvWardenHashDomain(&domainHits[i * kDomainLength], kDomainLength));
        }
        while (ipPairs.size() < setSize) ipPairs.push_back({random(), random()});
        while (domainPairs.size() < setSize) domainPairs.push_back({random(), random()});
        // Split into batches of QVWARDEN_MAX_BATCH_ENTRIES pairs: at 100,000 per batch, 5,500,000
        // pairs give 55 batches and the tiny 200,000 give 2.
        ipBatches = Batches(ipPairs);
        domainBatches = Batches(domainPairs);
        Fill(PolicySetIp, ipBatches, false);
        Fill(PolicySetDomain, domainBatches, false);
    }

    static std::vector<std::vector<UCHAR>> Batches(const std::vector<_HASH_ENTRY>& pairs) {
        std::vector<std::vector<UCHAR>> batches;
        // The last batch takes whatever is left, so it may be shorter.
        for (size_t start = 0; start < pairs.size(); start += QVWARDEN_MAX_BATCH_ENTRIES) {
            const size_t end = std::min(pairs.size(), start + QVWARDEN_MAX_BATCH_ENTRIES);
            batches.push_back(MakeHashBatch({pairs.begin() + static_cast<std::ptrdiff_t>(start),
                                             pairs.begin() + static_cast<std::ptrdiff_t>(end)}));
        }
        return batches;
    }

    // Loads a set batch by batch, with the driver code or the straightforward form.
    static NTSTATUS Fill(POLICY_SET set, const std::vector<std::vector<UCHAR>>& batches, bool plain) {
        for (const std::vector<UCHAR>& batch : batches) {
            // Each batch is a header followed by entries, so the entry count comes from the bytes
            // after the header; the driver form gets the whole buffer, the plain form only the
            // entries.
            const ULONG count = static_cast<ULONG>((batch.size() - sizeof(_HASH_BATCH)) / sizeof(_HASH_ENTRY));
            const auto* entries = reinterpret_cast<const _HASH_ENTRY*>(batch.data() + sizeof(_HASH_BATCH));
            const NTSTATUS status = plain ? PlainAddHashBatch(set, entries, count)
                                          : AddHashBatch(set, batch.data(), static_cast<ULONG>(batch.size()));
            // Stops at the first failing batch; earlier batches stay inserted.
            if (status != STATUS_SUCCESS) return status;
        }
        return STATUS_SUCCESS;
    }

    // Covers the address filters only, folding each whole 8-byte word with its offset so that a
    // bit in another place changes the sum; bytes past the last whole word are not included.
    uint64_t IpBitsChecksum() const {
        uint64_t sum = 0;
        for (const BLOOM_FILTER* filter : {driver->store()->Filter1, driver->store()->Filter2}) {
            for (size_t i = 0; i + 8 <= filter->Size; i += 8) {
                uint64_t word;
                std::memcpy(&word, filter->Bits + i, 8);
                sum = (sum ^ word) * 0x100000001B3ull + i;
            }
        }
        return sum;
    }

    // Every key gives the same answer in both forms.
    bool AnswersAgree() const {
        // For every key both forms must agree, on hits and on misses, and the driver code must
        // block every inserted address and name.
        for (size_t i = 0; i < keyCount; ++i) {
            for (const IP_KEY* key : {&ipHits[i], &ipMisses[i]}) {
                if ((IsBlockedIpAddress(key, BLOCK_DIRECTION_OUTBOUND) != FALSE) != PlainIsBlockedIp(key, 1))
                    return false;
            }
            for (const std::vector<char>* names : {&domainHits, &domainMisses}) {
                const auto* name = reinterpret_cast<const UCHAR*>(names->data() + i * kDomainLength);
                if ((IsBlockedDomainName(name, kDomainLength, 1) != FALSE) !=
                    PlainIsBlockedDomain(name, kDomainLength, 1)) {
                    return false;
                }
            }
            if (!IsBlockedIpAddress(&ipHits[i], 1) ||
                !IsBlockedDomainName(reinterpret_cast<const UCHAR*>(&domainHits[i * kDomainLength]), kDomainLength,
                                     1)) {
                return false;
            }
        }
        return true;
    }
};

Blocklist& Data() {
    // Built on the first call only and kept for the process.
    static Blocklist* data = [] {
        auto* built = new Blocklist;
        // The address filters as the constructor left them, filled by the driver code.
        const uint64_t fast = built->IpBitsChecksum();
        // The address set is refilled with the plain insertion and must give the same bits; the
        // domain set is refilled with the driver code, so the lookup forms are compared over the
        // same filters.
        ClearHashSets();
        Blocklist::Fill(PolicySetIp, built->ipBatches, true);
        Blocklist::Fill(PolicySetDomain, built->domainBatches, false);
        if (built->IpBitsChecksum() != fast || !built->AnswersAgree()) {
            std::fprintf(stderr, "blocklist_bench: the straightforward form and the driver code disagree\n");
            std::abort();
        }
        return built;
    }();
    return *data;
}

// --- Insertion: a whole set through 100,000-pair batches into an emptied store. ---

template <bool Plain>
void BM_Insert(benchmark::State& state) {
    Blocklist& data = Data();
    for (auto _ : state) {
        // Emptying the store is left out of the timing, so each iteration times one full load of
        // the address set.
        state.PauseTiming();
        ClearHashSets();
        state.ResumeTiming();
        if (Blocklist::Fill(PolicySetIp, data.ipBatches, Plain) != STATUS_SUCCESS) state.SkipWithError("insert failed");
    }
    ClearHashSets();  // untimed: leave the store as the lookups expect it
    Blocklist::Fill(PolicySetIp, data.ipBatches, false);
    Blocklist::Fill(PolicySetDomain, data.domainBatches, false);
    // Every iteration inserts setSize pairs; the inverted rate gives the time per pair.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * data.setSize));
    state.counters["ns_per_pair"] = benchmark::Counter(static_cast<double>(state.iterations() * data.setSize),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Insert<false>)->Name("Insert/driver")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Insert<true>)->Name("Insert/plain")->Unit(benchmark::kMillisecond);

// --- Lookups: one key per iteration, cycling through a pool of range(0) keys: 512 keys keep their
// filter lines in the caches (hashing and bookkeeping dominate), 2^20 keys do not (memory dominates). ---

template <bool Plain, bool Hit>
void BM_IpLookup(benchmark::State& state) {
    Blocklist& data = Data();
    const std::vector<IP_KEY>& keys = Hit ? data.ipHits : data.ipMisses;
    // The pool is cut to range(0) keys, and to the pool size when that is smaller, as with the
    // tiny pools of 4096.
    const size_t count = std::min(keys.size(), static_cast<size_t>(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        const IP_KEY* key = &keys[i];
        // Wraps to the first key after the last without a modulo.
        i = i + 1 == count ? 0 : i + 1;
        benchmark::DoNotOptimize(Plain ? PlainIsBlockedIp(key, 1) : IsBlockedIpAddress(key, 1) != FALSE);
    }
}
BENCHMARK(BM_IpLookup<false, true>)->Name("IpHit/driver")->Arg(512)->Arg(1 << 20);
BENCHMARK(BM_IpLookup<true, true>)->Name("IpHit/plain")->Arg(512)->Arg(1 << 20);
BENCHMARK(BM_IpLookup<false, false>)->Name("IpMiss/driver")->Arg(512)->Arg(1 << 20);
BENCHMARK(BM_IpLookup<true, false>)->Name("IpMiss/plain")->Arg(512)->Arg(1 << 20);

template <bool Plain, bool Hit>
void BM_DomainLookup(benchmark::State& state) {
    Blocklist& data = Data();
    const std::vector<char>& names = Hit ? data.domainHits : data.domainMisses;
    // Names are 20 bytes each, so the byte count divided by 20 gives the number of names.
    const size_t count = std::min(names.size() / kDomainLength, static_cast<size_t>(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        const auto* name = reinterpret_cast<const UCHAR*>(names.data() + i * kDomainLength);
        i = i + 1 == count ? 0 : i + 1;
        benchmark::DoNotOptimize(Plain ? PlainIsBlockedDomain(name, kDomainLength, 1)
                                       : IsBlockedDomainName(name, kDomainLength, 1) != FALSE);
    }
}
BENCHMARK(BM_DomainLookup<false, false>)->Name("DomainMiss3Labels20Bytes/driver")->Arg(512)->Arg(1 << 20);
BENCHMARK(BM_DomainLookup<true, false>)->Name("DomainMiss3Labels20Bytes/plain")->Arg(512)->Arg(1 << 20);
BENCHMARK(BM_DomainLookup<false, true>)->Name("DomainHit3Labels20Bytes/driver")->Arg(512)->Arg(1 << 20);
BENCHMARK(BM_DomainLookup<true, true>)->Name("DomainHit3Labels20Bytes/plain")->Arg(512)->Arg(1 << 20);

// --- Hashing alone: one 20-byte domain key, h1 and h2, as a lookup hit computes them. ---

template <bool Plain>
void BM_DomainHashes(benchmark::State& state) {
    Blocklist& data = Data();
    // Cycles through every miss name, so the hashes see many keys and not one.
    const size_t count = data.domainMisses.size() / kDomainLength;
    size_t i = 0;
    for (auto _ : state) {
        const auto* name = reinterpret_cast<const UCHAR*>(data.domainMisses.data() + i * kDomainLength);
        i = i + 1 == count ? 0 : i + 1;
        if (Plain) {
            benchmark::DoNotOptimize(ref::H1(name, kDomainLength, true));
            benchmark::DoNotOptimize(ref::H2(name, kDomainLength, true));
        } else {
            // The driver's dedicated domain hashes, against the reference H1 and H2 with the
            // domain flag set.
            benchmark::DoNotOptimize(QvWardenDomainH1(name, kDomainLength));
            benchmark::DoNotOptimize(QvWardenDomainH2(name, kDomainLength));
        }
    }
}
BENCHMARK(BM_DomainHashes<false>)->Name("DomainHashes20Bytes/driver");
BENCHMARK(BM_DomainHashes<true>)->Name("DomainHashes20Bytes/plain");

}  // namespace
