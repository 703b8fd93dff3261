// The service program's version text: what every cloud request carries (the User-Agent, the client
// description, the enrichment body), what the status snapshot reports and what the update check
// compares with the cloud's offer. It is defined in a unit of its own (library
// qvsky_program_version), so that a test program can link another version in its place by
// defining ProgramVersion in one of its own sources.
#pragma once

#include <string>

namespace qvsky::service {

// "4.0.6.0" in the shipped program.
const char* ProgramVersion();

// "QVSkyAPI/" and the version: the User-Agent of every cloud request.
inline std::string ProgramUserAgent() { return std::string("QVSkyAPI/") + ProgramVersion(); }

}  // namespace qvsky::service
