// Validates a binary policy-data reply from the cloud and turns it into BinaryDataOperations. The
// reply is hostile input: every length, count and checksum is checked before anything is allocated
// from it.
//
// Frame: magic u32 0x51565342, u16 (any), payload length u32, CRC-32 u32, then the payload: a 57-byte
// header (status, total, four counts, reset byte, SHA-256) and the four lists of 16-byte pairs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/cloud/binary_data_operations.h"
#include "service/common/service_log.h"

namespace qvsky::service {

inline constexpr uint32_t kPolicyFrameMagic = 0x51565342;
inline constexpr uint32_t kPolicyFrameHeaderSize = 14;
inline constexpr uint32_t kPolicyPayloadHeaderSize = 57;
inline constexpr uint32_t kPolicyMinimumFrameSize = kPolicyFrameHeaderSize + kPolicyPayloadHeaderSize;  // 71
inline constexpr uint32_t kPolicyListLimit = 5500000;

class DataProcessor {
public:
    explicit DataProcessor(LogCallback log = {}) : log_(std::move(log)) {}

    // True when the frame is valid and `out` holds it; otherwise `out` is a default value.
    bool ProcessBinaryDataResponse(const std::string& body, BinaryDataOperations& out);

    bool ValidateProtocolHeader(const uint8_t* frame, size_t size);
    bool ProcessResponseHeader(const uint8_t* payload, BinaryDataOperations& out);
    bool ExtractHashEntries(const uint8_t* payload, uint32_t length, uint32_t offset, uint32_t count,
                            std::vector<_HASH_ENTRY>& list);

private:
    void Log(const std::string& message) const;

    LogCallback log_;
};

}  // namespace qvsky::service
