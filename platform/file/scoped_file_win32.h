// Windows backend only: a file handle closed when it goes out of scope, and a call's result as the
// Windows error number, for the file facilities' backends.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace qvsky::platform {

class ScopedFile {
public:
    explicit ScopedFile(HANDLE handle) : handle_(handle) {}
    ~ScopedFile() {
        if (ok()) CloseHandle(handle_);
    }
    ScopedFile(const ScopedFile&) = delete;
    ScopedFile& operator=(const ScopedFile&) = delete;

    bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

// 0 when the call succeeded, else its GetLastError.
inline uint32_t ResultOf(BOOL succeeded) { return succeeded ? 0 : GetLastError(); }

// Writes every byte through `file`, in slices a DWORD can count; false (GetLastError says why) when
// a write fails or moves nothing.
inline bool WriteAll(HANDLE file, std::string_view bytes) {
    constexpr size_t kMaxSlice = 1u << 30;
    while (!bytes.empty()) {
        DWORD written = 0;
        const auto slice = static_cast<DWORD>(std::min(bytes.size(), kMaxSlice));
        if (!WriteFile(file, bytes.data(), slice, &written, nullptr) || written == 0) return false;
        bytes.remove_prefix(written);
    }
    return true;
}

// Appends what `file` holds from its position to its end; false (GetLastError says why) when a read
// fails.
inline bool ReadToEnd(HANDLE file, std::string& content) {
    char buffer[64 * 1024];
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &read, nullptr)) return false;
        if (read == 0) return true;
        content.append(buffer, read);
    }
}

}  // namespace qvsky::platform
