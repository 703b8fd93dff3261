// CRC-32 of ISO-HDLC (reflected polynomial 0xEDB88320, initial value and final complement all ones):
// the checksum of a policy-data reply's payload.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvsky::service {

uint32_t Crc32(const uint8_t* data, size_t size);

}  // namespace qvsky::service
