// Linux only: what the program entry (entry/entry_linux.cpp) translates between a Linux process
// and the Windows-shaped ProgramEntry, kept apart from main so that it can be tested.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qvsky::platform {

// The command line without the program name, as Windows would hand it over: the arguments joined
// by one space, each one that is empty or holds white space or a double quote put in double
// quotes as it is (this command line knows no escape character). An argument that is already one
// quoted text (a double quote at each end and none between) stands as it is:
// the caller quoted it as a Windows command line would, and an option that wants its argument
// in double quotes gets it so.
std::string CommandLineFromArguments(std::span<const std::string_view> arguments);

// An exit status holds 8 bits: the low 8 bits of the Windows error number, or 1 when those are 0
// and the number is not, so that a failure never exits as success.
int ExitStatusFromErrorNumber(uint32_t error);

}  // namespace qvsky::platform
