// One pass over each table without copying it; four independent lanes let the compiler vectorise
// (XOR and modular sums are associative, so the result is the same).
#include "service/cloud/cache_digest.h"

#include "platform/sha256/sha256.h"

namespace qvsky::service {
namespace {

void Accumulate(const _HASH_ENTRY* entries, uint32_t count, uint64_t& x, uint64_t& s) {
    uint64_t xl[4] = {0, 0, 0, 0};
    uint64_t sl[4] = {0, 0, 0, 0};
    uint32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        for (int lane = 0; lane < 4; ++lane) {
            const uint64_t v = entries[i + lane].h1 ^ entries[i + lane].h2;
            xl[lane] ^= v;
            sl[lane] += v;
        }
    }
    for (; i < count; ++i) {
        const uint64_t v = entries[i].h1 ^ entries[i].h2;
        xl[0] ^= v;
        sl[0] += v;
    }
    x ^= xl[0] ^ xl[1] ^ xl[2] ^ xl[3];
    s += sl[0] + sl[1] + sl[2] + sl[3];
}

void PutLittleEndian(uint8_t* out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

std::optional<CacheDigest> ComputeCacheDigest(const _HASH_ENTRY* ipEntries, uint32_t ipCount,
                                              const _HASH_ENTRY* domainEntries, uint32_t domainCount) {
    const uint32_t n = ipCount + domainCount;  // both tables together stay below 2^32
    if (n == 0) return CacheDigest{};
    uint64_t x = 0;
    uint64_t s = 0;
    Accumulate(ipEntries, ipCount, x, s);
    Accumulate(domainEntries, domainCount, x, s);
    uint8_t message[20];
    PutLittleEndian(message, x, 8);
    PutLittleEndian(message + 8, s, 8);
    PutLittleEndian(message + 16, n, 4);
    return platform::Sha256Of(std::span<const uint8_t>(message, sizeof(message)));
}

}  // namespace qvsky::service
