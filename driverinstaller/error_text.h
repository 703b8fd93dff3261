// Windows error numbers as the driver installer shows them.
#pragma once

#include <cstdint>
#include <string>

namespace qvsky::driverinstaller {

// "error " and the number in unsigned decimal, then ": " and the system's message for it with its
// trailing carriage returns, line feeds, full stops and blanks removed, when it has one.
std::string FormatWin32Error(uint32_t error);

}  // namespace qvsky::driverinstaller
