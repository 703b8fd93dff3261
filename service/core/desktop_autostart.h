// The machine-wide start-up entry of the desktop program: the value "QV Skyrampart" of the Run key
// in the 64-bit view, which starts the program minimised at every logon.
#pragma once

#include <string>

#include "platform/registry/registry.h"

namespace qvsky::service {

// The entry's text: the program's path in double quotes, then " --minimized".
std::string DesktopAutostartCommand(const std::string& desktopPath);

// Makes the Run value hold the command of `desktopPath` as REG_SZ. A value that holds that text
// already, exactly, is left alone; any other (missing, another text, another type, longer than the
// 2048 bytes read) is written. False when the key cannot be opened or the write fails.
bool EnsureDesktopAutostart(platform::IRegistry& registry, const std::string& desktopPath);

}  // namespace qvsky::service
