// The four text blocks in both languages. A Swedish block starts as a copy of the English one and
// overwrites what differs, so a field without a Swedish wording keeps the English text.
#include "desktop/texts/ui_texts.h"

#include "contract/normalizers.h"
#include "desktop/texts/link_settings.h"
#include "desktop/texts/text_variants.h"

namespace qvsky::desktop {
namespace {

// Sets every field of the block. This block is also the starting point of SwedishMainWindowTexts,
// so a field missing here would be empty in both languages. The non-empty test reports that for
// every field except agentLabelPrefix.
MainWindowTexts EnglishMainWindowTexts() {
    MainWindowTexts t;
    t.productName = "QV Skyrampart";
    t.minimize = "Minimize";
    t.closeToNotificationArea = "Close to notification area";
    // The pattern puts the label at %1 and a detail in parentheses at %2. The Swedish block keeps
    // it unchanged.
    t.labelWithDetailFormat = "%1 (%2)";
    // The quotes inside the style attribute are escaped for the C++ literal. %1 fills the style
    // and %2 the visible status. The word "Status:" is fixed text and stays English in the Swedish
    // block, because this field is not overwritten there.
    t.statusHtml = "<html><head/><body><p>Status: <span style=\"%1\">%2</span></p></body></html>";
    t.protectionStatusTitle = "Protection Status";
    t.pause = "Pause";
    t.resume = "Resume";
    t.pause15Minutes = "15 min";
    t.pauseOneHour = "1 hour";
    t.pauseOneDay = "1 day";
    t.pauseOneWeek = "1 week";
    t.pauseUntilResumed = "Until resumed";
    t.pauseConfirmTitle = "Pause protection?";
    t.pauseConfirmText = "Protection will remain paused until you resume it. Do you want to continue?";
    t.protectionCoverageTitle = "Protection Coverage";
    t.recentBlocksTitle = "Recent Blocks";
    t.recentBlocksEmpty = "No recent blocks";
    t.settingsTitle = "Settings";
    t.showBlockNotifications = "Show Block Notifications";
    t.showBlockNotificationsDescription = "Display desktop alerts for blocked connections";
    t.blocksTitle = "Blocks";
    t.blocksEmpty = "No blocks";
    t.blockedConnectionsTitle = "Blocked Connections";
    t.blockedConnectionsEmpty = "No blocked connections";
    t.aboutTitle = "About";
    t.computerIdLabel = "Computer ID";
    t.copy = "Copy";
    t.copied = "Copied";
    t.statisticsUnavailable = "Statistics unavailable";
    // %1 is the only placeholder, and the Swedish wording keeps it.
    t.knownThreatsBlocked = "Known threats blocked: %1";
    t.updatingTitle = "Updating";
    t.updatingText = "Updating protection.";
    t.updatedTitle = "Updated";
    t.updatedText = "Protection was updated successfully.";
    t.updateFailedTitle = "Update Failed";
    t.updateFailedText = "Protection could not be updated.";
    // The only field left empty. The non-empty test swaps in a character before checking the rest.
    t.agentLabelPrefix = "";
    t.agentLabel = "QV Skyrampart for Windows";
    // The trailing blank is part of the text. Swedish does not overwrite this field, so both
    // languages show the same label.
    t.versionLabel = "Version: ";
    t.unavailable = "Unavailable";
    t.computerIdError = "Error generating Computer ID";
    t.updatesNotChecked = "Automatic updates have not been checked yet";
    t.updatesChecking = "Checking for updates\u2026";
    t.updatesCurrent = "The program is up to date";
    t.updatesInstalling = "An update is being installed automatically";
    t.updatesCheckFailed = "Updates could not be checked";
    t.copySupportInformation = "Copy support information";
    t.supportInformationCopied = "Support information copied";
    t.supportInformationUnavailable = "Support information is unavailable";
    t.blockDetailsTitle = "Block details";
    t.copyDetails = "Copy details";
    t.close = "Close";
    t.columnTime = "Time";
    t.columnTarget = "Target";
    t.columnCountry = "Country";
    t.columnReason = "Reason";
    t.columnDirection = "Direction";
    t.elevationTitle = "Administrator Privileges Required";
    // The compiler joins the two adjacent literals. The space at the end of the first keeps the
    // words apart.
    t.elevationPrompt =
        "This action requires administrator privileges. Do you want to restart the application with elevated "
        "privileges?";
    t.elevationFailed = "The application could not be restarted with administrator privileges. Please try again.";
    t.yes = "Yes";
    t.no = "No";
    t.ok = "OK";
    // Converted from a constant in link_settings.h. The test expects it to open with a centred div
    // and to contain a line break.
    t.attributionHtml = std::string(kEnglishAttributionHtml);
    return t;
}

// Starts from the full English block and reassigns 60 of the 65 fields. productName,
// labelWithDetailFormat, statusHtml, agentLabelPrefix and versionLabel keep their English values.
MainWindowTexts SwedishMainWindowTexts() {
    MainWindowTexts t = EnglishMainWindowTexts();
    t.minimize = "Minimera";
    t.closeToNotificationArea = "Stäng till meddelandefältet";
    t.protectionStatusTitle = "Skyddsstatus";
    t.pause = "Pausa";
    t.resume = "Återuppta";
    // Identical to the English value, as is ok further down.
    t.pause15Minutes = "15 min";
    t.pauseOneHour = "1 timme";
    t.pauseOneDay = "1 dag";
    t.pauseOneWeek = "1 vecka";
    t.pauseUntilResumed = "Tills vidare";
    t.pauseConfirmTitle = "Pausa skyddet?";
    t.pauseConfirmText = "Skyddet förblir pausat tills du återupptar det. Vill du fortsätta?";
    t.protectionCoverageTitle = "Skyddets omfattning";
    t.recentBlocksTitle = "Senaste blockeringar";
    t.recentBlocksEmpty = "Inga senaste blockeringar";
    t.settingsTitle = "Inställningar";
    t.showBlockNotifications = "Visa blockeringsaviseringar";
    t.showBlockNotificationsDescription = "Visa skrivbordsaviseringar för blockerade anslutningar";
    t.blocksTitle = "Blockeringar";
    t.blocksEmpty = "Inga blockeringar";
    t.blockedConnectionsTitle = "Blockerade anslutningar";
    t.blockedConnectionsEmpty = "Inga blockerade anslutningar";
    t.aboutTitle = "Om";
    t.computerIdLabel = "Dator-ID";
    t.copy = "Kopiera";
    t.copied = "Kopierat";
    t.statisticsUnavailable = "Statistik otillgänglig";
    t.knownThreatsBlocked = "Kända hot som blockeras: %1";
    t.updatingTitle = "Uppdaterar";
    t.updatingText = "Skyddet uppdateras.";
    t.updatedTitle = "Uppdaterad";
    t.updatedText = "Skyddet har uppdaterats.";
    t.updateFailedTitle = "Uppdatering misslyckades";
    t.updateFailedText = "Skyddet kunde inte uppdateras.";
    // Only agentLabel is translated here; productName stays the same in both languages.
    t.agentLabel = "QV Skyrampart för Windows";
    t.unavailable = "Inte tillgänglig";
    t.computerIdError = "Fel vid generering av dator-ID";
    t.updatesNotChecked = "Automatiska uppdateringar har inte kontrollerats ännu";
    t.updatesChecking = "Söker efter uppdateringar\u2026";
    t.updatesCurrent = "Programmet är uppdaterat";
    t.updatesInstalling = "En uppdatering installeras automatiskt";
    t.updatesCheckFailed = "Kunde inte söka efter uppdateringar";
    t.copySupportInformation = "Kopiera supportinformation";
    t.supportInformationCopied = "Supportinformation kopierad";
    t.supportInformationUnavailable = "Supportinformation är inte tillgänglig";
    t.blockDetailsTitle = "Information om blockeringen";
    t.copyDetails = "Kopiera information";
    t.close = "Stäng";
    t.columnTime = "Tid";
    t.columnTarget = "Mål";
    t.columnCountry = "Land";
    t.columnReason = "Orsak";
    t.columnDirection = "Riktning";
    t.elevationTitle = "Administratörsrättigheter krävs";
    t.elevationPrompt =
        "Denna åtgärd kräver administratörsrättigheter. Vill du starta om applikationen med förhöjda rättigheter?";
    t.elevationFailed = "Applikationen kunde inte startas om med administratörsrättigheter. Försök igen.";
    t.yes = "Ja";
    t.no = "Nej";
    t.ok = "OK";
    t.attributionHtml = std::string(kSwedishAttributionHtml);
    return t;
}

// Sets all 18 popup fields. The glyphs, the counter placeholder and productName serve both
// languages unchanged.
NotificationPopupTexts EnglishPopupTexts() {
    NotificationPopupTexts t;
    t.previousGlyph = "<";
    t.previousTooltip = "Previous notification";
    t.counterPlaceholder = "1/1";
    t.nextGlyph = ">";
    t.nextTooltip = "Next notification";
    t.closeGlyph = "\u2715";
    t.closeTooltip = "Dismiss notification";
    t.ipBlockedTitle = "IP Blocked";
    t.domainBlockedTitle = "Domain Blocked";
    t.productName = "QV Skyrampart";
    t.ipAddressCaption = "IP Address:";
    t.domainCaption = "Domain:";
    t.hostnameCaption = "Hostname:";
    t.unknownValue = "Unknown";
    t.reasonCaption = "Reason:";
    t.timeCaption = "Time:";
    t.viewDetails = "View Details";
    t.closeAll = "Close All";
    return t;
}

// Reassigns 13 fields. previousGlyph, counterPlaceholder, nextGlyph, closeGlyph and productName
// stay English, which the test checks.
NotificationPopupTexts SwedishPopupTexts() {
    NotificationPopupTexts t = EnglishPopupTexts();
    t.previousTooltip = "Föregående avisering";
    t.nextTooltip = "Nästa avisering";
    t.closeTooltip = "Stäng avisering";
    t.ipBlockedTitle = "IP Blockerad";
    t.domainBlockedTitle = "Domän blockerad";
    t.ipAddressCaption = "IP-adress:";
    t.domainCaption = "Domän:";
    t.hostnameCaption = "Värdnamn:";
    t.unknownValue = "Okänd";
    t.reasonCaption = "Orsak:";
    t.timeCaption = "Tid:";
    t.viewDetails = "Visa detaljer";
    t.closeAll = "Stäng alla";
    return t;
}

// Five category names followed by thirteen event messages, 18 fields in all.
EventTexts EnglishEventTexts() {
    EventTexts t;
    t.categoryStatus = "Status";
    t.categoryProtection = "Protection";
    t.categorySettings = "Settings";
    t.categoryUpdate = "Update";
    t.categorySystem = "System";
    t.protectionStateChanged = "Protection state changed";
    t.protectionEnabled = "Protection enabled";
    t.protectionDisabled = "Protection disabled";
    t.protectionStarting = "Protection starting";
    t.protectionStopping = "Protection stopping";
    t.protectionDegraded = "Protection degraded";
    t.protectionPaused = "Protection paused";
    t.protectionStatusUpdated = "Protection status updated";
    t.settingsUpdated = "Settings updated";
    t.protectionUpdateStarted = "Protection update started";
    t.protectionUpdateCompleted = "Protection update completed";
    t.protectionUpdateFailed = "Protection update failed";
    t.serviceStopping = "Protection is stopping";
    return t;
}

// Reassigns 17 of the 18 fields. categoryStatus is left as "Status", the same word in both
// languages, and the test checks it stays equal. categorySystem is set to the same word as
// English.
EventTexts SwedishEventTexts() {
    EventTexts t = EnglishEventTexts();
    t.categoryProtection = "Skydd";
    t.categorySettings = "Inställningar";
    t.categoryUpdate = "Uppdatering";
    t.categorySystem = "System";
    t.protectionStateChanged = "Skyddsstatus ändrades";
    t.protectionEnabled = "Skydd aktiverat";
    t.protectionDisabled = "Skydd inaktiverat";
    t.protectionStarting = "Skydd startar";
    t.protectionStopping = "Skydd stoppar";
    t.protectionDegraded = "Skydd begränsat";
    t.protectionPaused = "Skydd pausat";
    t.protectionStatusUpdated = "Skyddsstatus uppdaterad";
    t.settingsUpdated = "Inställningar uppdaterade";
    t.protectionUpdateStarted = "Uppdatering av skyddet startad";
    t.protectionUpdateCompleted = "Uppdatering av skyddet slutförd";
    t.protectionUpdateFailed = "Uppdatering av skyddet misslyckades";
    t.serviceStopping = "Skyddet stoppas";
    return t;
}

// Sets all 30 fields. error and severityError share the text "Error", and settingsSaveFailed and
// configurationWriteFailed share one sentence. A caller has to pick these by field, because
// comparing the text cannot tell them apart.
StatusTexts EnglishStatusTexts() {
    StatusTexts t;
    t.unknown = "Unknown";
    t.error = "Error";
    t.inbound = "Inbound";
    t.outbound = "Outbound";
    t.severityWarning = "Warning";
    t.severityError = "Error";
    t.severityInfo = "Info";
    t.categoryGeneral = "General";
    t.knownThreatDomain = "Known threat domain";
    t.knownThreatAddress = "Known threat address";
    t.knownThreat = "Known threat";
    t.protectionNotAvailable = "Protection is not available on this device.";
    t.protectedTitle = "Protected";
    t.protectedText = "Protection is active.";
    t.startingTitle = "Starting";
    t.startingText = "Protection is starting.";
    t.stoppingTitle = "Stopping";
    t.stoppingText = "Protection is stopping.";
    t.notProtectedTitle = "Not Protected";
    t.notProtectedText = "Protection is not active.";
    t.degradedTitle = "Degraded";
    t.degradedText = "Protection is operating with reduced capability.";
    t.pausedTitle = "Paused";
    t.pausedText = "Protection is paused.";
    t.serviceUnavailable = "The protection service is unavailable.";
    t.serviceCommunicationFailed = "QV Skyrampart could not communicate with the protection service.";
    t.protectionChangeFailed = "The protection setting could not be changed. Please try again.";
    t.actionFailed = "The action could not be completed. Please try again.";
    t.settingsSaveFailed = "The settings could not be saved.";
    t.configurationWriteFailed = "The settings could not be saved.";
    return t;
}

// Assigns all 30 fields, so none of the English copy survives. The copy still fills any field this
// function does not set.
StatusTexts SwedishStatusTexts() {
    StatusTexts t = EnglishStatusTexts();
    t.unknown = "Okänd";
    t.error = "Fel";
    t.inbound = "Inkommande";
    t.outbound = "Utgående";
    t.severityWarning = "Varning";
    t.severityError = "Fel";
    t.severityInfo = "Info";
    t.categoryGeneral = "Allmänt";
    t.knownThreatDomain = "Känd hotdomän";
    t.knownThreatAddress = "Känd hotadress";
    t.knownThreat = "Känt hot";
    t.protectionNotAvailable = "Skyddet är inte tillgängligt på den här enheten.";
    t.protectedTitle = "Skyddad";
    t.protectedText = "Skyddet är aktivt.";
    t.startingTitle = "Startar";
    t.startingText = "Skyddet startar.";
    t.stoppingTitle = "Stoppar";
    t.stoppingText = "Skyddet stoppas.";
    t.notProtectedTitle = "Inte skyddad";
    t.notProtectedText = "Skyddet är inte aktivt.";
    t.degradedTitle = "Begränsad";
    t.degradedText = "Skyddet fungerar med begränsad kapacitet.";
    t.pausedTitle = "Pausad";
    t.pausedText = "Skyddet är pausat.";
    t.serviceUnavailable = "Skyddstjänsten är inte tillgänglig.";
    t.serviceCommunicationFailed = "QV Skyrampart kunde inte kommunicera med skyddstjänsten.";
    t.protectionChangeFailed = "Skyddsinställningen kunde inte ändras. Försök igen.";
    t.actionFailed = "Åtgärden kunde inte slutföras. Försök igen.";
    t.settingsSaveFailed = "Inställningarna kunde inte sparas.";
    t.configurationWriteFailed = "Inställningarna kunde inte sparas.";
    return t;
}

}  // namespace

// A function-local static string, built on the first call. Every call returns the same address,
// which the test checks.
const std::string& GetDefaultLanguage() {
    static const std::string tag = "en_GB";
    return tag;
}

const std::string& GetSwedishLanguage() {
    static const std::string tag = "sv_SE";
    return tag;
}

// A null pointer returns English before length is read. Otherwise exactly length bytes form the
// view, so the text need not end in a null byte, and the caller must supply at least that many
// readable bytes.
std::string NormalizeUiLanguage(const char* text, std::size_t length) {
    if (text == nullptr) return GetDefaultLanguage();
    return NormalizeUiLanguage(std::string_view(text, length));
}

// Delegates to agent_contract::NormalizeLanguageTag. Per the tests, "SV", " sv-FI " and "svenska"
// give "sv_SE", while "", "de_DE" and "swedish" give "en_GB".
std::string NormalizeUiLanguage(std::string_view tag) { return agent_contract::NormalizeLanguageTag(tag); }

// Compares the normalized form with "sv_SE", so mixed case and blanks around the tag still count
// as Swedish.
bool IsSwedishLanguage(std::string_view tag) { return NormalizeUiLanguage(tag) == GetSwedishLanguage(); }

const MainWindowTexts& GetMainWindowTexts(std::string_view tag) {
    // Both blocks are built together on the first call. The order, English then Swedish, matches
    // the Both helper in ui_tables.cpp.
    static const Variants<MainWindowTexts> variants{EnglishMainWindowTexts(), SwedishMainWindowTexts()};
    // Select receives the raw tag. The tests show that "SV" yields the same object as "sv_SE", and
    // "de_DE" the same object as "en_GB".
    return Select(variants, tag);
}

const NotificationPopupTexts& GetNotificationPopupTexts(std::string_view tag) {
    // Same pattern as GetMainWindowTexts, for the popup block.
    static const Variants<NotificationPopupTexts> variants{EnglishPopupTexts(), SwedishPopupTexts()};
    return Select(variants, tag);
}

const EventTexts& GetEventTexts(std::string_view tag) {
    // Same pattern, for the event block.
    static const Variants<EventTexts> variants{EnglishEventTexts(), SwedishEventTexts()};
    return Select(variants, tag);
}

const StatusTexts& GetStatusTexts(std::string_view tag) {
    // Same pattern, for the status block.
    static const Variants<StatusTexts> variants{EnglishStatusTexts(), SwedishStatusTexts()};
    return Select(variants, tag);
}

}  // namespace qvsky::desktop
