// One parsed policy-data reply: the four hash lists, the reset flag and the digest the policy cache
// must have once the reply is applied.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "driver/include/qvwarden_device.h"

namespace qvsky::service {

struct BinaryDataOperations {
    bool reset = false;
    uint32_t total = 0;
    std::vector<_HASH_ENTRY> ipAdd;
    std::vector<_HASH_ENTRY> domainAdd;
    std::vector<_HASH_ENTRY> ipRemove;
    std::vector<_HASH_ENTRY> domainRemove;
    std::array<uint8_t, 32> sha256{};
};

}  // namespace qvsky::service
