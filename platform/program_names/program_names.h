// The file names of the product's programs, one constant per platform: the Windows names end in
// ".exe", the Linux programs carry the same names without it.
#pragma once

#include <string_view>

namespace qvsky::platform {

// "QVSkyAPI.exe" / "QVSkyAPI": the service program.
std::string_view ServiceProgramFileName();
// "QVSkyAPI_Setup.exe" / "QVSkyAPI_Setup": the setup program the update manager stages.
std::string_view SetupProgramFileName();
// "QVSkyUpdateRecovery.exe" / "QVSkyUpdateRecovery": the service program's copy that runs a recovery.
std::string_view RecoveryProgramFileName();

}  // namespace qvsky::platform
