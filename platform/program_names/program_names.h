// The file names of the product's programs, one constant per platform: on Windows with ".exe", on
// Linux the same names without it. Every check of a program's name (installed programs, image paths,
// process names, the staged setup program) uses these.
#pragma once

namespace qvsky::platform {

// "QVSkyAPI.exe": the service program.
const char* ServiceProgramFileName();
// "QVSkyDesktop.exe": the desktop program.
const char* DesktopProgramFileName();
// "QVSkyAPI_Setup.exe": the setup program a self-update downloads and stages.
const char* SetupProgramFileName();

}  // namespace qvsky::platform
