// Windows backend only: a file handle closed when it goes out of scope, and a call's result as the
// Windows error number, for the file facilities' backends.
#pragma once

#include <windows.h>

#include <cstdint>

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

}  // namespace qvsky::platform
