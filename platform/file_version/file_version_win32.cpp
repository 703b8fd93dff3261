/*
 * Reads a program file's version on Windows. It asks for the size of the version resource,
 * refusing zero or anything over kMaxVersionInfoSize, loads the resource into a buffer of that
 * size, and asks for the root fixed information inside it. Those bytes go to ParseFixedFileInfo.
 * Any failed step gives no version.
 */
#include "platform/file_version/file_version.h"

#include <windows.h>

#include <vector>

#include "platform/text/wide_win32.h"

namespace qvsky::platform {

std::optional<FileVersionParts> ReadFileVersion(const std::string& path) {
    const std::wstring widePath = ToWide(path);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(widePath.c_str(), &ignored);
    // A file with no version resource, or a missing file, reports size 0.
    if (size == 0 || size > kMaxVersionInfoSize) return std::nullopt;
    std::vector<uint8_t> block(size);
    if (!GetFileVersionInfoW(widePath.c_str(), 0, size, block.data())) return std::nullopt;
    void* fixedInfo = nullptr;
    UINT fixedInfoSize = 0;
    if (!VerQueryValueW(block.data(), L"\\", &fixedInfo, &fixedInfoSize) || fixedInfo == nullptr) return std::nullopt;
    const auto* bytes = static_cast<const uint8_t*>(fixedInfo);
    // The answer points into the block; a size that would run past its end is not believed.
    if (bytes < block.data() || bytes > block.data() + block.size() ||
        fixedInfoSize > static_cast<size_t>(block.data() + block.size() - bytes))
        return std::nullopt;
    return ParseFixedFileInfo(std::span<const uint8_t>(bytes, fixedInfoSize));
}

}  // namespace qvsky::platform
