// The system's text for a Windows error number.
//
// Windows: FormatMessageW from the system message table in the default language.
// Linux: there is no message table; every number has no text.
#pragma once

#include <cstdint>
#include <string>

namespace qvsky::platform {

// The message as the system gives it (line ends included), or empty when it has none.
std::string SystemErrorMessage(uint32_t error);

}  // namespace qvsky::platform
