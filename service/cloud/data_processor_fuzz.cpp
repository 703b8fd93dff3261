// Feeds arbitrary replies to the policy-data parser. The first byte picks a mode: as they stand, or
// with the frame's length and CRC repaired so that the input reaches the header and list checks.
// A rejected reply must leave a default value; an accepted one must account for every byte.
#include <cstdint>
#include <cstring>
#include <string>

#include "service/cloud/crc32.h"
#include "service/cloud/data_processor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qvsky::service;
    if (size == 0) return 0;
    const bool repair = (data[0] & 1) != 0;
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    if (repair && body.size() >= kPolicyFrameHeaderSize) {
        const uint32_t magic = kPolicyFrameMagic;
        std::memcpy(body.data(), &magic, 4);
        const uint32_t length = static_cast<uint32_t>(body.size() - kPolicyFrameHeaderSize);
        std::memcpy(body.data() + 6, &length, 4);
        const uint32_t crc = Crc32(reinterpret_cast<const uint8_t*>(body.data()) + kPolicyFrameHeaderSize, length);
        std::memcpy(body.data() + 10, &crc, 4);
    }
    DataProcessor processor([](const std::string&) {});
    BinaryDataOperations out;
    out.total = 7;  // must be reset by every call
    const bool ok = processor.ProcessBinaryDataResponse(body, out);
    const size_t entries = out.ipAdd.size() + out.domainAdd.size() + out.ipRemove.size() + out.domainRemove.size();
    if (ok) {
        if (body.size() != kPolicyMinimumFrameSize + 16 * entries) __builtin_trap();
    } else if (entries != 0 || out.total != 0 || out.reset) {
        __builtin_trap();
    }
    return 0;
}
