// What the main window shows in its modal message boxes, and the text of a failed action. The raw
// text of an exception is only classified, never shown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/shell/shell_records.h"

namespace qvsky::desktop {

// Other values show the error icon, plain text, OK only and OK as the default.
enum MessageIcon : int32_t { kIconError = 0, kIconWarning = 1, kIconQuestion = 2 };
enum MessageTextFormat : int32_t { kPlainText = 0, kRichText = 1 };
enum MessageButtons : int32_t { kButtonsOk = 0, kButtonsYesNo = 1 };
// A default button, and the answer of a shown box (kButtonOk for anything but Yes and No); only Yes
// accepts a prompt.
enum MessageButton : int32_t { kButtonOk = 0, kButtonYes = 1, kButtonNo = 2 };

struct MessageBoxDescriptor {
    std::string title;
    std::string text;
    int32_t iconKind = kIconError;
    int32_t textFormat = kPlainText;
    int32_t buttons = kButtonsOk;
    int32_t defaultButton = kButtonOk;

    friend bool operator==(const MessageBoxDescriptor&, const MessageBoxDescriptor&) = default;
};

// Texts are those of the given language.
std::string ErrorMessageText(std::string_view message, std::string_view language);
MessageBoxDescriptor BuildErrorMessageBox(std::string_view message, std::string_view language);
MessageBoxDescriptor BuildElevationPrompt(std::string_view language);
MessageBoxDescriptor BuildElevationFailedBox(std::string_view language);
MessageBoxDescriptor BuildPauseConfirmation(std::string_view language);

// After the elevated copy was started: errorCode 0 quits the application, any other shows
// BuildElevationFailedBox.
enum ElevationOutcomeStep : int32_t { kElevationShowFailedBox = 0, kElevationQuit = 1 };
StepList PlanElevationOutcome(uint32_t errorCode);

}  // namespace qvsky::desktop
