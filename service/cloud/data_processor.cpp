// The reply parser. Checks run in a fixed order so that each refusal names the first thing wrong;
// the lists are copied in one block each, only after the payload's length was proven to hold them.
#include "service/cloud/data_processor.h"

#include <cstring>
#include <exception>

#include "platform/sha256/sha256.h"
#include "service/cloud/crc32.h"

namespace qvsky::service {
namespace {

// Reads four bytes as a little-endian number, whatever the host order: bytes 42 53 56 51 give
// 0x51565342.
uint32_t ReadU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Writes a number in uppercase hex without leading zeros for the checksum log line: 0x0C becomes
// "C", and the do-while still gives "0" for zero.
std::string UpperHex(uint32_t value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    do {
        text.insert(text.begin(), kDigits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return text;
}

}  // namespace

// Each message gets the class name as a prefix; without a callback nothing is logged.
void DataProcessor::Log(const std::string& message) const {
    if (log_) log_("DataProcessor: " + message);
}

// Needs at least kPolicyFrameHeaderSize bytes, since it reads through offset 9 and subtracts the
// header size unsigned. ProcessBinaryDataResponse calls it only after proving 71 bytes.
bool DataProcessor::ValidateProtocolHeader(const uint8_t* frame, size_t size) {
    if (ReadU32(frame) != kPolicyFrameMagic) {
        Log("ProcessBinaryDataResponse: Invalid magic number");
        return false;
    }
    // The length field follows the magic and the unchecked u16 at offset 4.
    const uint32_t payloadLength = ReadU32(frame + 6);
    const size_t received = size - kPolicyFrameHeaderSize;
    // The length must equal the bytes actually received, so the later CRC over payloadLength bytes
    // stays within the body; a 71-byte frame carries 57.
    if (payloadLength != received) {
        Log("ProcessBinaryDataResponse: Size mismatch - expected " + std::to_string(payloadLength) + ", got " +
            std::to_string(received));
        return false;
    }
    return true;
}

// Expects at least the 57-byte payload header. The caller passes a scratch value, so fields
// written here before a refusal never reach the caller's output.
bool DataProcessor::ProcessResponseHeader(const uint8_t* payload, BinaryDataOperations& out) {
    const uint32_t status = ReadU32(payload);
    const uint32_t total = ReadU32(payload + 4);
    const uint32_t counts[4] = {ReadU32(payload + 8), ReadU32(payload + 12), ReadU32(payload + 16),
                                ReadU32(payload + 20)};
    const uint8_t reset = payload[24];
    Log("ProcessBinaryDataResponse: Status=" + std::to_string(status) + ", Total=" + std::to_string(total) +
        ", Add: IPs=" + std::to_string(counts[0]) + ", Domains=" + std::to_string(counts[1]) + ", Remove: IPs=" +
        std::to_string(counts[2]) + ", Domains=" + std::to_string(counts[3]) + ", Reset=" + std::to_string(reset));
    out.total = total;
    // Any nonzero reset byte counts as a reset.
    out.reset = reset != 0;
    // The digest starts right after the reset byte, at payload offset 25, and runs to the end of
    // the header.
    std::memcpy(out.sha256.data(), payload + 25, out.sha256.size());
    Log("Received entries SHA256: " + platform::ToLowerHex(out.sha256));

    static constexpr const char* kLimitTexts[4] = {
        "ProcessBinaryDataResponse: IP add count exceeds block-entry limit: ",
        "ProcessBinaryDataResponse: Domain add count exceeds block-entry limit: ",
        "ProcessBinaryDataResponse: IP remove count exceeds block-entry limit: ",
        "ProcessBinaryDataResponse: Domain remove count exceeds block-entry limit: ",
    };
    // Every list limit is checked before the status, so a count of 5500001 with status 0 is
    // reported as the count.
    for (int i = 0; i < 4; ++i) {
        if (counts[i] > kPolicyListLimit) {
            Log(kLimitTexts[i] + std::to_string(counts[i]));
            return false;
        }
    }
    if (status != 1) {
        Log("ProcessBinaryDataResponse: Unknown status: " + std::to_string(status));
        return false;
    }
    return true;
}

bool DataProcessor::ExtractHashEntries(const uint8_t* payload, uint32_t length, uint32_t offset, uint32_t count,
                                       std::vector<_HASH_ENTRY>& list) {
    // At 0x10000000 entries, count * 16 reaches 2^32 and would wrap to 0 in 32 bits, letting the
    // length check below pass.
    if (count >= 0x10000000u) {
        Log("ExtractHashEntries: Count would cause size overflow: " + std::to_string(count));
        return false;
    }
    // Checked first so that length - offset below cannot wrap.
    if (offset > length) {
        Log("ExtractHashEntries: Offset " + std::to_string(offset) + " exceeds data size " + std::to_string(length));
        return false;
    }
    const uint32_t needed = count * 16u;
    if (length - offset < needed) {
        Log("ExtractHashEntries: Insufficient data - need " + std::to_string(needed) + " bytes but only " +
            std::to_string(length - offset) + " available");
        return false;
    }
    // Keeps the list's total size within 32 bits after the append.
    if (static_cast<uint64_t>(list.size()) + count > 0xFFFFFFFFull) {
        Log("ExtractHashEntries: Vector size would overflow while appending " + std::to_string(count) + " entries");
        return false;
    }
    // One copy into fresh storage, without zero-filling it first. The record is packed, so reading it
    // from any byte offset is sound; the wire is little-endian like every target this builds for.
    const auto* records = reinterpret_cast<const _HASH_ENTRY*>(payload + offset);
    // No refusal above appends anything, so on failure the list keeps its earlier entries
    // unchanged.
    list.insert(list.end(), records, records + count);
    return true;
}

bool DataProcessor::ProcessBinaryDataResponse(const std::string& body, BinaryDataOperations& out) {
    // Reset first so that every early return, including the empty-body one, leaves a default
    // value.
    out = BinaryDataOperations{};
    try {
        if (body.empty()) {
            Log("ProcessBinaryDataResponse: Empty data received");
            return false;
        }
        // Below 71 bytes there is no complete frame header plus payload header to read.
        if (body.size() < kPolicyMinimumFrameSize) {
            Log("ProcessBinaryDataResponse: Data too small - " + std::to_string(body.size()) + " bytes");
            return false;
        }
        const auto* frame = reinterpret_cast<const uint8_t*>(body.data());
        if (!ValidateProtocolHeader(frame, body.size())) {
            Log("ProcessBinaryDataResponse: ValidateProtocolHeader failed");
            return false;
        }
        const uint32_t payloadLength = ReadU32(frame + 6);
        const uint8_t* payload = frame + kPolicyFrameHeaderSize;
        const uint32_t stored = ReadU32(frame + 10);
        // ValidateProtocolHeader proved that payloadLength equals the bytes after the frame
        // header, so the checksum covers exactly the payload.
        const uint32_t computed = Crc32(payload, payloadLength);
        if (stored != computed) {
            Log("ProcessBinaryDataResponse: Checksum mismatch - expected 0x" + UpperHex(stored) + ", calculated 0x" +
                UpperHex(computed));
            return false;
        }
        // Parsed into a local, so a refusal part way through leaves out at its default.
        BinaryDataOperations parsed;
        if (!ProcessResponseHeader(payload, parsed)) {
            Log("ProcessBinaryDataResponse: ProcessResponseHeader failed");
            return false;
        }
        // The counts are read again from the payload. At the limit the lists total 22,000,000
        // entries, or 352,000,000 bytes, within 32 bits. Counts 2, 1, 2 and 1 expect 57 + 96 =
        // 153.
        const uint32_t counts[4] = {ReadU32(payload + 8), ReadU32(payload + 12), ReadU32(payload + 16),
                                    ReadU32(payload + 20)};
        // Each count is at most 5,500,000 here, so the sum cannot wrap in 32 bits.
        const uint32_t expected = kPolicyPayloadHeaderSize + 16u * (counts[0] + counts[1] + counts[2] + counts[3]);
        // An exact match is required: a trailing byte or a short list refuses the reply before
        // anything is copied.
        if (payloadLength != expected) {
            Log("ProcessBinaryDataResponse: Size mismatch - header says " + std::to_string(payloadLength) +
                ", expected " + std::to_string(expected));
            return false;
        }
        struct List {
            std::vector<_HASH_ENTRY>* target;
            const char* failure;
        };
        const List lists[4] = {
            {&parsed.ipAdd, "ProcessBinaryDataResponse: Failed to extract IP entries to add"},
            {&parsed.domainAdd, "ProcessBinaryDataResponse: Failed to extract domain entries to add"},
            {&parsed.ipRemove, "ProcessBinaryDataResponse: Failed to extract IP entries to remove"},
            {&parsed.domainRemove, "ProcessBinaryDataResponse: Failed to extract domain entries to remove"},
        };
        // The lists lie back to back in the order ipAdd, domainAdd, ipRemove, domainRemove,
        // starting right after the payload header.
        uint32_t offset = kPolicyPayloadHeaderSize;
        for (int i = 0; i < 4; ++i) {
            // An empty list is skipped without calling ExtractHashEntries and leaves the offset
            // unchanged.
            if (counts[i] == 0) continue;
            if (!ExtractHashEntries(payload, payloadLength, offset, counts[i], *lists[i].target)) {
                Log(lists[i].failure);
                return false;
            }
            offset += 16u * counts[i];
        }
        Log("ProcessBinaryDataResponse: Successfully processed - Add: " + std::to_string(parsed.ipAdd.size()) +
            " IPs, " + std::to_string(parsed.domainAdd.size()) +
            " domains | Remove: " + std::to_string(parsed.ipRemove.size()) + " IPs, " +
            std::to_string(parsed.domainRemove.size()) + " domains");
        // Only a fully checked reply replaces the caller's value.
        out = std::move(parsed);
        return true;
    } catch (const std::exception& error) {
        // An exception thrown while building the lists or a log text also leaves a default value
        // and turns into a false return.
        out = BinaryDataOperations{};
        Log(std::string("ProcessBinaryDataResponse: Exception - ") + error.what());
        return false;
    }
}

}  // namespace qvsky::service
