// Net buffer chains built from plain bytes for the driver host and the tests: any byte sequence split
// into net buffer lists, net buffers and MDLs at any offsets (so that no contiguous view may exist),
// with bytes in front of and behind the data in each net buffer, and MDLs that have no system mapping
// yet. Also the knobs that make the NDIS and mapping routines fail. Hosted code only.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "driver/kernel/kernel.h"

namespace qvsky::kernel {

struct ChainSplit {
    std::vector<size_t> listBreaks;    // data offsets where a new net buffer list starts
    std::vector<size_t> bufferBreaks;  // data offsets where a new net buffer starts in the same list
    std::vector<size_t> mdlBreaks;     // data offsets where a new MDL starts in the same net buffer
    size_t leadingBytes = 0;           // bytes before the data in each net buffer's first MDL
    bool unmapped = false;             // MDLs need MmMapLockedPagesSpecifyCache before they are read
    size_t mappedPrefix = 0;           // with unmapped: MDLs that start before this offset are mapped
};

// Owns every record and byte of one chain. Each MDL's bytes are a heap block of their own, so a read
// past an MDL is caught by the address sanitizer; an unmapped MDL's virtual address shows other bytes
// than its mapping, so a reader that skips the mapping reads the wrong data.
class NetBufferChain {
public:
    NetBufferChain(std::span<const uint8_t> data, const ChainSplit& split);
    NetBufferChain(const NetBufferChain&) = delete;
    NetBufferChain& operator=(const NetBufferChain&) = delete;

    NET_BUFFER_LIST* First() { return lists_.empty() ? nullptr : lists_.front().get(); }
    size_t DataLength() const { return dataLength_; }
    // The chain as the stream layer presents it.
    FWPS_STREAM_DATA0 StreamData(UINT32 flags);

private:
    struct MdlBlock {
        std::unique_ptr<MDL> mdl;
        std::unique_ptr<uint8_t[]> bytes;
        std::unique_ptr<uint8_t[]> unmappedView;
    };
    PMDL AddMdl(std::span<const uint8_t> bytes, size_t leading, size_t trailing, bool unmapped);

    std::vector<std::unique_ptr<NET_BUFFER_LIST>> lists_;
    std::vector<std::unique_ptr<NET_BUFFER>> buffers_;
    std::vector<MdlBlock> mdls_;
    size_t dataLength_ = 0;
};

// The next `times` calls of NdisGetDataBuffer answer NULL, as under low resources.
void FailNdisGetDataBuffer(unsigned times);
// The next `times` calls of MmMapLockedPagesSpecifyCache answer NULL.
void FailMdlMappings(unsigned times);
// Calls of MmMapLockedPagesSpecifyCache that made a mapping since the last reset.
unsigned MdlMappingsMade();
// The priority argument (with its flags) of the latest MmMapLockedPagesSpecifyCache call.
ULONG LastMdlMappingPriority();

}  // namespace qvsky::kernel
