/*
 * Builds the whole text catalogue for one language tag. The tag is normalised once, and that one
 * result goes to every per-language getter, so all blocks in the catalogue come from the same
 * language.
 */
#include "desktop/texts/text_catalog.h"

namespace qvsky::desktop {

DesktopTextCatalog BuildTextCatalog(std::string_view tag) {
    const std::string language = NormalizeUiLanguage(tag);
    DesktopTextCatalog catalog;
    catalog.language = language;
    catalog.mainWindow = GetMainWindowTexts(language);
    catalog.popup = GetNotificationPopupTexts(language);
    catalog.navigation = GetNavigationRows(language);
    // Shortcut texts and language options take no language argument, so they are the same in every
    // catalogue. GetShortcutTexts is called twice, once for each half of the pair it returns.
    catalog.refreshShortcut = GetShortcutTexts().first;
    catalog.closeShortcut = GetShortcutTexts().second;
    catalog.languageOptions = GetLanguageOptions();
    catalog.links = GetLinkRows(language);
    catalog.menu = GetMenuRows(language);
    catalog.activityColumns = GetActivityColumns(language);
    catalog.logColumns = GetLogColumns(language);
    return catalog;
}

}  // namespace qvsky::desktop
