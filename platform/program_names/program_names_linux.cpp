#include "platform/program_names/program_names.h"

namespace qvsky::platform {

std::string_view ServiceProgramFileName() { return "QVSkyAPI"; }
std::string_view SetupProgramFileName() { return "QVSkyAPI_Setup"; }
std::string_view RecoveryProgramFileName() { return "QVSkyUpdateRecovery"; }

}  // namespace qvsky::platform
