// Builds net buffer chains from plain bytes at the split points a test chooses.
#include "driver/kernel/net_buffer_chain.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace qvsky::kernel {
namespace {

constexpr uint8_t kOutsideByte = 0xEE;  // bytes of an MDL that are not data
constexpr uint8_t kDecoyByte = 0xA5;    // what an unmapped MDL's virtual address shows
constexpr size_t kTrailingBytes = 3;    // bytes after the data in each net buffer's last MDL

}  // namespace

// Leading filler, the data and trailing filler share one heap block. The address is split into a
// page-aligned StartVa and a ByteOffset, e.g. 0x7f001234 into 0x7f001000 and 0x234, so
// MmGetMdlVirtualAddress gives the start back.
PMDL NetBufferChain::AddMdl(std::span<const uint8_t> bytes, size_t leading, size_t trailing, bool unmapped) {
    const size_t count = leading + bytes.size() + trailing;
    MdlBlock block;
    block.bytes.reset(new uint8_t[count]);
    std::memset(block.bytes.get(), kOutsideByte, count);
    if (!bytes.empty()) std::memcpy(block.bytes.get() + leading, bytes.data(), bytes.size());
    block.mdl = std::make_unique<MDL>();
    MDL& mdl = *block.mdl;
    uint8_t* visible = block.bytes.get();
    // An unmapped MDL keeps zero flags and shows the decoy copy; only
    // MmMapLockedPagesSpecifyCache, which maps the Process slot, reaches the data.
    if (unmapped) {
        block.unmappedView.reset(new uint8_t[count]);
        std::memset(block.unmappedView.get(), kDecoyByte, count);
        visible = block.unmappedView.get();
        mdl.Process = block.bytes.get();  // where MmMapLockedPagesSpecifyCache maps it
    } else {
        mdl.MdlFlags = MDL_MAPPED_TO_SYSTEM_VA;
        mdl.MappedSystemVa = visible;
    }
    const uintptr_t address = reinterpret_cast<uintptr_t>(visible);
    mdl.StartVa = reinterpret_cast<PVOID>(address & ~uintptr_t{0xFFF});
    mdl.ByteOffset = static_cast<ULONG>(address & 0xFFF);
    mdl.ByteCount = static_cast<ULONG>(count);
    // Moving the block moves only the owning pointers, so the returned MDL address stays valid as
    // mdls_ grows.
    mdls_.push_back(std::move(block));
    return &mdl;
}

NetBufferChain::NetBufferChain(std::span<const uint8_t> data, const ChainSplit& split) : dataLength_(data.size()) {
    // Every break inside the data; a list break is also a buffer and an MDL break.
    const auto inside = [&](const std::vector<size_t>& breaks) {
        std::set<size_t> result;
        for (size_t at : breaks) {
            if (at > 0 && at < data.size()) result.insert(at);
        }
        return result;
    };
    const std::set<size_t> listBreaks = inside(split.listBreaks);
    std::set<size_t> bufferBreaks = inside(split.bufferBreaks);
    bufferBreaks.insert(listBreaks.begin(), listBreaks.end());
    std::set<size_t> mdlBreaks = inside(split.mdlBreaks);
    mdlBreaks.insert(bufferBreaks.begin(), bufferBreaks.end());
    // With 10 bytes, list break 4, buffer break 7 and MDL break 2, the MDLs are [0,2), [2,4),
    // [4,7) and [7,10): one list of one two-MDL net buffer, then a list of two net buffers.
    mdlBreaks.insert(data.size());

    NET_BUFFER* buffer = nullptr;
    size_t start = 0;
    // Empty data still passes once, making one list, one net buffer and one MDL holding filler
    // only.
    for (size_t end : mdlBreaks) {
        const bool newList = lists_.empty() || listBreaks.count(start) != 0;
        const bool newBuffer = newList || bufferBreaks.count(start) != 0;
        if (newList) {
            auto list = std::make_unique<NET_BUFFER_LIST>();
            if (!lists_.empty()) lists_.back()->Next = list.get();
            lists_.push_back(std::move(list));
        }
        // Trailing filler goes only after each net buffer's last MDL. Leading filler goes in front
        // of its first MDL, and CurrentMdlOffset and DataOffset point past it.
        const bool lastOfBuffer = end == data.size() || bufferBreaks.count(end) != 0;
        const size_t leading = newBuffer ? split.leadingBytes : 0;
        if (newBuffer) {
            auto next = std::make_unique<NET_BUFFER>();
            if (newList) {
                lists_.back()->FirstNetBuffer = next.get();
            } else {
                buffer->Next = next.get();
            }
            buffer = next.get();
            buffers_.push_back(std::move(next));
        }
        // Read before AddMdl appends, so this is the current net buffer's last MDL when the
        // segment continues it.
        PMDL previous = mdls_.empty() ? nullptr : mdls_.back().mdl.get();
        PMDL mdl = AddMdl(data.subspan(start, end - start), leading, lastOfBuffer ? kTrailingBytes : 0,
                          split.unmapped && start >= split.mappedPrefix);
        if (!newBuffer) {
            previous->Next = mdl;
        } else {
            buffer->MdlChain = mdl;
            buffer->CurrentMdl = mdl;
            buffer->CurrentMdlOffset = static_cast<ULONG>(leading);
            buffer->DataOffset = static_cast<ULONG>(leading);
        }
        buffer->DataLength += static_cast<ULONG>(end - start);
        start = end;
    }
}

// dataLength spans every list of the chain; the offset points at the first data byte, past the
// first net buffer's leading filler.
FWPS_STREAM_DATA0 NetBufferChain::StreamData(UINT32 flags) {
    FWPS_STREAM_DATA0 stream{};
    stream.flags = flags;
    stream.dataLength = dataLength_;
    stream.netBufferListChain = First();
    if (stream.netBufferListChain != nullptr) {
        NET_BUFFER* first = stream.netBufferListChain->FirstNetBuffer;
        stream.dataOffset.netBufferList = stream.netBufferListChain;
        stream.dataOffset.netBuffer = first;
        stream.dataOffset.mdl = first->CurrentMdl;
        stream.dataOffset.mdlOffset = first->CurrentMdlOffset;
    }
    return stream;
}

}  // namespace qvsky::kernel
