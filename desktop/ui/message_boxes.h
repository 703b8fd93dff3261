// What the main window shows in its modal message boxes, and the text of a failed action. The raw
// text of an exception is only classified, never shown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/shell/shell_records.h"

namespace qvsky::desktop {

struct MessageBoxDescriptor {
    std::string title;
    std::string text;
    int32_t iconKind = 0;       // 0 error, 1 warning, 2 question; other values show the error icon
    int32_t textFormat = 0;     // 1 rich text, other values plain text
    int32_t buttons = 0;        // 1 Yes and No, other values OK only
    int32_t defaultButton = 0;  // 1 Yes, 2 No, other values OK

    friend bool operator==(const MessageBoxDescriptor&, const MessageBoxDescriptor&) = default;
};

// The answer of a shown box: 1 Yes, 2 No, 0 anything else; only Yes accepts a prompt.
inline constexpr int32_t kAnswerYes = 1;

// Texts are those of the given language.
std::string ErrorMessageText(std::string_view message, std::string_view language);
MessageBoxDescriptor BuildErrorMessageBox(std::string_view message, std::string_view language);
MessageBoxDescriptor BuildElevationPrompt(std::string_view language);
MessageBoxDescriptor BuildElevationFailedBox(std::string_view language);
MessageBoxDescriptor BuildPauseConfirmation(std::string_view language);

// After the elevated copy was started: errorCode 0 gives [1 quit the application], any other
// [0 show BuildElevationFailedBox].
StepList PlanElevationOutcome(uint32_t errorCode);

}  // namespace qvsky::desktop
