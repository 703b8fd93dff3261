/*
 * Turns a raw exception text and a language into what the main window's modal message boxes show.
 * ErrorMessageText trims the message and tries its classifiers in a fixed order, the first match
 * choosing a text of that language; BuildErrorMessageBox adds the language's error title. The
 * other builders take their texts from the main window table and set only the fields that differ
 * from the descriptor's defaults. PlanElevationOutcome chooses the single step that follows an
 * elevated start.
 */
#include "desktop/ui/message_boxes.h"

#include "desktop/shell/status_texts.h"
#include "desktop/texts/ui_texts.h"

namespace qvsky::desktop {

std::string ErrorMessageText(std::string_view message, std::string_view language) {
    const StatusTexts& texts = GetStatusTexts(language);
    const std::string m = TrimmedCopy(message);
    // A message of blanks only is empty once trimmed, so it gets the generic text like an empty
    // one.
    if (m.empty()) return texts.actionFailed;
    // The order matters because the first matching classifier wins. A message that matches no
    // classifier falls through to the generic text at the end.
    if (IsConfigurationTooLargeMessage(m)) return texts.settingsSaveFailed;
    if (IsConfigurationWriteFailureMessage(m)) return texts.configurationWriteFailed;
    if (IsAgentManagerOpenFailureMessage(m) || IsAgentManagerUnavailableMessage(m)) return texts.serviceUnavailable;
    if (IsControlChannelUnavailableMessage(m) || IsAgentUnavailableMessage(m)) return texts.serviceCommunicationFailed;
    if (IsAgentControlFailureMessage(m)) return texts.protectionChangeFailed;
    return texts.actionFailed;
}

MessageBoxDescriptor BuildErrorMessageBox(std::string_view message, std::string_view language) {
    return {.title = GetStatusTexts(language).error, .text = ErrorMessageText(message, language)};
}

MessageBoxDescriptor BuildElevationPrompt(std::string_view language) {
    const MainWindowTexts& texts = GetMainWindowTexts(language);
    return {.title = texts.elevationTitle,
            .text = texts.elevationPrompt,
            .iconKind = kIconQuestion,
            .textFormat = kPlainText,
            .buttons = kButtonsYesNo,
            .defaultButton = kButtonYes};
}

MessageBoxDescriptor BuildElevationFailedBox(std::string_view language) {
    const MainWindowTexts& texts = GetMainWindowTexts(language);
    return {.title = texts.elevationTitle, .text = texts.elevationFailed};
}

MessageBoxDescriptor BuildPauseConfirmation(std::string_view language) {
    const MainWindowTexts& texts = GetMainWindowTexts(language);
    // Unlike the elevation prompt, whose default is Yes, this confirmation defaults to No.
    return {.title = texts.pauseConfirmTitle,
            .text = texts.pauseConfirmText,
            .iconKind = kIconWarning,
            .textFormat = kPlainText,
            .buttons = kButtonsYesNo,
            .defaultButton = kButtonNo};
}

StepList PlanElevationOutcome(uint32_t errorCode) {
    // Always a list of one step: the quit step for 0, the failed-box step for any other code.
    return {errorCode == 0 ? kElevationQuit : kElevationShowFailedBox};
}

}  // namespace qvsky::desktop
