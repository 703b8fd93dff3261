// Any bytes as a program file: the reader never reads outside them, and a note it hands out is
// within the version information's bound.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/file_version/elf_version_note_linux.h"
#include "platform/file_version/file_version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qvsky::platform;
    const auto readAt = [data, size](uint64_t offset, std::span<uint8_t> out) {
        if (offset > size || size - offset < out.size()) return false;
        if (!out.empty()) std::memcpy(out.data(), data + offset, out.size());
        return true;
    };
    const auto note = FindElfVersionNote(readAt, size);
    if (note) {
        if (note->size() > kMaxVersionInfoSize || note->size() > size) __builtin_trap();
        (void)ParseFixedFileInfo(*note);
    }
    return 0;
}
