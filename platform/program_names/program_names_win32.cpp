/*
 * Windows names of the product's programs with their ".exe" ending. Names are compared
 * case-insensitively by lower-casing them through UTF-16 with CharLowerBuffW.
 */
#include "platform/program_names/program_names.h"

#include <windows.h>

#include "platform/text/wide_win32.h"

namespace qvsky::platform {

const char kServiceProgramFileName[] = "QVSkyAPI.exe";
const char kDesktopProgramFileName[] = "QVSkyDesktop.exe";
const char kSetupProgramFileName[] = "QVSkyAPI_Setup.exe";
const char kRecoveryProgramFileName[] = "QVSkyUpdateRecovery.exe";
const char kProgramFileExtension[] = ".exe";

std::string FoldFileNameCase(std::string_view text) {
    std::wstring wide = ToWide(text);
    // Lower-cases in place over the UTF-16 units, so a name folds the same on both sides of
    // SameFileName; an empty text is returned without the call.
    if (!wide.empty()) CharLowerBuffW(wide.data(), static_cast<DWORD>(wide.size()));
    return FromWide(wide);
}

}  // namespace qvsky::platform
