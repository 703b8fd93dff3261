/*
 * Linux names of the product's programs: the Windows names without ".exe", an empty extension, and
 * names compared exactly without folding.
 */
#include "platform/program_names/program_names.h"

namespace qvsky::platform {

const char kServiceProgramFileName[] = "QVSkyAPI";
const char kDesktopProgramFileName[] = "QVSkyDesktop";
const char kSetupProgramFileName[] = "QVSkyAPI_Setup";
const char kRecoveryProgramFileName[] = "QVSkyUpdateRecovery";
const char kProgramFileExtension[] = "";

// On Linux, names compare exactly, so folding returns the text unchanged.
std::string FoldFileNameCase(std::string_view text) { return std::string(text); }

}  // namespace qvsky::platform
