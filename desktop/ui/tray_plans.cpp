/*
 * Turns the tray's and popup's conditions into decisions and step-code lists without touching any
 * widget; the tray and popup code carry out the returned codes in order. The action planners check
 * the same gates first: not started yields kTrayNothing, and a missing or stopped shell yields
 * kTrayRefresh in place of the action's steps. The file also supplies the badge colour, tooltip
 * text, popup placement and hover bookkeeping.
 */
#include "desktop/ui/tray_plans.h"

#include "desktop/texts/theme.h"
#include "desktop/ui/window_plans.h"

namespace qvsky::desktop {

bool CanRefreshTray(bool started, bool iconPresent, bool shellPresent) {
    return started && iconPresent && shellPresent;
}

// The poll step is left out only when recent blocks were not asked for and the agent is not
// connected: (false, true) gives sync, poll, apply; (false, false) gives sync, apply.
StepList PlanTrayRefresh(bool pollRecentBlocks, bool connected) {
    if (!pollRecentBlocks && !connected) return {kTrayRefreshSyncState, kTrayRefreshApplyPresentation};
    return {kTrayRefreshSyncState, kTrayRefreshPollAgent, kTrayRefreshApplyPresentation};
}

// Only a refresh that asked for recent blocks may skip applying, and only when the poll reported
// no change.
bool SkipTrayRefreshStep(int32_t step, bool pollRecentBlocks, bool changed) {
    return step == kTrayRefreshApplyPresentation && pollRecentBlocks && !changed;
}

// updatePopup adds the notification step after texts and icon, so the popup is redrawn from the
// same presentation.
ActionPlan PlanApplyTrayPresentation(bool updatePopup) {
    return {.steps = {kTrayApplyTakePresentation},
            .followUp = updatePopup ? StepList{kTrayApplyTextsAndIcon, kTrayApplyShowNotification}
                                    : StepList{kTrayApplyTextsAndIcon}};
}

// Close and the auto-hide timeout dismiss the shown block and then force a refresh, so three
// queued blocks at 3/3 become 2/2 with the previous one shown. Details dismisses only after the
// window steps, so a throwing window refresh leaves the queue untouched. Previous and Next dismiss
// nothing, and unknown action codes do nothing.
ActionStepPlan PlanPopupAction(int32_t action, bool started, bool shellPresent, bool shellRunning) {
    if (!started) return {.value = kTrayNothing};
    if (!shellPresent || !shellRunning) return {.value = kTrayRefresh};
    switch (action) {
        case kPopupAutoHideTimeout:
        case kPopupClose:
            return {.value = kTrayRun, .steps = {kPopupStepHide, kPopupStepDismissCurrent, kPopupStepFinalRefresh}};
        case kPopupPrevious:
            return {.value = kTrayRun, .steps = {kPopupStepPrevious, kPopupStepFinalRefresh}};
        case kPopupNext:
            return {.value = kTrayRun, .steps = {kPopupStepNext, kPopupStepFinalRefresh}};
        case kPopupDetails:
            return {.value = kTrayRun,
                    .steps = {kPopupStepHide, kPopupStepSelectBlocksPage, kPopupStepRefreshWindow, kPopupStepShowWindow,
                              kPopupStepDismissCurrent, kPopupStepFinalRefresh}};
        case kPopupCloseAll:
            return {.value = kTrayRun, .steps = {kPopupStepHide, kPopupStepDismissAll, kPopupStepFinalRefresh}};
        default:
            return {.value = kTrayNothing};
    }
}

StepList PlanHidePopup(bool popupPresent) {
    // The auto-hide timer is stopped even when there is no popup to hide.
    return popupPresent ? StepList{kHideStopAutoHide, kHidePopup} : StepList{kHideStopAutoHide};
}

bool ShouldArmAutoHide(bool popupVisible, bool hovered, bool hasNotification, int32_t autoHideMilliseconds) {
    // A zero or negative duration never arms, and a hovered popup stays up until the hover ends.
    return popupVisible && !hovered && hasNotification && autoHideMilliseconds > 0;
}

StepList PlanShowNotification(bool hasNotification) {
    if (!hasNotification) return {kShowStopAutoHide, kShowHidePopup};
    // Arming comes last, after the popup has been placed, shown and raised.
    return {kShowSetContent, kShowPlaceBottomRight, kShowPopup, kShowRaise, kShowArmAutoHide};
}

StepList PlanPopupHover(int32_t hover) {
    if (hover == kHoverStarted) return {kHoverStepStopAutoHide};
    if (hover == kHoverEnded) return {kHoverStepArmAutoHide};
    return {};
}

int32_t PlanIconActivation(bool started, bool shellRunning, int32_t activation) {
    if (!started) return kTrayNothing;
    if (!shellRunning) return kTrayRefresh;
    // Only a click or a double-click opens the window; middle-click, the context menu and other
    // reasons do nothing.
    return activation == kActivationClick || activation == kActivationDoubleClick ? kTrayRun : kTrayNothing;
}

int32_t PlanOpenMainWindow(bool started, bool shellRunning) {
    if (!started) return kTrayNothing;
    return shellRunning ? kTrayRun : kTrayRefresh;
}

StepList PlanShowAndRaiseMainWindow(bool shellPresent, bool shellRunning, bool windowPresent, bool minimized) {
    if (!shellPresent || !shellRunning) return {};
    if (!windowPresent) return {kShowWindowTellShell};
    // A minimized window is shown normal so that it is restored; without a window, only the shell
    // is told.
    return {kShowWindowTellShell, minimized ? kShowWindowShowNormal : kShowWindowShow, kShowWindowRaise,
            kShowWindowActivate};
}

// Running: show the icon if it is hidden and defer the timer start. Stopped: the auto-hide stop
// and popup hide are always planned, while the timer and icon steps depend on their state.
TrayVisibilityPlan PlanTrayState(bool shellRunning, bool iconPresent, bool iconVisible, bool refreshTimerActive) {
    TrayVisibilityPlan plan;
    if (shellRunning) {
        if (iconPresent && !iconVisible) plan.steps.push_back(kTrayStateShowIcon);
        if (!refreshTimerActive) plan.deferredSteps.push_back(kTrayStateStartRefreshTimer);
        return plan;
    }
    if (refreshTimerActive) plan.steps.push_back(kTrayStateStopRefreshTimer);
    plan.steps.push_back(kTrayStateStopAutoHide);
    plan.steps.push_back(kTrayStateHidePopup);
    if (iconPresent && iconVisible) plan.steps.push_back(kTrayStateHideIcon);
    return plan;
}

std::string_view StatusBadgeColor(int32_t tone) {
    switch (tone) {
        case 1:
            return "#4ade80";
        case 2:
            return "#fbbf24";
        case 3:
            return "#f87171";
        default:
            return "#d1d5db";
    }
}

// For ("App", "Paused") this gives "App — Paused"; an empty title gives "App" alone.
std::string TrayToolTip(std::string_view productName, std::string_view statusTitle) {
    std::string tip(productName);
    if (!statusTitle.empty()) {
        tip += " \u2014 ";
        tip += statusTitle;
    }
    return tip;
}

StepList PlanTraySubscriptions(bool stateTokenHeld, bool notificationTokenHeld) {
    // Only tokens not yet held are asked for, so a restart does not subscribe twice.
    return PlanPresent({!stateTokenHeld, !notificationTokenHeld});
}

StepList FirstSteps(int32_t count) {
    StepList steps;
    // FirstSteps(3) gives {0, 1, 2}; a count of zero or less gives an empty list.
    for (int32_t step = 0; step < count; ++step) steps.push_back(step);
    return steps;
}

StepList PlanPopupOptionalSteps(bool previous, bool next, bool details, bool close, bool closeAll) {
    return PlanPresent({previous, next, details, close, closeAll});
}

PopupPosition PlacePopup(int32_t workRight, int32_t workBottom, int32_t width, int32_t height) {
    const int32_t margin = GetUiMetrics()[ui_metric::kPopupScreenMargin];
    // With work area right 1920, bottom 1040, a 360×200 popup and a margin of 12, the result is
    // (1548, 828); nothing clamps it when the popup is larger than the work area.
    return {.x = workRight - width - margin, .y = workBottom - height - margin};
}

// A signal is raised only when the hover state actually changes, so repeated enter or leave events
// signal once.
HoverChange OnPopupEnter(bool hovered) { return {.hovered = true, .signal = !hovered}; }

HoverChange OnPopupLeave(bool hovered) { return {.hovered = false, .signal = hovered}; }

HoverChange OnPopupHide() { return {}; }

}  // namespace qvsky::desktop
