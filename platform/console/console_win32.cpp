// Standard error of a Windows program. A console takes UTF-16 through WriteConsoleW (its code page
// would garble UTF-8 bytes); a redirected stream (file, pipe, or the Unix stream Wine hands a
// windowed program) takes the UTF-8 bytes as they are.
#include "platform/console/console.h"

#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/text/wide_win32.h"

namespace qvsky::platform {
namespace {

// Both write calls take a DWORD count; a longer line goes in slices.
constexpr size_t kMaxSlice = 1u << 20;

void WriteConsoleText(HANDLE console, std::wstring_view text) {
    while (!text.empty()) {
        DWORD written = 0;
        const auto slice = static_cast<DWORD>(std::min(text.size(), kMaxSlice));
        if (!WriteConsoleW(console, text.data(), slice, &written, nullptr) || written == 0) return;
        text.remove_prefix(written);
    }
}

// WriteFile keeps nothing in this process, so the line is out once it returns. No
// FlushFileBuffers: on a pipe it would block until the reader has drained it.
void WriteBytes(HANDLE stream, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        const auto slice = static_cast<DWORD>(std::min(bytes.size(), kMaxSlice));
        if (!WriteFile(stream, bytes.data(), slice, &written, nullptr) || written == 0) return;
        bytes.remove_prefix(written);
    }
}

void WriteText(DWORD which, std::string_view text) {
    const HANDLE stream = GetStdHandle(which);
    if (stream == nullptr || stream == INVALID_HANDLE_VALUE) return;
    std::string lines;
    for (const char c : text) {
        if (c == '\n') lines.push_back('\r');
        lines.push_back(c);
    }
    DWORD mode = 0;
    if (GetConsoleMode(stream, &mode)) {
        WriteConsoleText(stream, ToWide(lines));
    } else {
        WriteBytes(stream, lines);
    }
}

}  // namespace

void WriteStandardOutputText(std::string_view text) { WriteText(STD_OUTPUT_HANDLE, text); }

void WriteStandardErrorText(std::string_view text) { WriteText(STD_ERROR_HANDLE, text); }

void WriteStandardErrorLine(std::string_view text) {
    const HANDLE stream = GetStdHandle(STD_ERROR_HANDLE);
    if (stream == nullptr || stream == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    if (GetConsoleMode(stream, &mode)) {
        WriteConsoleText(stream, ToWide(text) + L"\r\n");
    } else {
        WriteBytes(stream, std::string(text) + "\r\n");
    }
}

}  // namespace qvsky::platform
