// The digest of an open program file, the same on both backends.
#include "platform/program_file/program_file.h"

#include <vector>

namespace qvsky::platform {

std::optional<Sha256Digest> ProgramFile::Sha256() const {
    constexpr size_t kSlice = 64 * 1024;
    if (!IsOpen()) return std::nullopt;
    platform::Sha256 hash;
    std::vector<uint8_t> slice(kSlice);
    for (uint64_t offset = 0;;) {
        size_t read = 0;
        if (!ReadAt(offset, slice.data(), slice.size(), read)) return std::nullopt;
        if (read == 0) break;
        if (!hash.Update(std::span<const uint8_t>(slice.data(), read))) return std::nullopt;
        offset += read;
    }
    return hash.Finish();
}

}  // namespace qvsky::platform
