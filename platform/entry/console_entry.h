// The entry of a console program: the platform's entry (wmain; main) calls ConsoleProgramMain with
// the arguments after the program name, as UTF-8, and exits with its result. Linux keeps the low 8
// bits of the result (or 1 when those are 0 and the result is not), as an exit status holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvsky {

uint32_t ConsoleProgramMain(const std::vector<std::string>& arguments);

}  // namespace qvsky
