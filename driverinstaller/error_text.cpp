/*
 * Used by the installer's error lines, which add their own newline after this text. An error the
 * system has no message for yields just "error N".
 */
#include "driverinstaller/error_text.h"

#include "platform/error_message/error_message.h"

namespace qvsky::driverinstaller {

std::string FormatWin32Error(uint32_t error) {
    std::string text = "error " + std::to_string(error);
    std::string message = platform::SystemErrorMessage(error);
    while (!message.empty() &&
           (message.back() == '\r' || message.back() == '\n' || message.back() == '.' || message.back() == ' ')) {
        message.pop_back();
    }
    if (!message.empty()) text += ": " + message;
    return text;
}

}  // namespace qvsky::driverinstaller
