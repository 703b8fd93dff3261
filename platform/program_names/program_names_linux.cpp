#include "platform/program_names/program_names.h"

namespace qvsky::platform {

const char* ServiceProgramFileName() { return "QVSkyAPI"; }
const char* DesktopProgramFileName() { return "QVSkyDesktop"; }
const char* SetupProgramFileName() { return "QVSkyAPI_Setup"; }

}  // namespace qvsky::platform
