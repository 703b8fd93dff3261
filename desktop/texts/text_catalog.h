// Every user-interface text of one language in one value, as the window, the tray and the popup
// take it from the current presentation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/texts/ui_texts.h"

namespace qvsky::desktop {

// Default: language "en_GB", every text and table empty.
struct DesktopTextCatalog {
    std::string language = GetDefaultLanguage();
    MainWindowTexts mainWindow;
    NotificationPopupTexts popup;
    std::vector<NavigationRow> navigation;
    std::string refreshShortcut;
    std::string closeShortcut;
    std::vector<LanguageOption> languageOptions;
    std::vector<LinkRow> links;
    std::vector<MenuRow> menu;
    std::vector<TableColumnRow> activityColumns;
    std::vector<TableColumnRow> logColumns;

    friend bool operator==(const DesktopTextCatalog&, const DesktopTextCatalog&) = default;
};

// Any tag that is not Swedish gives the English catalogue.
DesktopTextCatalog BuildTextCatalog(std::string_view tag);

}  // namespace qvsky::desktop
