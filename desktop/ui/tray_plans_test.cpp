/*
 * Checks the tray and popup planners as pure functions. Each case passes flags or codes and
 * compares the returned step list, plan or value with an exact expected one, so step order is part
 * of what is tested. The cases cover refresh gating, a table of popup actions, popup show, hide
 * and hover, icon activation, opening the main window, tray state and subscriptions, badge
 * colours, the tool tip, and the popup's fixed lists and placement.
 */
#include "desktop/ui/tray_plans.h"

#include <gtest/gtest.h>

#include <string>

namespace qvsky::desktop {
namespace {

// CanRefreshTray needs all three flags. PlanTrayRefresh puts the poll step between sync and apply
// when either flag is set. SkipTrayRefreshStep skips only the apply step, and only for the flag
// pair true, false. PlanApplyTrayPresentation adds the notification step to its second list only
// when asked.
TEST(TrayPlansTest, Refresh) {
    EXPECT_TRUE(CanRefreshTray(true, true, true));
    EXPECT_FALSE(CanRefreshTray(true, false, true));
    EXPECT_FALSE(CanRefreshTray(false, true, true));
    EXPECT_FALSE(CanRefreshTray(true, true, false));
    const StepList withPoll{kTrayRefreshSyncState, kTrayRefreshPollAgent, kTrayRefreshApplyPresentation};
    EXPECT_EQ(PlanTrayRefresh(false, false), (StepList{kTrayRefreshSyncState, kTrayRefreshApplyPresentation}));
    EXPECT_EQ(PlanTrayRefresh(true, false), withPoll);
    EXPECT_EQ(PlanTrayRefresh(false, true), withPoll);
    EXPECT_TRUE(SkipTrayRefreshStep(kTrayRefreshApplyPresentation, true, false));
    EXPECT_FALSE(SkipTrayRefreshStep(kTrayRefreshApplyPresentation, true, true));
    EXPECT_FALSE(SkipTrayRefreshStep(kTrayRefreshApplyPresentation, false, false));
    EXPECT_FALSE(SkipTrayRefreshStep(kTrayRefreshPollAgent, true, false));
    EXPECT_EQ(PlanApplyTrayPresentation(true),
              (ActionPlan{{kTrayApplyTakePresentation}, {kTrayApplyTextsAndIcon, kTrayApplyShowNotification}}));
    EXPECT_EQ(PlanApplyTrayPresentation(false), (ActionPlan{{kTrayApplyTakePresentation}, {kTrayApplyTextsAndIcon}}));
}

// One row of the popup table: name becomes the test-name suffix, action is the popup code, and
// steps is the expected list when the action runs.
struct PopupActionCase {
    const char* name;
    int32_t action;
    StepList steps;
};

class PopupActionTest : public testing::TestWithParam<PopupActionCase> {};

// The three flags gate every action the same way. All true runs the row's steps, a false first
// flag does nothing, and a false second or third flag asks only for a refresh with no steps.
TEST_P(PopupActionTest, Steps) {
    EXPECT_EQ(PlanPopupAction(GetParam().action, true, true, true), (ActionStepPlan{kTrayRun, GetParam().steps}));
    EXPECT_EQ(PlanPopupAction(GetParam().action, false, true, true), (ActionStepPlan{kTrayNothing, {}}));
    EXPECT_EQ(PlanPopupAction(GetParam().action, true, false, true), (ActionStepPlan{kTrayRefresh, {}}));
    EXPECT_EQ(PlanPopupAction(GetParam().action, true, true, false), (ActionStepPlan{kTrayRefresh, {}}));
}

// Every expected list ends with the final refresh, Close and AutoHideTimeout expect the same
// steps, and only ViewDetails shows the window. The name generator returns each row's name, so
// names must stay unique and valid as test names.
INSTANTIATE_TEST_SUITE_P(
    Table, PopupActionTest,
    testing::Values(
        PopupActionCase{.name = "AutoHideTimeout",
                        .action = kPopupAutoHideTimeout,
                        .steps = {kPopupStepHide, kPopupStepDismissCurrent, kPopupStepFinalRefresh}},
        PopupActionCase{
            .name = "Previous", .action = kPopupPrevious, .steps = {kPopupStepPrevious, kPopupStepFinalRefresh}},
        PopupActionCase{.name = "Next", .action = kPopupNext, .steps = {kPopupStepNext, kPopupStepFinalRefresh}},
        PopupActionCase{.name = "ViewDetails",
                        .action = kPopupDetails,
                        .steps = {kPopupStepHide, kPopupStepSelectBlocksPage, kPopupStepRefreshWindow,
                                  kPopupStepShowWindow, kPopupStepDismissCurrent, kPopupStepFinalRefresh}},
        PopupActionCase{.name = "Close",
                        .action = kPopupClose,
                        .steps = {kPopupStepHide, kPopupStepDismissCurrent, kPopupStepFinalRefresh}},
        PopupActionCase{.name = "CloseAll",
                        .action = kPopupCloseAll,
                        .steps = {kPopupStepHide, kPopupStepDismissAll, kPopupStepFinalRefresh}}),
    [](const testing::TestParamInfo<PopupActionCase>& param) { return std::string(param.param.name); });

// Code 9 has no row and does nothing even with all flags set. Auto-hide arms only for true, false,
// true with a timeout above zero, so 5000 arms and 0 does not. In HoverChange the first member is
// the new hover state, and the second is true exactly when that state differs from the argument.
// Hiding clears both.
TEST(TrayPlansTest, PopupShowHideAndHover) {
    EXPECT_EQ(PlanPopupAction(9, true, true, true), (ActionStepPlan{kTrayNothing, {}}));
    EXPECT_EQ(PlanHidePopup(true), (StepList{kHideStopAutoHide, kHidePopup}));
    EXPECT_EQ(PlanHidePopup(false), StepList{kHideStopAutoHide});
    EXPECT_TRUE(ShouldArmAutoHide(true, false, true, 5000));
    EXPECT_FALSE(ShouldArmAutoHide(false, false, true, 5000));
    EXPECT_FALSE(ShouldArmAutoHide(true, true, true, 5000));
    EXPECT_FALSE(ShouldArmAutoHide(true, false, false, 5000));
    EXPECT_FALSE(ShouldArmAutoHide(true, false, true, 0));
    EXPECT_EQ(PlanShowNotification(false), (StepList{kShowStopAutoHide, kShowHidePopup}));
    EXPECT_EQ(PlanShowNotification(true),
              (StepList{kShowSetContent, kShowPlaceBottomRight, kShowPopup, kShowRaise, kShowArmAutoHide}));
    EXPECT_EQ(PlanPopupHover(kHoverStarted), StepList{kHoverStepStopAutoHide});
    EXPECT_EQ(PlanPopupHover(kHoverEnded), StepList{kHoverStepArmAutoHide});
    EXPECT_EQ(PlanPopupHover(2), StepList{});
    EXPECT_EQ(OnPopupEnter(false), (HoverChange{true, true}));
    EXPECT_EQ(OnPopupEnter(true), (HoverChange{true, false}));
    EXPECT_EQ(OnPopupLeave(true), (HoverChange{false, true}));
    EXPECT_EQ(OnPopupLeave(false), (HoverChange{false, false}));
    EXPECT_EQ(OnPopupHide(), (HoverChange{false, false}));
}

// The loop runs one code past kActivationContextMenu, so an unnamed code is covered, and only
// click and double-click open. The gating outranks the code: a false second flag gives a refresh
// and a false first flag gives nothing.
TEST(TrayPlansTest, ActivationAndOpen) {
    for (int32_t code = kActivationOther; code <= kActivationContextMenu + 1; ++code) {
        const bool opens = code == kActivationClick || code == kActivationDoubleClick;
        EXPECT_EQ(PlanIconActivation(true, true, code), opens ? kTrayRun : kTrayNothing) << code;
        EXPECT_EQ(PlanIconActivation(true, false, code), kTrayRefresh) << code;
        EXPECT_EQ(PlanIconActivation(false, true, code), kTrayNothing) << code;
    }
    EXPECT_EQ(PlanOpenMainWindow(false, true), kTrayNothing);
    EXPECT_EQ(PlanOpenMainWindow(true, true), kTrayRun);
    EXPECT_EQ(PlanOpenMainWindow(true, false), kTrayRefresh);
    // The fourth flag swaps the plain show for the normal show. A false third flag leaves only the
    // message to the shell, and a false first or second flag plans nothing.
    EXPECT_EQ(PlanShowAndRaiseMainWindow(true, true, true, false),
              (StepList{kShowWindowTellShell, kShowWindowShow, kShowWindowRaise, kShowWindowActivate}));
    EXPECT_EQ(PlanShowAndRaiseMainWindow(true, true, true, true),
              (StepList{kShowWindowTellShell, kShowWindowShowNormal, kShowWindowRaise, kShowWindowActivate}));
    EXPECT_EQ(PlanShowAndRaiseMainWindow(true, true, false, false), StepList{kShowWindowTellShell});
    EXPECT_EQ(PlanShowAndRaiseMainWindow(true, false, true, false), StepList{});
    EXPECT_EQ(PlanShowAndRaiseMainWindow(false, true, true, false), StepList{});
}

// A true first flag with the last two false shows the icon and puts the timer start in the second
// list, while all true plans nothing. The first subscription flag drops the state subscription and
// the second drops the notification one.
TEST(TrayPlansTest, TrayState) {
    EXPECT_EQ(PlanTrayState(true, true, false, false),
              (TrayVisibilityPlan{{kTrayStateShowIcon}, {kTrayStateStartRefreshTimer}}));
    EXPECT_EQ(PlanTrayState(true, true, true, true), TrayVisibilityPlan{});
    EXPECT_EQ(PlanTrayState(false, true, true, true),
              (TrayVisibilityPlan{.steps = {kTrayStateStopRefreshTimer, kTrayStateStopAutoHide, kTrayStateHidePopup,
                                            kTrayStateHideIcon}}));
    EXPECT_EQ(PlanTrayState(false, true, false, false),
              (TrayVisibilityPlan{{kTrayStateStopAutoHide, kTrayStateHidePopup}, {}}));
    EXPECT_EQ(PlanTraySubscriptions(false, false), (StepList{kSubscribeStateChanges, kSubscribeNotificationChanges}));
    EXPECT_EQ(PlanTraySubscriptions(true, false), StepList{kSubscribeNotificationChanges});
    EXPECT_EQ(PlanTraySubscriptions(true, true), StepList{});
}

// The badge shares the status tones' colours; a tone the view model never makes is neutral.
TEST(TrayPlansTest, BadgeColourPerTone) {
    // Tones 4 and -1 lie outside the tones the view model makes and must match tone 0.
    const struct {
        int32_t tone;
        const char* colour;
    } cases[] = {{0, "#d1d5db"}, {1, "#4ade80"}, {2, "#fbbf24"}, {3, "#f87171"}, {4, "#d1d5db"}, {-1, "#d1d5db"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tone);
        EXPECT_EQ(StatusBadgeColor(c.tone), c.colour);
    }
}

// An empty title gives the bare name. Otherwise the name, the separator bytes and the title are
// joined, and a title holding '|' passes through unchanged.
TEST(TrayPlansTest, ToolTip) {
    const struct {
        const char* title;
        const char* tip;
    } cases[] = {{"", "QV Skyrampart"},
                 {"Protected", "QV Skyrampart \xE2\x80\x94 Protected"},
                 {"Skyddad | Uppdaterad", "QV Skyrampart \xE2\x80\x94 Skyddad | Uppdaterad"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(TrayToolTip("QV Skyrampart", c.title), c.tip);
    }
}

// The fixed lists are pinned by size and last element, so adding or removing a step must update
// these counts. Placement keeps a gap of 16 from the right and bottom edges: 1920 - 320 - 16 =
// 1584 and 1040 - 176 - 16 = 848.
TEST(TrayPlansTest, PopupFixedListsAndPlacement) {
    EXPECT_EQ(kPopupBuildListA.size(), 38u);
    EXPECT_EQ(kPopupBuildListB.size(), 16u);
    EXPECT_EQ(kPopupBuildListC.size(), 10u);
    EXPECT_EQ(kPopupBuildListD.size(), 6u);
    EXPECT_EQ(kPopupApplyTextsSteps.size(), 9u);
    EXPECT_EQ(kPopupApplyTextsSteps.back(), kTextCloseAllButton);
    EXPECT_EQ(kPopupSetContentSteps.size(), 14u);
    EXPECT_EQ(kPopupSetContentSteps.back(), kContentRepaint);
    EXPECT_EQ(kPopupHideSteps, StepList{kPopupHideClearHover});
    EXPECT_EQ(PlanPopupOptionalSteps(true, false, true, false, true),
              (StepList{kConnectPrevious, kConnectDetails, kConnectCloseAll}));
    EXPECT_EQ(PlacePopup(1920, 1040, 320, 176), (PopupPosition{1920 - 320 - 16, 1040 - 176 - 16}));
}

}  // namespace
}  // namespace qvsky::desktop
