// Win32 backends only: UTF-8 text to and from the wchar_t strings of the Windows calls (16-bit
// there), through the project's own strict UTF-8/UTF-16 conversion.
#pragma once

#include <string>
#include <string_view>

#include "platform/text/text.h"

namespace qvsky::platform {

inline std::wstring ToWide(std::string_view utf8) {
    const std::u16string utf16 = Utf8ToUtf16(utf8);
    return std::wstring(utf16.begin(), utf16.end());
}

inline std::string FromWide(std::wstring_view wide) { return Utf16ToUtf8(std::u16string(wide.begin(), wide.end())); }

}  // namespace qvsky::platform
