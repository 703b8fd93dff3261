// Decisions of the tray's and the block popup's flows: step lists whose codes the tray and popup
// code carries out in order, checking between steps that the shell still runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/shell/shell_records.h"

namespace qvsky::desktop {

bool CanRefreshTray(bool started, bool iconPresent, bool shellPresent);
// 0 synchronise the tray state, 1 poll the agent, 2 apply the presentation.
StepList PlanTrayRefresh(bool pollRecentBlocks, bool connected);
// Step 2 is left out when the poll asked for recent blocks and nothing changed.
bool SkipTrayRefreshStep(int32_t step, bool pollRecentBlocks, bool changed);

// steps: [0 take the presentation]; followUp, when that worked: 0 texts and status icon, 1 show
// the current notification.
ActionPlan PlanApplyTrayPresentation(bool updatePopup);

// Popup actions: 0 auto-hide timeout, 1 previous, 2 next, 3 details, 4 close, 5 close all.
// value: 0 nothing, 1 refresh the tray, 2 run the steps. Steps: 0 hide the popup, 1 previous
// notification, 2 next notification, 3 select page 2, 4 refresh the main window's presentation,
// 5 show and raise the main window, 6 dismiss the current notification, 7 dismiss all, 8 final
// forced tray refresh. The shell is checked after every code from 1 through 7.
enum TrayDecision : int32_t { kTrayNothing = 0, kTrayRefresh = 1, kTrayRun = 2 };
ActionStepPlan PlanPopupAction(int32_t action, bool started, bool shellPresent, bool shellRunning);

// 0 stop the auto-hide timer, 1 hide.
StepList PlanHidePopup(bool popupPresent);
bool ShouldArmAutoHide(bool popupVisible, bool hovered, bool hasNotification, int32_t autoHideMilliseconds);
// 0 stop the auto-hide timer, 1 hide the popup; 2 set the content, 3 place at the bottom right,
// 4 show, 5 raise, 6 arm the auto-hide. The shell is checked after every step but 0.
StepList PlanShowNotification(bool hasNotification);
// Hover 0 started: [0 stop the auto-hide timer]; 1 ended: [1 arm the auto-hide].
StepList PlanPopupHover(int32_t hover);

// Icon activation codes: 1 click, 2 double click, 3 middle click, 4 context menu, 0 other.
// Result, as the open flow's: TrayDecision kTrayNothing, kTrayRefresh, or kTrayRun = open the window.
int32_t PlanIconActivation(bool started, bool shellRunning, int32_t activation);
int32_t PlanOpenMainWindow(bool started, bool shellRunning);
// 0 tell the shell the window is visible, 1 show, 2 show normal, 3 raise, 4 activate.
StepList PlanShowAndRaiseMainWindow(bool shellPresent, bool shellRunning, bool windowPresent, bool minimized);

// 0 apply the presentation, 1 show the icon, 2 first refresh with recent blocks, 3 synchronise the
// tray state; the shell is checked after every step.
inline const StepList kTrayStartupSteps{0, 1, 2, 3};
// Running: steps [3 show the icon], deferredSteps [5 start the refresh timer] (carried out last,
// after a re-check). Not running: 0 stop the refresh timer, 1 stop the auto-hide timer, 2 hide the
// popup, 4 hide the icon.
TrayVisibilityPlan PlanTrayState(bool shellRunning, bool iconPresent, bool iconVisible, bool refreshTimerActive);
// The colour of a status tone, the tray icon's badge fill and the dashboard's tone colour alike: 1 good,
// 2 attention, 3 problem; any other tone is neutral grey.
std::string_view StatusBadgeColor(int32_t tone);
// The product name, then " — " and the status title when there is one.
std::string TrayToolTip(std::string_view productName, std::string_view statusTitle);

// 0 subscribe to state changes, 1 to notification changes.
StepList PlanTraySubscriptions(bool stateTokenHeld, bool notificationTokenHeld);

// The popup's fixed sequences (0 to count - 1): its four build lists, texts, content and hide.
StepList FirstSteps(int32_t count);
inline const StepList kPopupBuildListA = FirstSteps(38);
inline const StepList kPopupBuildListB = FirstSteps(16);
inline const StepList kPopupBuildListC = FirstSteps(10);
inline const StepList kPopupBuildListD = FirstSteps(6);
inline const StepList kPopupApplyTextsSteps = FirstSteps(9);
inline const StepList kPopupSetContentSteps = FirstSteps(14);
inline const StepList kPopupHideSteps = FirstSteps(1);
// The build's optional steps: step i for each input that is set.
StepList PlanPopupOptionalSteps(bool first, bool second, bool third, bool fourth, bool fifth);

struct PopupPosition {
    int32_t x = 0;
    int32_t y = 0;

    friend bool operator==(const PopupPosition&, const PopupPosition&) = default;
};
// Bottom right of the work area, the margin metric away from both edges.
PopupPosition PlacePopup(int32_t workRight, int32_t workBottom, int32_t width, int32_t height);

// Hover: entering sets hovered and signals once, leaving clears it and signals once, hiding clears
// it without a signal.
struct HoverChange {
    bool hovered = false;
    bool signal = false;

    friend bool operator==(const HoverChange&, const HoverChange&) = default;
};
HoverChange OnPopupEnter(bool hovered);
HoverChange OnPopupLeave(bool hovered);
HoverChange OnPopupHide();

}  // namespace qvsky::desktop
