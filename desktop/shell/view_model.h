// Turns the desktop's cached agent state into what the window, the tray and the popup show. Pure
// functions without a toolkit; missing or unknown values become fixed fallback texts, never errors.
#pragma once

#include <string_view>

#include "contract/records.h"
#include "desktop/shell/shell_records.h"

namespace qvsky::desktop {

// Texts are those of the configuration's language.
DesktopPresentation BuildPresentation(const DesktopShellStatus& status);

NotificationPopupView BuildNotificationPopupView(const agent_contract::BlockedConnectionRecord& record,
                                                 int32_t position, int32_t count, std::string_view language);

}  // namespace qvsky::desktop
