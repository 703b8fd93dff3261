// Reply building for tests. The address parser is deliberately small: dotted IPv4 and IPv6 with at
// most one "::".
#include "service/cloud/testing/policy_data_builder.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "service/cloud/cache_digest.h"
#include "service/cloud/crc32.h"
#include "service/cloud/data_processor.h"

namespace qvsky::service::testing {
namespace {

// Writes little-endian bytes, low byte first: 0x01020304 is written as 04 03 02 01.
void PutU32(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// Appends each entry's raw bytes in list order. The memcpy is skipped for an empty list, whose
// data() may be null.
void PutEntries(std::string& out, const std::vector<_HASH_ENTRY>& entries) {
    const size_t at = out.size();
    out.resize(at + entries.size() * sizeof(_HASH_ENTRY));
    if (!entries.empty()) std::memcpy(out.data() + at, entries.data(), entries.size() * sizeof(_HASH_ENTRY));
}

std::optional<uint32_t> ParseIpv4(std::string_view text) {
    uint32_t value = 0;
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        uint32_t part = 0;
        size_t digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 3) {
            part = part * 10 + static_cast<uint32_t>(text[i++] - '0');
            ++digits;
        }
        if (digits == 0 || part > 255) return std::nullopt;
        value = value << 8 | part;
        if (++parts < 4) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != text.size()) return std::nullopt;
    return value;
}

// Empty text gives an empty list, which lets "::1" or "1::" have an empty side. Each group must
// hold 1 to 4 hex digits, so a trailing colon or a third colon (an empty group) fails.
std::optional<std::vector<uint16_t>> ParseGroups(std::string_view text) {
    std::vector<uint16_t> groups;
    if (text.empty()) return groups;
    size_t start = 0;
    for (;;) {
        const size_t colon = text.find(':', start);
        const std::string_view group = text.substr(start, colon == std::string_view::npos ? text.npos : colon - start);
        if (group.empty() || group.size() > 4) return std::nullopt;
        uint16_t value = 0;
        for (char c : group) {
            int digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                return std::nullopt;
            value = static_cast<uint16_t>(value << 4 | digit);
        }
        groups.push_back(value);
        if (colon == std::string_view::npos) return groups;
        start = colon + 1;
    }
}

// With "::", the two sides together may hold at most 7 groups, so the gap always stands for at
// least one zero group. For "2001:db8::1", head [2001, db8] is padded with zeros to 7 groups and
// then gets 1 appended, giving 8 groups. A second "::" leaves an empty group on the right side, so
// the parse fails.
std::optional<_HASH_ENTRY> ParseIpv6(std::string_view text) {
    const size_t gap = text.find("::");
    std::vector<uint16_t> head;
    std::vector<uint16_t> tail;
    if (gap == std::string_view::npos) {
        auto all = ParseGroups(text);
        if (!all || all->size() != 8) return std::nullopt;
        head = *all;
    } else {
        auto left = ParseGroups(text.substr(0, gap));
        auto right = ParseGroups(text.substr(gap + 2));
        if (!left || !right || left->size() + right->size() > 7) return std::nullopt;
        head = *left;
        tail = *right;
        head.resize(8 - tail.size(), 0);
        head.insert(head.end(), tail.begin(), tail.end());
    }
    // Each 16-bit group is stored high byte first, in network order.
    uint8_t bytes[16];
    for (int i = 0; i < 8; ++i) {
        bytes[2 * i] = static_cast<uint8_t>(head[i] >> 8);
        bytes[2 * i + 1] = static_cast<uint8_t>(head[i]);
    }
    return QvWardenHashIpv6(bytes);
}

// Only address texts can fail to parse; domain names always hash, so the domain methods never
// throw.
_HASH_ENTRY AddressOrThrow(std::string_view address) {
    const auto entry = HashOfAddress(address);
    if (!entry) throw std::invalid_argument("not an IP address: " + std::string(address));
    return *entry;
}

}  // namespace

// The sets iterate in sorted order, which matches the cache's sorted, unique tables; they are
// copied into vectors to get contiguous arrays. When ComputeCacheDigest yields no value, a default
// CacheDigest is returned.
CacheDigest DigestOf(const PolicySet& set) {
    const std::vector<_HASH_ENTRY> ip(set.ip.begin(), set.ip.end());
    const std::vector<_HASH_ENTRY> domain(set.domain.begin(), set.domain.end());
    return ComputeCacheDigest(ip.data(), static_cast<uint32_t>(ip.size()), domain.data(),
                              static_cast<uint32_t>(domain.size()))
        .value_or(CacheDigest{});
}

// Removals run after additions. An entry both added and removed in one reply ends up absent, and
// duplicate additions collapse into the set.
PolicySet AppliedTo(const PolicySet& before, const BinaryDataOperations& operations) {
    PolicySet after = operations.reset ? PolicySet{} : before;
    after.ip.insert(operations.ipAdd.begin(), operations.ipAdd.end());
    after.domain.insert(operations.domainAdd.begin(), operations.domainAdd.end());
    for (const auto& e : operations.ipRemove) after.ip.erase(e);
    for (const auto& e : operations.domainRemove) after.domain.erase(e);
    return after;
}

// IPv4 is tried first; a text that is neither IPv4 nor IPv6 gets nullopt from ParseIpv6.
std::optional<_HASH_ENTRY> HashOfAddress(std::string_view address) {
    if (const auto v4 = ParseIpv4(address)) return QvWardenHashIpv4(*v4);
    return ParseIpv6(address);
}

// Only one trailing dot is dropped: "a.com.." hashes as "a.com.".
_HASH_ENTRY HashOfDomain(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return QvWardenHashDomain(name.data(), name.size());
}

// The payload holds, in order: status, total, the four list counts (as little-endian u32 values),
// one reset byte, the digest bytes, then the four entry arrays in the same order as the counts.
// The counts come from the vectors, so they always match the arrays.
std::string EncodePolicyFrame(const BinaryDataOperations& operations, uint32_t status, uint16_t reserved) {
    std::string payload;
    PutU32(payload, status);
    PutU32(payload, operations.total);
    PutU32(payload, static_cast<uint32_t>(operations.ipAdd.size()));
    PutU32(payload, static_cast<uint32_t>(operations.domainAdd.size()));
    PutU32(payload, static_cast<uint32_t>(operations.ipRemove.size()));
    PutU32(payload, static_cast<uint32_t>(operations.domainRemove.size()));
    payload.push_back(operations.reset ? 1 : 0);
    payload.append(reinterpret_cast<const char*>(operations.sha256.data()), operations.sha256.size());
    PutEntries(payload, operations.ipAdd);
    PutEntries(payload, operations.domainAdd);
    PutEntries(payload, operations.ipRemove);
    PutEntries(payload, operations.domainRemove);

    // The header holds the magic, the 16-bit reserved value (low byte first), the payload length
    // and the CRC32 of the payload only.
    std::string frame;
    frame.reserve(kPolicyFrameHeaderSize + payload.size());
    PutU32(frame, kPolicyFrameMagic);
    frame.push_back(static_cast<char>(reserved));
    frame.push_back(static_cast<char>(reserved >> 8));
    PutU32(frame, static_cast<uint32_t>(payload.size()));
    PutU32(frame, Crc32(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    frame += payload;
    return frame;
}

// Only the reset flag is set here; `before_` is kept only for Expected() and the digest.
PolicyDataBuilder::PolicyDataBuilder(bool reset, PolicySet before) : before_(std::move(before)) {
    operations_.reset = reset;
}

PolicyDataBuilder& PolicyDataBuilder::AddIp(std::string_view address) { return AddIpEntry(AddressOrThrow(address)); }
PolicyDataBuilder& PolicyDataBuilder::AddDomain(std::string_view name) { return AddDomainEntry(HashOfDomain(name)); }
PolicyDataBuilder& PolicyDataBuilder::RemoveIp(std::string_view address) {
    return RemoveIpEntry(AddressOrThrow(address));
}
PolicyDataBuilder& PolicyDataBuilder::RemoveDomain(std::string_view name) {
    return RemoveDomainEntry(HashOfDomain(name));
}
// The comma operator pushes the entry, then returns the builder for chaining.
PolicyDataBuilder& PolicyDataBuilder::AddIpEntry(const _HASH_ENTRY& e) { return operations_.ipAdd.push_back(e), *this; }
PolicyDataBuilder& PolicyDataBuilder::AddDomainEntry(const _HASH_ENTRY& e) {
    return operations_.domainAdd.push_back(e), *this;
}
PolicyDataBuilder& PolicyDataBuilder::RemoveIpEntry(const _HASH_ENTRY& e) {
    return operations_.ipRemove.push_back(e), *this;
}
PolicyDataBuilder& PolicyDataBuilder::RemoveDomainEntry(const _HASH_ENTRY& e) {
    return operations_.domainRemove.push_back(e), *this;
}
PolicyDataBuilder& PolicyDataBuilder::Status(uint32_t status) { return status_ = status, *this; }
PolicyDataBuilder& PolicyDataBuilder::Total(uint32_t total) { return operations_.total = total, *this; }
PolicyDataBuilder& PolicyDataBuilder::Digest(const CacheDigest& digest) { return digest_ = digest, *this; }
PolicyDataBuilder& PolicyDataBuilder::WrongDigest() { return wrongDigest_ = true, *this; }

// The result is recomputed on each call from `before_` and the operations gathered so far.
PolicySet PolicyDataBuilder::Expected() const { return AppliedTo(before_, operations_); }

// A digest given through Digest() wins; otherwise the digest of Expected() is used. The
// wrong-digest flip is applied after either choice, so Digest(d) combined with WrongDigest()
// yields d with its lowest first-byte bit flipped.
BinaryDataOperations PolicyDataBuilder::Operations() const {
    BinaryDataOperations operations = operations_;
    operations.sha256 = digest_.value_or(DigestOf(Expected()));
    if (wrongDigest_) operations.sha256[0] ^= 0x01;
    return operations;
}

// The status defaults to 1 and the reserved field to 0.
std::string PolicyDataBuilder::Build() const { return EncodePolicyFrame(Operations(), status_); }

}  // namespace qvsky::service::testing
