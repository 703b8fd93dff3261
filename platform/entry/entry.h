// The program entry of the service program. The platform's entry (wWinMain; main) calls
// ProgramEntry with the command line without the program name, as one UTF-16 text, and exits with
// the returned Windows error number. Linux rebuilds that text from argv (an argument holding white
// space or a double quote is put in double quotes) and, since an exit status holds 8 bits, exits
// with the low 8 bits of the number, or 1 when those are 0 and the number is not.
#pragma once

#include <cstdint>
#include <string_view>

namespace qvsky {

uint32_t ProgramEntry(std::u16string_view commandLine);

}  // namespace qvsky
