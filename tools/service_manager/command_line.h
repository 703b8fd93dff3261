// A Windows command line split into its words, as the stand-in manager starts service programs and
// task actions.
#pragma once

#include <string>
#include <vector>

namespace qvsky::service_manager {

// White space separates, double quotes group (and are dropped).
std::vector<std::string> SplitCommandLine(const std::string& line);

}  // namespace qvsky::service_manager
