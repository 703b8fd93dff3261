// FormatMessageW from the system table in the default language.
#include "platform/error_message/error_message.h"

#include <windows.h>

#include "platform/text/wide_win32.h"

namespace qvsky::platform {

// FormatMessageW allocates the buffer itself; the address of the pointer is passed where a buffer
// would go. It is freed with LocalFree once converted. A length of 0 means no message or a failed
// call, and both give empty text.
std::string SystemErrorMessage(uint32_t error) {
    wchar_t* buffer = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr) return {};
    std::string message = FromWide(std::wstring_view(buffer, length));
    LocalFree(buffer);
    return message;
}

}  // namespace qvsky::platform
