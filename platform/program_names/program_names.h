// The file names of the product's programs, one constant per platform: on Windows with ".exe", on
// Linux the same names without it. Every check of a program's name (installed programs, image paths,
// process names, the staged setup program) uses these, and compares names as the platform's file
// system does: without regard to case on Windows, exactly on Linux.
#pragma once

#include <string>
#include <string_view>

namespace qvsky::platform {

// "QVSkyAPI.exe": the service program.
extern const char kServiceProgramFileName[];
// "QVSkyDesktop.exe": the desktop program.
extern const char kDesktopProgramFileName[];
// "QVSkyAPI_Setup.exe": the setup program a self-update downloads and stages.
extern const char kSetupProgramFileName[];
// "QVSkyUpdateRecovery.exe": the service program's copy that runs a recovery.
extern const char kRecoveryProgramFileName[];
// ".exe": what ends a program's file name.
extern const char kProgramFileExtension[];

// The text with its letters lower-cased as the file system compares names (Windows: CharLowerBuffW
// over the UTF-16 text); unchanged on Linux.
std::string FoldFileNameCase(std::string_view text);

inline bool SameFileName(std::string_view a, std::string_view b) { return FoldFileNameCase(a) == FoldFileNameCase(b); }

}  // namespace qvsky::platform
