// UTF-8 <-> UTF-16 conversion. Every invalid sequence (stray or truncated bytes, overlong forms,
// surrogates encoded in UTF-8, unpaired UTF-16 surrogates) becomes one U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace qvsky::platform {

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

}  // namespace qvsky::platform
