#include "platform/program_names/program_names.h"

namespace qvsky::platform {

const char* ServiceProgramFileName() { return "QVSkyAPI.exe"; }
const char* DesktopProgramFileName() { return "QVSkyDesktop.exe"; }
const char* SetupProgramFileName() { return "QVSkyAPI_Setup.exe"; }

}  // namespace qvsky::platform
