// Decisions of the tray's and the block popup's flows: step lists whose codes the tray and popup
// code carries out in order, checking between steps that the shell still runs. Each flow has its own
// named codes, values fixed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/shell/shell_records.h"

namespace qvsky::desktop {

bool CanRefreshTray(bool started, bool iconPresent, bool shellPresent);
enum TrayRefreshStep : int32_t {
    kTrayRefreshSyncState = 0,  // synchronise the tray state
    kTrayRefreshPollAgent = 1,
    kTrayRefreshApplyPresentation = 2,
};
StepList PlanTrayRefresh(bool pollRecentBlocks, bool connected);
// kTrayRefreshApplyPresentation is left out when the poll asked for recent blocks and nothing changed.
bool SkipTrayRefreshStep(int32_t step, bool pollRecentBlocks, bool changed);

// steps: [kTrayApplyTakePresentation]; followUp, when that worked: the texts and status icon, then
// the current notification when asked.
enum TrayApplyStep : int32_t { kTrayApplyTakePresentation = 0 };
enum TrayApplyFollowUp : int32_t { kTrayApplyTextsAndIcon = 0, kTrayApplyShowNotification = 1 };
ActionPlan PlanApplyTrayPresentation(bool updatePopup);

enum PopupAction : int32_t {
    kPopupAutoHideTimeout = 0,
    kPopupPrevious = 1,
    kPopupNext = 2,
    kPopupDetails = 3,
    kPopupClose = 4,
    kPopupCloseAll = 5,
};
// value: the TrayDecision, kTrayRun runs the steps. The shell is checked after every step from
// kPopupStepPrevious through kPopupStepDismissAll.
enum TrayDecision : int32_t { kTrayNothing = 0, kTrayRefresh = 1, kTrayRun = 2 };
enum PopupActionStep : int32_t {
    kPopupStepHide = 0,
    kPopupStepPrevious = 1,  // the previous notification
    kPopupStepNext = 2,
    kPopupStepSelectBlocksPage = 3,  // page 2
    kPopupStepRefreshWindow = 4,     // the main window's presentation
    kPopupStepShowWindow = 5,        // show and raise the main window
    kPopupStepDismissCurrent = 6,
    kPopupStepDismissAll = 7,
    kPopupStepFinalRefresh = 8,  // forced tray refresh
};
ActionStepPlan PlanPopupAction(int32_t action, bool started, bool shellPresent, bool shellRunning);

enum HidePopupStep : int32_t { kHideStopAutoHide = 0, kHidePopup = 1 };
StepList PlanHidePopup(bool popupPresent);
bool ShouldArmAutoHide(bool popupVisible, bool hovered, bool hasNotification, int32_t autoHideMilliseconds);
// The shell is checked after every step but kShowStopAutoHide.
enum ShowNotificationStep : int32_t {
    kShowStopAutoHide = 0,
    kShowHidePopup = 1,
    kShowSetContent = 2,
    kShowPlaceBottomRight = 3,
    kShowPopup = 4,
    kShowRaise = 5,
    kShowArmAutoHide = 6,
};
StepList PlanShowNotification(bool hasNotification);
// kHoverStarted gives [kHoverStepStopAutoHide], kHoverEnded [kHoverStepArmAutoHide].
enum PopupHover : int32_t { kHoverStarted = 0, kHoverEnded = 1 };
enum PopupHoverStep : int32_t { kHoverStepStopAutoHide = 0, kHoverStepArmAutoHide = 1 };
StepList PlanPopupHover(int32_t hover);

enum IconActivation : int32_t {
    kActivationOther = 0,
    kActivationClick = 1,
    kActivationDoubleClick = 2,
    kActivationMiddleClick = 3,
    kActivationContextMenu = 4,
};
// Result, as the open flow's: the TrayDecision, kTrayRun opens the window.
int32_t PlanIconActivation(bool started, bool shellRunning, int32_t activation);
int32_t PlanOpenMainWindow(bool started, bool shellRunning);
enum ShowWindowStep : int32_t {
    kShowWindowTellShell = 0,  // the window is visible
    kShowWindowShow = 1,
    kShowWindowShowNormal = 2,
    kShowWindowRaise = 3,
    kShowWindowActivate = 4,
};
StepList PlanShowAndRaiseMainWindow(bool shellPresent, bool shellRunning, bool windowPresent, bool minimized);

// The shell is checked after every step.
enum TrayStartupStep : int32_t {
    kTrayStartApplyPresentation = 0,
    kTrayStartShowIcon = 1,
    kTrayStartFirstRefresh = 2,  // with recent blocks
    kTrayStartSyncState = 3,
};
inline const StepList kTrayStartupSteps{kTrayStartApplyPresentation, kTrayStartShowIcon, kTrayStartFirstRefresh,
                                        kTrayStartSyncState};
// Running: steps [kTrayStateShowIcon], deferredSteps [kTrayStateStartRefreshTimer] (carried out
// last, after a re-check). Not running: the stops and hides.
enum TrayStateStep : int32_t {
    kTrayStateStopRefreshTimer = 0,
    kTrayStateStopAutoHide = 1,
    kTrayStateHidePopup = 2,
    kTrayStateShowIcon = 3,
    kTrayStateHideIcon = 4,
    kTrayStateStartRefreshTimer = 5,
};
TrayVisibilityPlan PlanTrayState(bool shellRunning, bool iconPresent, bool iconVisible, bool refreshTimerActive);
// The colour of a status tone, the tray icon's badge fill and the dashboard's tone colour alike: 1 good,
// 2 attention, 3 problem; any other tone is neutral grey.
std::string_view StatusBadgeColor(int32_t tone);
// The product name, then " — " and the status title when there is one.
std::string TrayToolTip(std::string_view productName, std::string_view statusTitle);

enum TraySubscriptionStep : int32_t { kSubscribeStateChanges = 0, kSubscribeNotificationChanges = 1 };
StepList PlanTraySubscriptions(bool stateTokenHeld, bool notificationTokenHeld);

// The popup's fixed sequences (0 to count - 1): its four build lists, texts, content and hide.
StepList FirstSteps(int32_t count);
inline const StepList kPopupBuildListA = FirstSteps(38);
inline const StepList kPopupBuildListB = FirstSteps(16);
inline const StepList kPopupBuildListC = FirstSteps(10);
inline const StepList kPopupBuildListD = FirstSteps(6);
enum PopupTextStep : int32_t {
    kTextPreviousButton = 0,
    kTextCounter = 1,
    kTextNextButton = 2,
    kTextCloseButton = 3,
    kTextHostnameCaption = 4,
    kTextReasonCaption = 5,
    kTextTimeCaption = 6,
    kTextDetailsButton = 7,
    kTextCloseAllButton = 8,
};
inline const StepList kPopupApplyTextsSteps = FirstSteps(kTextCloseAllButton + 1);
enum PopupContentStep : int32_t {
    kContentSaveUpdates = 0,  // remember whether updates are enabled
    kContentSuspendUpdates = 1,
    kContentTitle = 2,
    kContentFlag = 3,
    kContentTargetCaption = 4,
    kContentTargetValue = 5,
    kContentHostname = 6,
    kContentReason = 7,
    kContentTime = 8,
    kContentCounter = 9,
    kContentPreviousEnabled = 10,
    kContentNextEnabled = 11,
    kContentRestoreUpdates = 12,
    kContentRepaint = 13,
};
inline const StepList kPopupSetContentSteps = FirstSteps(kContentRepaint + 1);
enum PopupHideStep : int32_t { kPopupHideClearHover = 0 };
inline const StepList kPopupHideSteps = FirstSteps(kPopupHideClearHover + 1);
// The build's optional steps: the connection of each button that exists.
enum PopupButtonStep : int32_t {
    kConnectPrevious = 0,
    kConnectNext = 1,
    kConnectDetails = 2,
    kConnectClose = 3,
    kConnectCloseAll = 4,
};
StepList PlanPopupOptionalSteps(bool previous, bool next, bool details, bool close, bool closeAll);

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
