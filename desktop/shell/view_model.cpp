/*
 * Builds the desktop's display records from the agent's cached status. BuildPresentation copies
 * the status, normalizes its block records and picks the texts of the normalized configuration
 * language. It then fills the status card, statistics line, history rows and about texts through
 * the helpers here, and moves the copy into the result last. BuildNotificationPopupView does the
 * same work for one block shown in a popup. The agent's message wording is only classified and
 * replaced by the desktop's own texts, and blank or "unknown" values become fallback texts.
 */
#include "desktop/shell/view_model.h"

#include <string>
#include <utility>

#include "desktop/shell/status_texts.h"
#include "desktop/texts/theme.h"
#include "desktop/texts/ui_texts.h"

namespace qvsky::desktop {
namespace {

using agent_contract::BlockDirection;
using agent_contract::BlockedConnectionRecord;
using agent_contract::DeviceIdentityState;
using agent_contract::ProtectionState;
using agent_contract::SyncState;
using agent_contract::UpdateState;

// The longest computer id shown, in bytes, before it is cut and an ellipsis is added;
// fullComputerId keeps the whole trimmed value.
constexpr std::size_t kComputerIdShownBytes = 48;

// Both parts are trimmed, and a newline goes only between two non-empty parts. One empty part
// yields the other alone, and two empty parts yield "".
std::string JoinLines(std::string_view first, std::string_view second) {
    const std::string a = TrimmedCopy(first);
    const std::string b = TrimmedCopy(second);
    if (!a.empty() && !b.empty()) return a + "\n" + b;
    return a.empty() ? b : a;
}

// The update text leads unless the detail already says the same.
std::string SyncDetailText(std::string_view updateText, std::string_view detail) {
    const std::string u = TrimmedCopy(updateText);
    const std::string d = TrimmedCopy(detail);
    // An empty update text leaves the detail as it is, even when the detail is empty.
    if (u.empty()) return d;
    // When the two are equal ignoring ASCII case, the detail keeps its own casing and is not
    // joined with itself.
    if (!d.empty() && ToLowerAscii(d) == ToLowerAscii(u)) return d;
    return JoinLines(u, d);
}

// Only the kinds of agent message the desktop has a text of its own for; the agent's wording is
// never shown.
std::string StatusMessageText(std::string_view text, const StatusTexts& texts) {
    // The message is trimmed and lower-cased once here; the tests compare that same form, so the
    // repeat inside them changes nothing.
    const std::string m = ToLowerTrimmed(text);
    // A bare protection-state word only repeats the card title, so it yields no detail.
    if (m.empty() || IsProtectionStateWord(m)) return {};
    // Checked first so that an unavailable manager gets its own text. The channel and
    // agent-unavailable kinds share the communication text, and every other message, such as a
    // driver code, is dropped.
    if (IsAgentManagerUnavailableMessage(m)) return texts.serviceUnavailable;
    if (IsControlChannelUnavailableMessage(m) || IsAgentUnavailableMessage(m)) return texts.serviceCommunicationFailed;
    return {};
}

// Takes text by value so that the argument itself can be returned when it is not empty.
std::string OrWhenEmpty(std::string text, const std::string& fallback) { return text.empty() ? fallback : text; }

// Picks the title, detail and tone from the protection state. For a running, succeeded or failed
// update, it then appends the update title and puts the update text in front of the detail. Tone
// is 1 only for Protected, 2 for Starting, Degraded and Paused, and 3 otherwise. A running or
// failed update raises a tone of 1 to 2 but leaves 3 unchanged; a succeeded update keeps the tone.
StatusCard BuildStatusCard(const agent_contract::AgentStatus& status, const StatusTexts& texts,
                           const MainWindowTexts& window) {
    const std::string q = StatusMessageText(status.statusText, texts);
    StatusCard card;
    switch (status.protectionState) {
        case ProtectionState::Protected:
            card.statusTitle = texts.protectedTitle;
            card.statusDetail = q;
            card.tone = 1;
            break;
        case ProtectionState::NotProtected:
            card.statusTitle = texts.notProtectedTitle;
            // With no classified message, the fixed not-protected text appears only while the sync
            // state is Idle. During an update the detail stays empty, so the update text stands
            // alone, as in "Not Protected | Updating".
            card.statusDetail = !q.empty() || status.syncState != SyncState::Idle ? q : texts.notProtectedText;
            card.tone = 3;
            break;
        case ProtectionState::Starting:
            card.statusTitle = texts.startingTitle;
            card.statusDetail = OrWhenEmpty(q, texts.startingText);
            card.tone = 2;
            break;
        case ProtectionState::Stopping:
            card.statusTitle = texts.stoppingTitle;
            card.statusDetail = OrWhenEmpty(q, texts.stoppingText);
            card.tone = 3;
            break;
        case ProtectionState::Degraded:
            card.statusTitle = texts.degradedTitle;
            card.statusDetail = OrWhenEmpty(q, texts.degradedText);
            card.tone = 2;
            break;
        case ProtectionState::Paused:
            card.statusTitle = texts.pausedTitle;
            card.statusDetail = OrWhenEmpty(q, texts.pausedText);
            card.tone = 2;
            break;
        // Unknown and any value outside the listed states end up here, with only the classified
        // message as the detail.
        default:
            card.statusTitle = texts.unknown;
            card.statusDetail = q;
            card.tone = 3;
            break;
    }
    // Enabled covers Protected and Starting only; Paused is reported through its own flag and does
    // not count as enabled.
    card.protectionEnabled =
        status.protectionState == ProtectionState::Protected || status.protectionState == ProtectionState::Starting;
    card.protectionPaused = status.protectionState == ProtectionState::Paused;
    card.protectionPauseAllowed = status.protectionPauseAllowed;
    // When pausing is not allowed the limits are cleared as well, a zero maximum and no indefinite
    // pause, so no pause choice remains on the card.
    card.protectionPauseMaxSeconds = status.protectionPauseAllowed ? status.protectionPauseMaxSeconds : 0;
    card.protectionPauseIndefiniteAllowed = status.protectionPauseAllowed && status.protectionPauseIndefiniteAllowed;

    // Captures card by reference. The title is extended with " | " and the update title, and the
    // detail becomes the update text followed by the state's detail through SyncDetailText.
    const auto append = [&](const std::string& title, const std::string& text, bool raiseTone) {
        card.statusTitle += " | " + title;
        card.statusDetail = SyncDetailText(text, card.statusDetail);
        if (raiseTone && (card.tone == 0 || card.tone == 1)) card.tone = 2;
    };
    switch (status.syncState) {
        case SyncState::Running:
            append(window.updatingTitle, window.updatingText, true);
            break;
        case SyncState::Succeeded:
            append(window.updatedTitle, window.updatedText, false);
            break;
        case SyncState::Failed:
            append(window.updateFailedTitle, window.updateFailedText, true);
            break;
        // Idle and out-of-range update states leave the card as the protection state built it.
        default:
            break;
    }
    return card;
}

// Counting from the right, a separator before every third digit that has a digit before it.
std::string FormatThreatCount(uint64_t count, bool swedish) {
    const std::string digits = std::to_string(count);
    const char separator = swedish ? ' ' : ',';
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) text += separator;
        text += digits[i];
    }
    return text;
}

std::string StatisticsText(const agent_contract::StatisticsSnapshot& statistics, const MainWindowTexts& window,
                           bool swedish) {
    // A zero or negative fetch time counts as never fetched, so the count is not shown even when
    // it is non-zero.
    if (statistics.fetchedAtUnixSeconds <= 0) return window.statisticsUnavailable;
    std::string text = window.knownThreatsBlocked;
    // Only the first "%1" is replaced; a text without it is returned unchanged and without the
    // count.
    const std::size_t placeholder = text.find("%1");
    if (placeholder != std::string::npos) {
        text.replace(placeholder, 2, FormatThreatCount(statistics.knownThreatCount, swedish));
    }
    return text;
}

std::string ComputerIdText(const agent_contract::AgentStatus& status, const MainWindowTexts& window) {
    // A failed computation shows the error text even when an identity string is present.
    if (status.deviceIdentityState == DeviceIdentityState::ComputeFailed) return window.computerIdError;
    const std::string identity = TrimmedCopy(status.deviceIdentity);
    // The limit counts bytes of the trimmed identity. An identity of 48 bytes is shown whole, and
    // one of 49 or more is cut to 48 plus an ellipsis.
    if (identity.size() <= kComputerIdShownBytes) return identity;
    return identity.substr(0, kComputerIdShownBytes) + "\u2026";
}

std::string AutomaticUpdatesText(UpdateState state, const MainWindowTexts& window) {
    switch (state) {
        case UpdateState::Checking:
            return window.updatesChecking;
        case UpdateState::Current:
            return window.updatesCurrent;
        // Available, Downloading and Ready all share the installing text.
        case UpdateState::Available:
        case UpdateState::Downloading:
        case UpdateState::Ready:
            return window.updatesInstalling;
        case UpdateState::Failed:
            return window.updatesCheckFailed;
        // Unrecognised values fall back to the not-checked text.
        default:
            return window.updatesNotChecked;
    }
}

void FillAboutTexts(const agent_contract::AgentStatus& status, const MainWindowTexts& window,
                    DesktopPresentation& presentation) {
    presentation.agentLabel = window.agentLabel;
    // A blank version trims to empty, and the unavailable text is shown after the label instead.
    presentation.versionLabel = window.versionLabel + OrWhenEmpty(TrimmedCopy(status.agentVersion), window.unavailable);
    presentation.automaticUpdatesText = AutomaticUpdatesText(status.updateState, window);
    presentation.fullComputerId = TrimmedCopy(status.deviceIdentity);
    presentation.computerIdText = ComputerIdText(status, window);
}

// Compares the whole text without trimming; both callers pass values they have already trimmed.
bool IsUnknownWord(std::string_view text) { return ToLowerAscii(text) == "unknown"; }

// An empty country code is a valid block: it is shown without a flag, as its country name or
// "Unknown".
std::string CountryTooltip(const BlockedConnectionRecord& record, const StatusTexts& texts) {
    // The "xx" code wins over any name, and a name wins over the code. A name of "unknown" in any
    // case gives the fallback, and a code alone is upper-cased in ASCII, so "se" becomes "SE".
    const std::string c = TrimmedCopy(record.countryCode);
    const std::string n = TrimmedCopy(record.countryName);
    if (ToLowerAscii(c) == "xx") return texts.unknown;
    if (!n.empty()) return IsUnknownWord(n) ? texts.unknown : n;
    if (!c.empty()) {
        std::string upper = c;
        for (char& ch : upper) {
            if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        }
        return upper;
    }
    return texts.unknown;
}

std::string TargetText(const BlockedConnectionRecord& record, const StatusTexts& texts) {
    const std::string a = TrimmedCopy(record.address);
    std::string h = TrimmedCopy(record.hostname);
    // A host reported as "unknown" is cleared so that it counts as missing.
    if (IsUnknownWord(h)) h.clear();
    // A host equal to the address ignoring case adds nothing, so the address is shown alone with
    // its own casing; when both are missing, the unknown text is shown. Otherwise the result is
    // the host followed by the address in parentheses, or the host alone.
    if (h.empty() || ToLowerAscii(h) == ToLowerAscii(a)) return a.empty() ? texts.unknown : a;
    return a.empty() ? h : h + " (" + a + ")";
}

std::string DirectionText(BlockDirection direction, const StatusTexts& texts) {
    switch (direction) {
        case BlockDirection::Inbound:
            return texts.inbound;
        case BlockDirection::Outbound:
            return texts.outbound;
        default:
            return texts.unknown;
    }
}

// Reads the row's texts through pointers, so it must run after those fields are set. Each line is
// the caption, ": " and the value, and lines are joined by newlines with no trailing one.
std::string DetailsText(const BlockHistoryRow& row, const MainWindowTexts& window) {
    const std::pair<const std::string*, const std::string*> lines[] = {{&window.columnTime, &row.timeText},
                                                                       {&window.columnTarget, &row.targetText},
                                                                       {&window.columnCountry, &row.countryTooltip},
                                                                       {&window.columnReason, &row.reason},
                                                                       {&window.columnDirection, &row.directionText}};
    std::string text;
    text.reserve(160);
    for (const auto& [caption, value] : lines) {
        if (!text.empty()) text += '\n';
        text += *caption;
        text += ": ";
        text += *value;
    }
    return text;
}

// Produces one row per record, in the order of history. The language must already be normalized,
// as BuildPresentation passes it.
std::vector<BlockHistoryRow> BuildHistoryRows(const std::vector<BlockedConnectionRecord>& history,
                                              const std::string& language) {
    const StatusTexts& texts = GetStatusTexts(language);
    const MainWindowTexts& window = GetMainWindowTexts(language);
    std::vector<BlockHistoryRow> rows;
    rows.reserve(history.size());
    for (const BlockedConnectionRecord& record : history) {
        BlockHistoryRow row;
        row.timeText = FormatDateTime(record.unixTimestamp);
        row.countryCode = TrimmedCopy(record.countryCode);
        row.countryTooltip = CountryTooltip(record, texts);
        // Passes the raw code, since CountryFlagResourcePath trims and lower-cases it itself.
        row.flagResourcePath = CountryFlagResourcePath(record.countryCode);
        row.address = TrimmedCopy(record.address);
        row.targetText = TargetText(record, texts);
        row.reason = BlockReasonText(record.blockType, language);
        row.directionText = DirectionText(record.direction, texts);
        // Runs last because DetailsText reads the row fields set above.
        row.detailsText = DetailsText(row, window);
        rows.push_back(std::move(row));
    }
    return rows;
}

// Trims and ignores case, so " Domain " is a domain block; every other type is treated as an
// address block by the popup.
bool IsDomainBlockType(std::string_view blockType) { return ToLowerTrimmed(blockType) == "domain"; }

// A domain block carries its name in the host name and usually no address; an address block the
// other way round.
std::string PopupTargetText(const BlockedConnectionRecord& record, bool domain, const NotificationPopupTexts& texts) {
    if (domain) {
        // A host name that is blank or "unknown" comes back empty here because the fallback is
        // empty, so the address is tried next and falls back to the unknown text in turn.
        const std::string host = TextOrFallback(record.hostname, "");
        if (!host.empty()) return host;
    }
    return TextOrFallback(record.address, texts.unknownValue);
}

std::string PopupTitle(const BlockedConnectionRecord& record, const NotificationPopupTexts& texts) {
    return (IsDomainBlockType(record.blockType) ? texts.domainBlockedTitle : texts.ipBlockedTitle) + " - " +
           texts.productName;
}

}  // namespace

// Works on a copy so that normalizing the records leaves the caller's status untouched. The copy
// is moved into the result only after every field above has been read from it.
DesktopPresentation BuildPresentation(const DesktopShellStatus& status) {
    DesktopShellStatus copy = status;
    for (auto& record : copy.recentBlocks) record = NormalizeBlockRecord(std::move(record));
    for (auto& record : copy.blockHistory) record = NormalizeBlockRecord(std::move(record));
    // Every text table below uses this normalized language, including the ones BuildHistoryRows
    // looks up again.
    const std::string language = NormalizeUiLanguage(copy.configuration.languageCode);
    const MainWindowTexts& window = GetMainWindowTexts(language);
    const StatusTexts& texts = GetStatusTexts(language);

    DesktopPresentation presentation;
    presentation.textCatalog = BuildTextCatalog(language);
    presentation.statusCard = BuildStatusCard(copy.status, texts, window);
    presentation.showBlockNotifications = copy.configuration.showBlockNotifications;
    presentation.statisticsText = StatisticsText(copy.statistics, window, IsSwedishLanguage(language));
    presentation.historyRows = BuildHistoryRows(copy.blockHistory, language);
    FillAboutTexts(copy.status, window, presentation);
    presentation.status = std::move(copy);
    return presentation;
}

NotificationPopupView BuildNotificationPopupView(const BlockedConnectionRecord& record, int32_t position, int32_t count,
                                                 std::string_view language) {
    // The record is normalized before any field is read, just as the history records are in
    // BuildPresentation.
    const BlockedConnectionRecord normal = NormalizeBlockRecord(record);
    const std::string tag = NormalizeUiLanguage(language);
    const NotificationPopupTexts& texts = GetNotificationPopupTexts(tag);
    const bool domain = IsDomainBlockType(normal.blockType);

    NotificationPopupView view;
    view.hasNotification = true;
    view.position = position;
    view.count = count;
    // position is treated as 1-based: a previous popup exists after the first, and a next one
    // before count. No range check is made between position and count.
    view.canShowPrevious = position > 1;
    view.canShowNext = position < count;
    // The hide delay comes from the shared metrics table.
    view.autoHideMilliseconds = GetUiMetrics()[ui_metric::kPopupAutoHideMs];
    // Position 2 of 3, for example, gives "2/3".
    view.counterText = std::to_string(position) + "/" + std::to_string(count);
    view.titleText = PopupTitle(normal, texts);
    view.flagResourcePath = CountryFlagResourcePath(normal.countryCode);
    view.targetCaption = domain ? texts.domainCaption : texts.ipAddressCaption;
    view.targetText = PopupTargetText(normal, domain, texts);
    // The host-name line falls back to the unknown text on its own, separately from the target, so
    // a domain popup can show the same name twice.
    view.hostnameText = TextOrFallback(normal.hostname, texts.unknownValue);
    view.reasonText = BlockReasonText(normal.blockType, tag);
    view.timeText = FormatTimeOfDay(normal.unixTimestamp);
    return view;
}

}  // namespace qvsky::desktop
