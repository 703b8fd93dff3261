#include "platform/program_names/program_names.h"

namespace qvsky::platform {

std::string_view ServiceProgramFileName() { return "QVSkyAPI.exe"; }
std::string_view SetupProgramFileName() { return "QVSkyAPI_Setup.exe"; }
std::string_view RecoveryProgramFileName() { return "QVSkyUpdateRecovery.exe"; }

}  // namespace qvsky::platform
