// The filter driver's device protocol: control codes, limits, the packed little-endian records that cross
// the device, and the two key hashes every blocklist pair is made of. Included by the driver, the service,
// the policy cache and the test cloud, so it needs nothing beyond the freestanding <stdint.h> (whose
// compiler copy stands alone in a freestanding build, unlike <stddef.h> under MinGW) and holds no state
// that needs a constructor (the CRC tables are constant-initialised).
#pragma once

#include <stdint.h>

typedef decltype(sizeof(0)) size_t;  // the same type as the C library's size_t wherever both are seen
#define QVWARDEN_OFFSET_OF(type, field) __builtin_offsetof(type, field)

// ---------------------------------------------------------------------------------------------------------
// Control codes: device type 0x8000, METHOD_BUFFERED; reads need FILE_READ_ACCESS, writes FILE_WRITE_ACCESS.

constexpr uint32_t QvWardenControlCode(uint32_t function, uint32_t access) {
    return (0x8000u << 16) | (access << 14) | (function << 2) | 0u /* METHOD_BUFFERED */;
}
inline constexpr uint32_t QVWARDEN_READ_ACCESS = 1;
inline constexpr uint32_t QVWARDEN_WRITE_ACCESS = 2;

inline constexpr uint32_t IOCTL_ADD_IP_HASHES = 0x8000A008u;
inline constexpr uint32_t IOCTL_CLEAR_HASHES = 0x8000A00Cu;
inline constexpr uint32_t IOCTL_READ_BLOCK_NOTIFICATIONS = 0x80006010u;
inline constexpr uint32_t IOCTL_ADD_DOMAIN_HASHES = 0x8000A014u;
inline constexpr uint32_t IOCTL_GET_HASH_COUNTS = 0x80006018u;
inline constexpr uint32_t IOCTL_ADD_IP_RULES = 0x8000A01Cu;
inline constexpr uint32_t IOCTL_REMOVE_IP_RULES = 0x8000A020u;
inline constexpr uint32_t IOCTL_CLEAR_IP_RULES = 0x8000A024u;
inline constexpr uint32_t IOCTL_GET_IP_RULE_COUNTS = 0x80006028u;

static_assert(IOCTL_ADD_IP_HASHES == QvWardenControlCode(0x802, QVWARDEN_WRITE_ACCESS));
static_assert(IOCTL_CLEAR_HASHES == QvWardenControlCode(0x803, QVWARDEN_WRITE_ACCESS));
static_assert(IOCTL_READ_BLOCK_NOTIFICATIONS == QvWardenControlCode(0x804, QVWARDEN_READ_ACCESS));
static_assert(IOCTL_ADD_DOMAIN_HASHES == QvWardenControlCode(0x805, QVWARDEN_WRITE_ACCESS));
static_assert(IOCTL_GET_HASH_COUNTS == QvWardenControlCode(0x806, QVWARDEN_READ_ACCESS));
static_assert(IOCTL_ADD_IP_RULES == QvWardenControlCode(0x807, QVWARDEN_WRITE_ACCESS));
static_assert(IOCTL_REMOVE_IP_RULES == QvWardenControlCode(0x808, QVWARDEN_WRITE_ACCESS));
static_assert(IOCTL_CLEAR_IP_RULES == QvWardenControlCode(0x809, QVWARDEN_WRITE_ACCESS));
static_assert(IOCTL_GET_IP_RULE_COUNTS == QvWardenControlCode(0x80A, QVWARDEN_READ_ACCESS));

// ---------------------------------------------------------------------------------------------------------
// Limits.

inline constexpr uint32_t QVWARDEN_MAX_BATCH_ENTRIES = 100000;       // pairs per add-hashes request
inline constexpr uint32_t QVWARDEN_SET_CAPACITY = 5500000;           // items per set between clears
inline constexpr uint32_t QVWARDEN_MAX_RULES_PER_REQUEST = 256;      // rules or ids per rule request
inline constexpr uint32_t QVWARDEN_RULE_CAPACITY = 4096;             // slots of the rule table
inline constexpr uint32_t QVWARDEN_MAX_QUEUED_NOTIFICATIONS = 1024;  // events queued, so at most one read
inline constexpr size_t QVWARDEN_MAX_DOMAIN_LENGTH = 253;            // longest name the driver looks up

// ---------------------------------------------------------------------------------------------------------
// Records. Little-endian, packed; offsets fixed so the 32- and 64-bit sides agree.

#pragma pack(push, 1)

// One blocklist item: the two hashes of an address or a domain name.
typedef struct _HASH_ENTRY {
    uint64_t h1;
    uint64_t h2;
} HASH_ENTRY;

// Add-hashes input: the count, then `count` unaligned _HASH_ENTRY records; trailing bytes are ignored.
typedef struct _HASH_BATCH {
    uint32_t Count;
} HASH_BATCH;

// Items added to each set since the last clear, duplicates included.
typedef struct _HASH_COUNTS {
    uint32_t IpItems;
    uint32_t DomainItems;
} HASH_COUNTS;

// One address rule, as it crosses the device and as the driver stores it.
typedef struct _IP_RULE {
    uint32_t Version;           // IP_RULE_VERSION
    uint32_t Size;              // sizeof(_IP_RULE)
    uint64_t Id;                // non-zero, unique in the table
    uint32_t Action;            // IP_RULE_ACTION_*
    uint32_t Direction;         // IP_RULE_DIRECTION_*
    uint32_t Family;            // IP_RULE_FAMILY_*
    uint32_t Flags;             // IP_RULE_FLAG_*, 1..31
    uint8_t Protocol;           // IP protocol number
    uint8_t Reserved[3];        // must be zero
    uint16_t LocalPort;         // host-order number
    uint16_t RemotePort;        // host-order number
    uint8_t LocalAddress[16];   // IPv4: four octets in network order, then 12 zero bytes
    uint8_t RemoteAddress[16];  // as LocalAddress
    int64_t Expiry;             // system time (100 ns since 1601); 0 or less: never
} IP_RULE;

// Add-rules input: this header, then `Count` _IP_RULE records; exactly 8 + 80 x Count bytes.
typedef struct _IP_RULE_REQUEST {
    uint32_t Version;
    uint32_t Count;
} IP_RULE_REQUEST;

// Remove-rules input: this header, then `Count` u64 rule ids; exactly 8 + 8 x Count bytes.
typedef struct _IP_RULE_REMOVE_REQUEST {
    uint32_t Version;
    uint32_t Count;
} IP_RULE_REMOVE_REQUEST;

typedef struct _IP_RULE_COUNTS {
    uint32_t LiveRules;
    uint32_t BlockRules;
    uint32_t AllowRules;
    uint32_t PurgedRules;  // expired rules this very request removed
} IP_RULE_COUNTS;

// One block event as the read request returns it.
typedef struct _BLOCK_NOTIFICATION {
    uint64_t h1;
    uint64_t h2;
    uint64_t SystemTime;  // 100 ns since 1601-01-01 UTC
    uint32_t Direction;   // BLOCK_DIRECTION_*
    uint32_t Kind;        // BLOCK_KIND_*
} BLOCK_NOTIFICATION;

#pragma pack(pop)

static_assert(sizeof(_HASH_ENTRY) == 16 && QVWARDEN_OFFSET_OF(_HASH_ENTRY, h1) == 0 &&
              QVWARDEN_OFFSET_OF(_HASH_ENTRY, h2) == 8);
static_assert(sizeof(_HASH_BATCH) == 4 && QVWARDEN_OFFSET_OF(_HASH_BATCH, Count) == 0);
static_assert(sizeof(_HASH_COUNTS) == 8 && QVWARDEN_OFFSET_OF(_HASH_COUNTS, IpItems) == 0 &&
              QVWARDEN_OFFSET_OF(_HASH_COUNTS, DomainItems) == 4);
static_assert(sizeof(_IP_RULE) == 80);
static_assert(QVWARDEN_OFFSET_OF(_IP_RULE, Version) == 0 && QVWARDEN_OFFSET_OF(_IP_RULE, Size) == 4 &&
              QVWARDEN_OFFSET_OF(_IP_RULE, Id) == 8 && QVWARDEN_OFFSET_OF(_IP_RULE, Action) == 16 &&
              QVWARDEN_OFFSET_OF(_IP_RULE, Direction) == 20 && QVWARDEN_OFFSET_OF(_IP_RULE, Family) == 24 &&
              QVWARDEN_OFFSET_OF(_IP_RULE, Flags) == 28 && QVWARDEN_OFFSET_OF(_IP_RULE, Protocol) == 32 &&
              QVWARDEN_OFFSET_OF(_IP_RULE, Reserved) == 33 && QVWARDEN_OFFSET_OF(_IP_RULE, LocalPort) == 36 &&
              QVWARDEN_OFFSET_OF(_IP_RULE, RemotePort) == 38 && QVWARDEN_OFFSET_OF(_IP_RULE, LocalAddress) == 40 &&
              QVWARDEN_OFFSET_OF(_IP_RULE, RemoteAddress) == 56 && QVWARDEN_OFFSET_OF(_IP_RULE, Expiry) == 72);
static_assert(sizeof(_IP_RULE_REQUEST) == 8 && QVWARDEN_OFFSET_OF(_IP_RULE_REQUEST, Count) == 4);
static_assert(sizeof(_IP_RULE_REMOVE_REQUEST) == 8 && QVWARDEN_OFFSET_OF(_IP_RULE_REMOVE_REQUEST, Count) == 4);
static_assert(sizeof(_IP_RULE_COUNTS) == 16 && QVWARDEN_OFFSET_OF(_IP_RULE_COUNTS, BlockRules) == 4 &&
              QVWARDEN_OFFSET_OF(_IP_RULE_COUNTS, AllowRules) == 8 &&
              QVWARDEN_OFFSET_OF(_IP_RULE_COUNTS, PurgedRules) == 12);
static_assert(sizeof(_BLOCK_NOTIFICATION) == 32 && QVWARDEN_OFFSET_OF(_BLOCK_NOTIFICATION, h2) == 8 &&
              QVWARDEN_OFFSET_OF(_BLOCK_NOTIFICATION, SystemTime) == 16 &&
              QVWARDEN_OFFSET_OF(_BLOCK_NOTIFICATION, Direction) == 24 &&
              QVWARDEN_OFFSET_OF(_BLOCK_NOTIFICATION, Kind) == 28);

// Lists of pairs are ordered by h1, then h2, both unsigned; equal means both words equal.
constexpr bool operator==(const _HASH_ENTRY& a, const _HASH_ENTRY& b) { return a.h1 == b.h1 && a.h2 == b.h2; }
constexpr bool operator<(const _HASH_ENTRY& a, const _HASH_ENTRY& b) {
    return a.h1 != b.h1 ? a.h1 < b.h1 : a.h2 < b.h2;
}

inline constexpr uint32_t QVWARDEN_HASH_BATCH_HEADER_SIZE = sizeof(_HASH_BATCH);
inline constexpr uint32_t QVWARDEN_RULE_REQUEST_HEADER_SIZE = sizeof(_IP_RULE_REQUEST);

inline constexpr uint32_t IP_RULE_VERSION = 1;
inline constexpr uint32_t IP_RULE_REQUEST_VERSION = 1;
inline constexpr uint32_t IP_RULE_ACTION_BLOCK = 1;
inline constexpr uint32_t IP_RULE_ACTION_ALLOW = 2;
inline constexpr uint32_t IP_RULE_DIRECTION_INBOUND = 0;
inline constexpr uint32_t IP_RULE_DIRECTION_OUTBOUND = 1;
inline constexpr uint32_t IP_RULE_DIRECTION_BOTH = 2;
inline constexpr uint32_t IP_RULE_FAMILY_ANY = 0;
inline constexpr uint32_t IP_RULE_FAMILY_IPV4 = 4;
inline constexpr uint32_t IP_RULE_FAMILY_IPV6 = 6;
inline constexpr uint32_t IP_RULE_FLAG_LOCAL_ADDRESS = 0x1;
inline constexpr uint32_t IP_RULE_FLAG_REMOTE_ADDRESS = 0x2;
inline constexpr uint32_t IP_RULE_FLAG_LOCAL_PORT = 0x4;
inline constexpr uint32_t IP_RULE_FLAG_REMOTE_PORT = 0x8;
inline constexpr uint32_t IP_RULE_FLAG_PROTOCOL = 0x10;
inline constexpr uint32_t IP_RULE_FLAGS_ALL = 0x1F;

inline constexpr uint32_t BLOCK_DIRECTION_INBOUND = 0;
inline constexpr uint32_t BLOCK_DIRECTION_OUTBOUND = 1;
inline constexpr uint32_t BLOCK_KIND_IP = 0;
inline constexpr uint32_t BLOCK_KIND_DOMAIN = 1;

// ---------------------------------------------------------------------------------------------------------
// The two key hashes. h1 is FNV-1a 64. h2 is the driver's own CRC-64: MSB first, register preset to all
// ones, result complemented; per bit, when bit 63 is set 0xE4B62BCAEBC387A1 is XORed in and then the
// register shifts left (XOR before shift, unlike the textbook form). Both run over the key bytes:
// an IPv6 address's 16 bytes in network order, an IPv4 address's host-order 32-bit value stored
// little-endian (1.2.3.4 hashes the bytes 4, 3, 2, 1), or a normalised domain name in which only the
// ASCII letters A-Z are folded to lower case. The CRC runs eight bytes per step through eight
// constant tables; it gives exactly the values of the bit-at-a-time definition.

inline constexpr uint64_t QVWARDEN_FNV_OFFSET_BASIS = 0xCBF29CE484222325ull;
inline constexpr uint64_t QVWARDEN_FNV_PRIME = 0x100000001B3ull;
inline constexpr uint64_t QVWARDEN_CRC64_POLYNOMIAL = 0xE4B62BCAEBC387A1ull;

struct QvWardenCrc64Tables {
    // Slice[j][b]: the register after byte b followed by j zero bytes, starting from a zero register.
    uint64_t Slice[8][256];
};

constexpr QvWardenCrc64Tables QvWardenMakeCrc64Tables() {
    QvWardenCrc64Tables tables{};
    for (uint32_t byte = 0; byte < 256; ++byte) {
        uint64_t value = static_cast<uint64_t>(byte) << 56;
        for (int bit = 0; bit < 8; ++bit) {
            // The polynomial goes in before the shift (its own top bit cancels bit 63).
            value = ((value & (1ull << 63)) ? value ^ QVWARDEN_CRC64_POLYNOMIAL : value) << 1;
        }
        tables.Slice[0][byte] = value;
    }
    for (int slice = 1; slice < 8; ++slice) {
        for (uint32_t byte = 0; byte < 256; ++byte) {
            const uint64_t previous = tables.Slice[slice - 1][byte];
            tables.Slice[slice][byte] = tables.Slice[0][previous >> 56] ^ (previous << 8);
        }
    }
    return tables;
}

inline constexpr QvWardenCrc64Tables QVWARDEN_CRC64_TABLES = QvWardenMakeCrc64Tables();

// ASCII A-Z to a-z; every other byte value unchanged.
constexpr uint8_t QvWardenFoldAscii(uint8_t c) {
    return static_cast<uint8_t>(static_cast<uint8_t>(c - 'A') < 26 ? c | 0x20 : c);
}

// The same fold on eight bytes at once: for each byte without its top bit, >= 'A' and <= 'Z' sets 0x20.
constexpr uint64_t QvWardenFoldAscii8(uint64_t bytes) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    const uint64_t low7 = bytes & (0x7F * kOnes);
    const uint64_t atLeastA = low7 + (0x80 - 'A') * kOnes;  // top bit set when the byte is >= 'A'
    const uint64_t aboveZ = low7 + (0x7F - 'Z') * kOnes;    // top bit set when the byte is > 'Z'
    const uint64_t upper = atLeastA & ~aboveZ & ~bytes & (0x80 * kOnes);
    return bytes | (upper >> 2);
}

namespace qvwarden_detail {

template <bool Fold, typename Byte>
constexpr uint64_t Fnv1a64(const Byte* data, size_t length) {
    uint64_t value = QVWARDEN_FNV_OFFSET_BASIS;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t byte = static_cast<uint8_t>(data[i]);
        value = (value ^ (Fold ? QvWardenFoldAscii(byte) : byte)) * QVWARDEN_FNV_PRIME;
    }
    return value;
}

template <typename Byte>
constexpr uint64_t LoadBigEndian64(const Byte* data) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | static_cast<uint8_t>(data[i]);
    return value;
}

template <bool Fold, typename Byte>
constexpr uint64_t Crc64(const Byte* data, size_t length) {
    const auto& t = QVWARDEN_CRC64_TABLES.Slice;
    uint64_t crc = ~0ull;
    size_t i = 0;
    for (; length - i >= 8; i += 8) {
        uint64_t word = LoadBigEndian64(data + i);
        if (Fold) word = QvWardenFoldAscii8(word);
        const uint64_t x = crc ^ word;
        crc = t[7][x >> 56] ^ t[6][(x >> 48) & 0xFF] ^ t[5][(x >> 40) & 0xFF] ^ t[4][(x >> 32) & 0xFF] ^
              t[3][(x >> 24) & 0xFF] ^ t[2][(x >> 16) & 0xFF] ^ t[1][(x >> 8) & 0xFF] ^ t[0][x & 0xFF];
    }
    for (; i < length; ++i) {
        uint8_t byte = static_cast<uint8_t>(data[i]);
        if (Fold) byte = QvWardenFoldAscii(byte);
        crc = t[0][(crc >> 56) ^ byte] ^ (crc << 8);
    }
    return ~crc;
}

}  // namespace qvwarden_detail

// h1 and h2 of a raw key (an address).
constexpr uint64_t QvWardenKeyH1(const uint8_t* key, size_t length) {
    return qvwarden_detail::Fnv1a64<false>(key, length);
}
constexpr uint64_t QvWardenKeyH2(const uint8_t* key, size_t length) {
    return qvwarden_detail::Crc64<false>(key, length);
}

// h1 and h2 of a normalised domain name, A-Z folded.
constexpr uint64_t QvWardenDomainH1(const char* name, size_t length) {
    return qvwarden_detail::Fnv1a64<true>(name, length);
}
constexpr uint64_t QvWardenDomainH2(const char* name, size_t length) {
    return qvwarden_detail::Crc64<true>(name, length);
}
constexpr uint64_t QvWardenDomainH1(const uint8_t* name, size_t length) {
    return qvwarden_detail::Fnv1a64<true>(name, length);
}
constexpr uint64_t QvWardenDomainH2(const uint8_t* name, size_t length) {
    return qvwarden_detail::Crc64<true>(name, length);
}

// The four key bytes of an IPv4 address given as a host-order value (1.2.3.4 is 0x01020304).
struct QvWardenIpv4Key {
    uint8_t Bytes[4];
};
constexpr QvWardenIpv4Key QvWardenIpv4KeyBytes(uint32_t hostOrderAddress) {
    return {{static_cast<uint8_t>(hostOrderAddress), static_cast<uint8_t>(hostOrderAddress >> 8),
             static_cast<uint8_t>(hostOrderAddress >> 16), static_cast<uint8_t>(hostOrderAddress >> 24)}};
}

constexpr _HASH_ENTRY QvWardenHashIpv4(uint32_t hostOrderAddress) {
    const QvWardenIpv4Key key = QvWardenIpv4KeyBytes(hostOrderAddress);
    return {QvWardenKeyH1(key.Bytes, 4), QvWardenKeyH2(key.Bytes, 4)};
}
constexpr _HASH_ENTRY QvWardenHashIpv6(const uint8_t* networkOrderAddress) {
    return {QvWardenKeyH1(networkOrderAddress, 16), QvWardenKeyH2(networkOrderAddress, 16)};
}
// `name` must already be normalised (trimmed, no trailing dot); folding is done here.
constexpr _HASH_ENTRY QvWardenHashDomain(const char* name, size_t length) {
    return {QvWardenDomainH1(name, length), QvWardenDomainH2(name, length)};
}
