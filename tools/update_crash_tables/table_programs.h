// Test-only: the programs folder of the crash-point tables, made once per table: the installed
// service program (the journaled one), the newer service program, the driver host and the setup
// stand-in, each stripped (an update copies its programs many times over) and the service programs
// signed by the product's test signer; and the two release files packed by the setup stand-in and
// signed. The including target defines the built programs' paths.
#pragma once

#include <string>

namespace qvsky::crash_tables {

// Makes the folder's programs and releases; the failing step's text, or empty.
std::string PrepareTablePrograms(const std::string& programsFolder);

}  // namespace qvsky::crash_tables
