// Win32 backends only: UTF-8 text to and from the wchar_t strings of the Windows calls (16-bit
// there), through the project's own strict UTF-8/UTF-16 conversion.
#pragma once

#include <string>
#include <string_view>

#include "platform/text/text.h"

namespace qvsky::platform {

// Text that is UTF-16 already: the same code units, as the Windows calls' wchar_t.
inline std::wstring ToWide(std::u16string_view utf16) { return std::wstring(utf16.begin(), utf16.end()); }

inline std::wstring ToWide(std::string_view utf8) { return ToWide(std::u16string_view(Utf8ToUtf16(utf8))); }

inline std::string FromWide(std::wstring_view wide) { return Utf16ToUtf8(std::u16string(wide.begin(), wide.end())); }

}  // namespace qvsky::platform
