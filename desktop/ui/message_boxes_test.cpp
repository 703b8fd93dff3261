/*
 * Checks the message boxes' texts and descriptors against the English and Swedish tables. A
 * parameterised table passes each raw message through both ErrorMessageText and
 * BuildErrorMessageBox and expects the same text from both, under the title "Error". The other
 * tests compare whole descriptors with the defaulted equality, and the plan after an elevated
 * start for a zero and a non-zero code.
 */
#include "desktop/ui/message_boxes.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop/texts/ui_texts.h"

namespace qvsky::desktop {
namespace {

struct ErrorCase {
    const char* name;
    std::string message;
    std::string text;
};

class ErrorMessageTextTest : public testing::TestWithParam<ErrorCase> {};

// Both calls are checked, so the box can never show a text other than ErrorMessageText's.
TEST_P(ErrorMessageTextTest, FirstMatchingRow) {
    EXPECT_EQ(ErrorMessageText(GetParam().message, "en_GB"), GetParam().text);
    const MessageBoxDescriptor box = BuildErrorMessageBox(GetParam().message, "en_GB");
    EXPECT_EQ(box.text, GetParam().text);
    EXPECT_EQ(box.title, "Error");
}

// The English texts are written out in full, so any change to the text table shows up here.
const std::string kCommunication = "QV Skyrampart could not communicate with the protection service.";
const std::string kActionFailed = "The action could not be completed. Please try again.";
const std::string kNotSaved = "The settings could not be saved.";
const std::string kUnavailable = "The protection service is unavailable.";
const std::string kChangeFailed = "The protection setting could not be changed. Please try again.";

// "WriteFailureAnyCase" shows that the write-failure match ignores letter case and allows a path
// after the colon. "ControlFailureWithoutNumber" expects the generic text, so only the numbered
// form counts as a control failure. "AccessDenied" and "ServiceWording" match no row.
INSTANTIATE_TEST_SUITE_P(
    Table, ErrorMessageTextTest,
    testing::Values(ErrorCase{"ChannelInBlanks", "  Agent control channel unavailable \n", kCommunication},
                    ErrorCase{"Empty", "", kActionFailed}, ErrorCase{"BlanksOnly", " \t ", kActionFailed},
                    ErrorCase{"TooLarge", "Configuration exceeds shared agent IPC bounds", kNotSaved},
                    ErrorCase{"WriteFailureAnyCase",
                              "FAILED to open Configuration File for writing: C:\\QVSky\\config.json", kNotSaved},
                    ErrorCase{"ManagerOpen", "Failed to open service control manager (error 5)", kUnavailable},
                    ErrorCase{"ManagerUnavailable", "Platform agent manager not available", kUnavailable},
                    ErrorCase{"AgentUnavailable", "Cannot access platform agent: gone", kCommunication},
                    ErrorCase{"ControlFailure", "Failed to start service (error 1053)", kChangeFailed},
                    ErrorCase{"ControlFailureWithoutNumber", "Failed to start service", kActionFailed},
                    ErrorCase{"AccessDenied", "Access denied", kActionFailed},
                    ErrorCase{"ServiceWording", "Protection could not be paused by policy", kActionFailed}),
    [](const testing::TestParamInfo<ErrorCase>& param) { return std::string(param.param.name); });

TEST(MessageBoxesTest, SwedishTexts) {
    EXPECT_EQ(ErrorMessageText("Agent control channel unavailable", "sv_SE"),
              "QV Skyrampart kunde inte kommunicera med skyddstjänsten.");
    // An empty message still gets a box, with the Swedish error title.
    EXPECT_EQ(BuildErrorMessageBox("", "sv_SE").title, "Fel");
}

TEST(MessageBoxesTest, Descriptors) {
    const MessageBoxDescriptor error = BuildErrorMessageBox("x", "en_GB");
    // "x" matches no row, so the box has the generic text and every other field at its default.
    EXPECT_EQ(error, (MessageBoxDescriptor{.title = "Error", .text = kActionFailed}));

    const MainWindowTexts& texts = GetMainWindowTexts("en_GB");
    // The raw numbers 2, 0, 1 and 1 also fix the values of kIconQuestion, kPlainText,
    // kButtonsYesNo and kButtonYes.
    EXPECT_EQ(BuildElevationPrompt("en_GB"), (MessageBoxDescriptor{.title = "Administrator Privileges Required",
                                                                   .text = texts.elevationPrompt,
                                                                   .iconKind = 2,
                                                                   .textFormat = 0,
                                                                   .buttons = 1,
                                                                   .defaultButton = 1}));
    EXPECT_EQ(BuildElevationFailedBox("en_GB"),
              (MessageBoxDescriptor{.title = texts.elevationTitle, .text = texts.elevationFailed}));
    // Here 1 is the warning icon and 2 makes No the default button.
    EXPECT_EQ(BuildPauseConfirmation("en_GB"), (MessageBoxDescriptor{.title = "Pause protection?",
                                                                     .text = texts.pauseConfirmText,
                                                                     .iconKind = 1,
                                                                     .textFormat = 0,
                                                                     .buttons = 1,
                                                                     .defaultButton = 2}));
    EXPECT_EQ(BuildPauseConfirmation("sv_SE").title, "Pausa skyddet?");
}

TEST(MessageBoxesTest, ElevationOutcome) {
    EXPECT_EQ(PlanElevationOutcome(0), StepList{kElevationQuit});
    // 1223 stands for any non-zero code, all of which lead to the failed box.
    EXPECT_EQ(PlanElevationOutcome(1223), StepList{kElevationShowFailedBox});
}

}  // namespace
}  // namespace qvsky::desktop
