/*
 * Reads the file version out of a 52-byte fixed file information block. The block must be long
 * enough and carry the signature. The two 32-bit version words are split into four 16-bit parts.
 */
#include "platform/file_version/file_version.h"

#include "contract/payload_reader.h"

namespace qvsky::platform {
namespace {

constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
constexpr size_t kFixedFileInfoSize = 52;

}  // namespace

std::optional<FileVersionParts> ParseFixedFileInfo(std::span<const uint8_t> fixedInfo) {
    if (fixedInfo.size() < kFixedFileInfoSize) return std::nullopt;
    // dwSignature, dwStrucVersion, dwFileVersionMS, dwFileVersionLS, then the product version.
    size_t cursor = 0;
    uint32_t signature = 0, structureVersion = 0, mostSignificant = 0, leastSignificant = 0;
    if (!agent_contract::ReadPayloadU32(fixedInfo, cursor, signature) ||
        !agent_contract::ReadPayloadU32(fixedInfo, cursor, structureVersion) ||
        !agent_contract::ReadPayloadU32(fixedInfo, cursor, mostSignificant) ||
        !agent_contract::ReadPayloadU32(fixedInfo, cursor, leastSignificant))
        return std::nullopt;
    if (signature != kFixedFileInfoSignature) return std::nullopt;
    // The high word comes before the low word of each part, so MS 0x00020005 with LS 0x00030007
    // gives {2, 5, 3, 7}.
    return FileVersionParts{static_cast<uint16_t>(mostSignificant >> 16), static_cast<uint16_t>(mostSignificant),
                            static_cast<uint16_t>(leastSignificant >> 16), static_cast<uint16_t>(leastSignificant)};
}

}  // namespace qvsky::platform
