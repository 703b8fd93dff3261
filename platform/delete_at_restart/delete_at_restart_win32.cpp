// MoveFileExW with no target and MOVEFILE_DELAY_UNTIL_REBOOT.
#include "platform/delete_at_restart/delete_at_restart.h"

#include <windows.h>

#include "platform/text/wide_win32.h"

namespace qvsky::platform {

uint32_t DeleteAtRestart(const std::string& path) {
    return MoveFileExW(ToWide(path).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) ? 0 : GetLastError();
}

}  // namespace qvsky::platform
