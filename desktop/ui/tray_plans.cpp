#include "desktop/ui/tray_plans.h"

#include "desktop/ui/theme.h"
#include "desktop/ui/window_plans.h"

namespace qvsky::desktop {

bool CanRefreshTray(bool started, bool iconPresent, bool shellPresent) {
    return started && iconPresent && shellPresent;
}

StepList PlanTrayRefresh(bool pollRecentBlocks, bool connected) {
    return pollRecentBlocks || connected ? StepList{0, 1, 2} : StepList{0, 2};
}

bool SkipTrayRefreshStep(int32_t step, bool pollRecentBlocks, bool changed) {
    return step == 2 && pollRecentBlocks && !changed;
}

ActionPlan PlanApplyTrayPresentation(bool updatePopup) {
    return {.steps = {0}, .followUp = updatePopup ? StepList{0, 1} : StepList{0}};
}

ActionStepPlan PlanPopupAction(int32_t action, bool started, bool shellPresent, bool shellRunning) {
    if (!started) return {.value = kTrayNothing};
    if (!shellPresent || !shellRunning) return {.value = kTrayRefresh};
    switch (action) {
        case 0:
        case 4:
            return {.value = kTrayRun, .steps = {0, 6, 8}};
        case 1:
            return {.value = kTrayRun, .steps = {1, 8}};
        case 2:
            return {.value = kTrayRun, .steps = {2, 8}};
        case 3:
            return {.value = kTrayRun, .steps = {0, 3, 4, 5, 6, 8}};
        case 5:
            return {.value = kTrayRun, .steps = {0, 7, 8}};
        default:
            return {.value = kTrayNothing};
    }
}

StepList PlanHidePopup(bool popupPresent) { return popupPresent ? StepList{0, 1} : StepList{0}; }

bool ShouldArmAutoHide(bool popupVisible, bool hovered, bool hasNotification, int32_t autoHideMilliseconds) {
    return popupVisible && !hovered && hasNotification && autoHideMilliseconds > 0;
}

StepList PlanShowNotification(bool hasNotification) {
    return hasNotification ? StepList{2, 3, 4, 5, 6} : StepList{0, 1};
}

StepList PlanPopupHover(int32_t hover) {
    if (hover == 0) return {0};
    if (hover == 1) return {1};
    return {};
}

int32_t PlanIconActivation(bool started, bool shellRunning, int32_t activation) {
    if (!started) return kTrayNothing;
    if (!shellRunning) return kTrayRefresh;
    return activation == 1 || activation == 2 ? kTrayRun : kTrayNothing;
}

int32_t PlanOpenMainWindow(bool started, bool shellRunning) {
    if (!started) return kTrayNothing;
    return shellRunning ? kTrayRun : kTrayRefresh;
}

StepList PlanShowAndRaiseMainWindow(bool shellPresent, bool shellRunning, bool windowPresent, bool minimized) {
    if (!shellPresent || !shellRunning) return {};
    if (!windowPresent) return {0};
    return {0, minimized ? 2 : 1, 3, 4};
}

TrayVisibilityPlan PlanTrayState(bool shellRunning, bool iconPresent, bool iconVisible, bool refreshTimerActive) {
    TrayVisibilityPlan plan;
    if (shellRunning) {
        if (iconPresent && !iconVisible) plan.steps.push_back(3);
        if (!refreshTimerActive) plan.deferredSteps.push_back(5);
        return plan;
    }
    if (refreshTimerActive) plan.steps.push_back(0);
    plan.steps.push_back(1);
    plan.steps.push_back(2);
    if (iconPresent && iconVisible) plan.steps.push_back(4);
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

std::string TrayToolTip(std::string_view productName, std::string_view statusTitle) {
    std::string tip(productName);
    if (!statusTitle.empty()) {
        tip += " \u2014 ";
        tip += statusTitle;
    }
    return tip;
}

StepList PlanTraySubscriptions(bool stateTokenHeld, bool notificationTokenHeld) {
    return PlanPresent({!stateTokenHeld, !notificationTokenHeld});
}

StepList FirstSteps(int32_t count) {
    StepList steps;
    for (int32_t step = 0; step < count; ++step) steps.push_back(step);
    return steps;
}

StepList PlanPopupOptionalSteps(bool first, bool second, bool third, bool fourth, bool fifth) {
    return PlanPresent({first, second, third, fourth, fifth});
}

PopupPosition PlacePopup(int32_t workRight, int32_t workBottom, int32_t width, int32_t height) {
    const int32_t margin = GetUiMetrics()[ui_metric::kPopupScreenMargin];
    return {.x = workRight - width - margin, .y = workBottom - height - margin};
}

HoverChange OnPopupEnter(bool hovered) { return {.hovered = true, .signal = !hovered}; }

HoverChange OnPopupLeave(bool hovered) { return {.hovered = false, .signal = hovered}; }

HoverChange OnPopupHide() { return {}; }

}  // namespace qvsky::desktop
