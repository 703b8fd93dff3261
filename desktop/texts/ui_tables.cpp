// The small tables of the desktop program: navigation, links, tray menu, table columns, language
// choices and shortcut keys.
#include <string>

#include "desktop/texts/link_settings.h"
#include "desktop/texts/text_variants.h"
#include "desktop/texts/ui_texts.h"

namespace qvsky::desktop {
namespace {

// Only the title depends on the language. The page index, icon code point and shortcut are
// identical in both lists, and page n is reached with Alt+(n+1), so index 2 pairs with Alt+3.
std::vector<NavigationRow> NavigationRows(bool swedish) {
    return {{0, swedish ? "Hem" : "Home", 0xF015, "Alt+1"},
            {1, swedish ? "Inställningar" : "Settings", 0xF0AD, "Alt+2"},
            {2, swedish ? "Blockeringar" : "Blocks", 0xF03A, "Alt+3"},
            {3, swedish ? "Om" : "About", 0xF059, "Alt+4"}};
}

// The dashboard address is shared by both languages, while the about and support rows choose a
// per-language constant. The title "Support" is not translated. Each constant is converted into
// the row's own std::string.
std::vector<LinkRow> LinkRows(bool swedish) {
    return {{swedish ? "Kontrollpanel" : "Dashboard", std::string(kDashboardUrl), 0xF0AC},
            {swedish ? "Om oss" : "About us", std::string(swedish ? kSwedishAboutUrl : kEnglishAboutUrl), 0xF05A},
            {"Support", std::string(swedish ? kSwedishSupportUrl : kEnglishSupportUrl), 0xF059}};
}

std::vector<MenuRow> MenuRows(bool swedish) { return {{0, swedish ? "Öppna" : "Open"}}; }

// Column 1 holds the country flag and has no title.
std::vector<TableColumnRow> ActivityColumns(bool swedish) {
    // The fixed widths add up to 160+28+140+72 = 400 pixels. The Reason column, with width 0 and
    // stretch 1, receives whatever width the table has beyond that.
    return {{0, swedish ? "Tid" : "Time", 160, 0},
            {1, "", 28, 0},
            {2, swedish ? "Mål" : "Target", 140, 0},
            {3, swedish ? "Orsak" : "Reason", 0, 1},
            {4, swedish ? "Riktning" : "Direction", 72, 0}};
}

std::vector<TableColumnRow> LogColumns(bool swedish) {
    // Same layout rule: 160+90+140 = 390 fixed pixels, and Message stretches over the rest.
    return {{0, swedish ? "Tid" : "Time", 160, 0},
            {1, swedish ? "Nivå" : "Severity", 90, 0},
            {2, swedish ? "Kategori" : "Category", 140, 0},
            {3, swedish ? "Meddelande" : "Message", 0, 1}};
}

template <typename Row>
Variants<std::vector<Row>> Both(std::vector<Row> (*build)(bool)) {
    // Index 0 holds the English build (false) and index 1 the Swedish one (true), the same order
    // the text blocks in ui_texts.cpp use.
    return {build(false), build(true)};
}

}  // namespace

const std::vector<NavigationRow>& GetNavigationRows(std::string_view tag) {
    static const auto variants = Both(NavigationRows);
    return Select(variants, tag);
}

const std::vector<LinkRow>& GetLinkRows(std::string_view tag) {
    static const auto variants = Both(LinkRows);
    return Select(variants, tag);
}

const std::vector<MenuRow>& GetMenuRows(std::string_view tag) {
    static const auto variants = Both(MenuRows);
    return Select(variants, tag);
}

const std::vector<TableColumnRow>& GetActivityColumns(std::string_view tag) {
    static const auto variants = Both(ActivityColumns);
    return Select(variants, tag);
}

const std::vector<TableColumnRow>& GetLogColumns(std::string_view tag) {
    static const auto variants = Both(LogColumns);
    return Select(variants, tag);
}

const std::pair<std::string, std::string>& GetShortcutTexts() {
    static const std::pair<std::string, std::string> keys{"F5", "Esc"};
    return keys;
}

const std::vector<LanguageOption>& GetLanguageOptions() {
    // The labels are short codes that read the same in both languages. The tags equal the values
    // of GetSwedishLanguage and GetDefaultLanguage.
    static const std::vector<LanguageOption> options{{"sv_SE", "SV"}, {"en_GB", "EN"}};
    return options;
}

}  // namespace qvsky::desktop
