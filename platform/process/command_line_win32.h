// Windows backend only: the command line of a new process, the program in quotes and each argument
// quoted so that the child's runtime splits it back out exactly as given.
#pragma once

#include <string>
#include <vector>

namespace qvsky::platform {

// `program` is a full path (it cannot hold a quote); `arguments` are UTF-8.
std::wstring BuildCommandLine(const std::wstring& program, const std::vector<std::string>& arguments);

}  // namespace qvsky::platform
