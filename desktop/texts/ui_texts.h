// Every text the desktop program shows, in English ("en_GB") and Swedish ("sv_SE"), as UTF-8.
// Each block and table is built once on first use and kept until the program ends, so the
// references handed out stay valid and any thread may read them without a lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvsky::desktop {

// All 65 fields are std::string. The test reads the struct as a flat run of strings and asserts
// its size is 65 strings, so the build breaks on a new field of another type, or on an added
// string without raising that count.
struct MainWindowTexts {
    std::string productName;
    std::string minimize;
    std::string closeToNotificationArea;
    // Two numbered placeholders, %1 for the label and %2 for the detail.
    std::string labelWithDetailFormat;
    // HTML template: %1 goes into a style attribute and %2 is the visible status text.
    std::string statusHtml;
    std::string protectionStatusTitle;
    std::string pause;
    std::string resume;
    std::string pause15Minutes;
    std::string pauseOneHour;
    std::string pauseOneDay;
    std::string pauseOneWeek;
    std::string pauseUntilResumed;
    std::string pauseConfirmTitle;
    std::string pauseConfirmText;
    std::string protectionCoverageTitle;
    std::string recentBlocksTitle;
    std::string recentBlocksEmpty;
    std::string settingsTitle;
    std::string showBlockNotifications;
    std::string showBlockNotificationsDescription;
    std::string blocksTitle;
    std::string blocksEmpty;
    std::string blockedConnectionsTitle;
    std::string blockedConnectionsEmpty;
    std::string aboutTitle;
    std::string computerIdLabel;
    std::string copy;
    std::string copied;
    std::string statisticsUnavailable;
    // Holds one %1 placeholder for the count.
    std::string knownThreatsBlocked;
    std::string updatingTitle;
    std::string updatingText;
    std::string updatedTitle;
    std::string updatedText;
    std::string updateFailedTitle;
    std::string updateFailedText;
    std::string agentLabelPrefix;  // empty in both languages
    std::string agentLabel;
    // Includes its trailing blank.
    std::string versionLabel;
    std::string unavailable;
    std::string computerIdError;
    std::string updatesNotChecked;
    std::string updatesChecking;
    std::string updatesCurrent;
    std::string updatesInstalling;
    std::string updatesCheckFailed;
    std::string copySupportInformation;
    std::string supportInformationCopied;
    std::string supportInformationUnavailable;
    std::string blockDetailsTitle;
    std::string copyDetails;
    std::string close;
    std::string columnTime;
    std::string columnTarget;
    std::string columnCountry;
    std::string columnReason;
    std::string columnDirection;
    std::string elevationTitle;
    std::string elevationPrompt;
    std::string elevationFailed;
    std::string yes;
    std::string no;
    std::string ok;
    std::string attributionHtml;

    // The defaulted comparison checks the fields in declaration order. The tests use it to compare
    // whole blocks, for example a catalogue's block against a lookup.
    friend bool operator==(const MainWindowTexts&, const MainWindowTexts&) = default;
};

// 18 string fields. The glyph, counter and product fields keep the English value in Swedish.
struct NotificationPopupTexts {
    std::string previousGlyph;
    std::string previousTooltip;
    std::string counterPlaceholder;
    std::string nextGlyph;
    std::string nextTooltip;
    std::string closeGlyph;
    std::string closeTooltip;
    std::string ipBlockedTitle;
    std::string domainBlockedTitle;
    std::string productName;
    std::string ipAddressCaption;
    std::string domainCaption;
    std::string hostnameCaption;
    std::string unknownValue;
    std::string reasonCaption;
    std::string timeCaption;
    std::string viewDetails;
    std::string closeAll;

    friend bool operator==(const NotificationPopupTexts&, const NotificationPopupTexts&) = default;
};

// 18 string fields: five category names, then the event messages.
struct EventTexts {
    std::string categoryStatus;
    std::string categoryProtection;
    std::string categorySettings;
    std::string categoryUpdate;
    std::string categorySystem;
    std::string protectionStateChanged;
    std::string protectionEnabled;
    std::string protectionDisabled;
    std::string protectionStarting;
    std::string protectionStopping;
    std::string protectionDegraded;
    std::string protectionPaused;
    std::string protectionStatusUpdated;
    std::string settingsUpdated;
    std::string protectionUpdateStarted;
    std::string protectionUpdateCompleted;
    std::string protectionUpdateFailed;
    std::string serviceStopping;

    friend bool operator==(const EventTexts&, const EventTexts&) = default;
};

// 30 string fields. error and severityError carry the same text in each language, as do
// settingsSaveFailed and configurationWriteFailed.
struct StatusTexts {
    std::string unknown;
    std::string error;
    std::string inbound;
    std::string outbound;
    std::string severityWarning;
    std::string severityError;
    std::string severityInfo;
    std::string categoryGeneral;
    std::string knownThreatDomain;
    std::string knownThreatAddress;
    std::string knownThreat;
    std::string protectionNotAvailable;
    std::string protectedTitle;
    std::string protectedText;
    std::string startingTitle;
    std::string startingText;
    std::string stoppingTitle;
    std::string stoppingText;
    std::string notProtectedTitle;
    std::string notProtectedText;
    std::string degradedTitle;
    std::string degradedText;
    std::string pausedTitle;
    std::string pausedText;
    std::string serviceUnavailable;
    std::string serviceCommunicationFailed;
    std::string protectionChangeFailed;
    std::string actionFailed;
    std::string settingsSaveFailed;
    std::string configurationWriteFailed;

    friend bool operator==(const StatusTexts&, const StatusTexts&) = default;
};

// One entry per page. pageIndex runs from 0 to 3 in table order, each with an Alt+digit shortcut
// one higher than the index.
struct NavigationRow {
    uint32_t pageIndex = 0;
    std::string title;
    uint32_t iconGlyph = 0;  // code point of the icon font
    std::string shortcut;

    friend bool operator==(const NavigationRow&, const NavigationRow&) = default;
};

// The tag to select and the short label shown for it.
struct LanguageOption {
    std::string languageTag;
    std::string label;

    friend bool operator==(const LanguageOption&, const LanguageOption&) = default;
};

// Title, address and icon code point for one external link; the tests require the address to start
// with https.
struct LinkRow {
    std::string title;
    std::string url;
    uint32_t iconGlyph = 0;

    friend bool operator==(const LinkRow&, const LinkRow&) = default;
};

// Tray menu entry; the menu holds only id 0.
struct MenuRow {
    uint32_t id = 0;
    std::string text;

    friend bool operator==(const MenuRow&, const MenuRow&) = default;
};

// Column descriptor; id equals the position in its table.
struct TableColumnRow {
    uint32_t id = 0;
    std::string title;
    uint32_t width = 0;    // pixels; 0 when the column stretches
    uint32_t stretch = 0;  // 1 takes the remaining width

    friend bool operator==(const TableColumnRow&, const TableColumnRow&) = default;
};

const std::string& GetDefaultLanguage();  // "en_GB"
const std::string& GetSwedishLanguage();  // "sv_SE"

// "sv_SE" for a tag that begins with "sv" in any case after blanks, "en_GB" for anything else.
std::string NormalizeUiLanguage(const char* text, std::size_t length);
// Both overloads return one of exactly two tags. The pointer overload turns null into the default
// without reading length.
std::string NormalizeUiLanguage(std::string_view tag);
// True exactly when the tag normalizes to "sv_SE".
bool IsSwedishLanguage(std::string_view tag);

// Every tag yields a block: anything that is not Swedish after normalization gets English.
const MainWindowTexts& GetMainWindowTexts(std::string_view tag);
const NotificationPopupTexts& GetNotificationPopupTexts(std::string_view tag);
const EventTexts& GetEventTexts(std::string_view tag);
const StatusTexts& GetStatusTexts(std::string_view tag);

// The tables follow the same tag rule as the blocks. The vectors are shared and const, so a caller
// that needs changes must copy them.
const std::vector<NavigationRow>& GetNavigationRows(std::string_view tag);
const std::vector<LinkRow>& GetLinkRows(std::string_view tag);
const std::vector<MenuRow>& GetMenuRows(std::string_view tag);
const std::vector<TableColumnRow>& GetActivityColumns(std::string_view tag);
const std::vector<TableColumnRow>& GetLogColumns(std::string_view tag);
// Refresh and close-window keys, the same in both languages.
const std::pair<std::string, std::string>& GetShortcutTexts();
// Chosen by index: 0 Swedish, 1 English.
const std::vector<LanguageOption>& GetLanguageOptions();

}  // namespace qvsky::desktop
