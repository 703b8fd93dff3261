/*
 * Turns the main window's flows into decisions without touching the toolkit. Each function takes
 * flags, a page index, an action kind or a text, and returns ordered step codes, sometimes with a
 * value, delays, sizes or message-box texts. Intervals and delays come from the shared UI metrics,
 * box texts from BuildErrorMessageBox and navigation styles from the desktop theme, and nothing is
 * kept between calls. Page 0 and the blocks page get full refreshes in several flows, while the
 * settings page refreshes only the presentation.
 */
#include "desktop/ui/window_plans.h"

#include <algorithm>

#include "desktop/shell/status_texts.h"
#include "desktop/texts/theme.h"
#include "desktop/ui/message_boxes.h"

namespace qvsky::desktop {
namespace {

// Reads one entry of the UI metrics by its ui_metric index; every interval and delay below comes
// through here.
int32_t Metric(std::size_t index) { return GetUiMetrics()[index]; }

// The kinds kept for actions that need an administrator.
bool NeedsAdministrator(int32_t kind) { return kind == 1 || kind == 3 || kind == 4 || kind == 5; }

constexpr int32_t kBlocksPage = 2;
constexpr int32_t kSettingsPage = 1;

// One side of the window: the preferred value, cut to the screen less the margins.
int32_t PlanSide(int32_t preferred, int32_t available, int32_t margin) {
    // The preferred side is at least 1 and is kept when there is no screen. Otherwise it is cut to
    // the screen less a margin on both edges, with a negative margin counting as 0, and it never
    // falls below 1. The 64-bit sums avoid overflow. With preferred 1200, available 1000 and
    // margin 20, room is 960 and so is the side; available 30 gives room -10, raised to 1.
    const int32_t p = std::max(preferred, 1);
    if (available <= 0) return p;
    const int64_t room = std::max<int64_t>(int64_t{available} - 2 * int64_t{std::max(margin, 0)}, 1);
    return static_cast<int32_t>(std::min<int64_t>(room, p));
}

// The threshold is the minimum, cut to the preferred size and kept at least 1. So a minimum above
// the preferred size cannot mark a window at its preferred size compact: preferred 800, minimum
// 900 and side 800 give threshold 800, not compact.
bool BelowMinimum(int32_t side, int32_t preferred, int32_t minimum) {
    return side < std::max(std::min(std::max(preferred, 1), minimum), 1);
}

}  // namespace

StepList PlanPresent(std::initializer_list<bool> objectsExist) {
    StepList steps;
    // The index advances for absent objects too, so codes stay positional: {true, false, true}
    // gives {0, 2}.
    int32_t index = 0;
    for (bool exists : objectsExist) {
        if (exists) steps.push_back(index);
        ++index;
    }
    return steps;
}

WindowSizePlan PlanWindowSize(int32_t preferredWidth, int32_t preferredHeight, int32_t minimumWidth,
                              int32_t minimumHeight, int32_t availableWidth, int32_t availableHeight, int32_t margin) {
    WindowSizePlan plan;
    plan.width = PlanSide(preferredWidth, availableWidth, margin);
    plan.height = PlanSide(preferredHeight, availableHeight, margin);
    // Compact when either side falls short.
    plan.compact = BelowMinimum(plan.width, preferredWidth, minimumWidth) ||
                   BelowMinimum(plan.height, preferredHeight, minimumHeight);
    return plan;
}

// Before start-up the close is accepted unchanged. With the shell stopped it is accepted after
// timers and visibility are re-planned. Otherwise the window tells the shell, hides, ignores the
// event and emits the request, so it stays open, and PlanCloseAfterStep is checked between these
// steps.
WindowHidePlan PlanCloseWindow(bool started, bool shellRunning) {
    if (!started) return {.steps = {kCloseAccept}, .value = kCloseAcceptAsIs};
    if (!shellRunning) return {.steps = {kCloseAccept}, .value = kCloseAcceptReplanning};
    return {.steps = {kCloseTellShellHidden, kCloseHide, kCloseIgnoreEvent, kCloseEmitRequested},
            .value = kCloseAcceptAsIs};
}

WindowHidePlan PlanCloseAfterStep(bool shellRunning) {
    // An empty plan means going on with the next close step.
    if (shellRunning) return {};
    return {.steps = {kCloseAccept}, .value = kCloseAcceptReplanning};
}

// Events off the title bar, and unlisted kinds, keep the dragging state and consume nothing. A
// left press starts a drag and captures the offset, a move moves only while dragging, any release
// ends the drag, and a double-click is consumed without changing it.
TitleBarDragPlan PlanTitleBarDrag(bool titleBarObject, bool dragging, int32_t eventKind) {
    TitleBarDragPlan plan{.dragging = dragging};
    if (!titleBarObject) return plan;
    switch (eventKind) {
        case kTitleBarLeftPress:
            return {.dragging = true, .captureOffset = true, .consume = true};
        case kTitleBarLeftMove:
            if (dragging) plan.move = plan.consume = true;
            return plan;
        case kTitleBarRelease:
            return {.dragging = false, .consume = true};
        case kTitleBarLeftDoubleClick:
            plan.consume = true;
            return plan;
        default:
            return plan;
    }
}

ActionStepPlan PlanActionStart(bool started, bool shellPresent, bool shellRunning, int32_t kind) {
    if (!started || !shellPresent) return {.value = kActionNothing};
    if (!shellRunning) return {.value = kActionRefreshOnly};
    // Kinds 1, 3, 4 and 5 take the administrator value and put the check first. A pause remembers
    // protection before the operation, which comes last. Kind 0 gives kActionRun with
    // {kActionRememberProtection, kActionRunOperation}.
    ActionStepPlan plan{.value = NeedsAdministrator(kind) ? kActionRunAsAdministrator : kActionRun};
    if (NeedsAdministrator(kind)) plan.steps.push_back(kActionEnsureAdministrator);
    if (kind == kActionProtectionPause) plan.steps.push_back(kActionRememberProtection);
    plan.steps.push_back(kActionRunOperation);
    return plan;
}

// A stopped shell only refreshes the presentation. While it runs, only a pause schedules status
// refreshes: three delays if protection was enabled, two otherwise.
RefreshSchedule PlanActionFollowUp(bool shellRunning, int32_t kind, bool protectionWasEnabled) {
    if (!shellRunning) return {.steps = {kFollowUpRefreshPresentation}};
    if (kind != kActionProtectionPause) return {};
    if (protectionWasEnabled) {
        return {.steps = {kFollowUpScheduleStatusRefreshes},
                .delaysMilliseconds = {Metric(ui_metric::kEnabledPauseRefreshDelay1Ms),
                                       Metric(ui_metric::kEnabledPauseRefreshDelay2Ms),
                                       Metric(ui_metric::kEnabledPauseRefreshDelay3Ms)}};
    }
    return {.steps = {kFollowUpScheduleStatusRefreshes},
            .delaysMilliseconds = {Metric(ui_metric::kPauseRefreshDelay1Ms), Metric(ui_metric::kPauseRefreshDelay2Ms)}};
}

MessageBoxPlan PlanActionFailure(bool started, std::string_view message, std::string_view language) {
    // The error box is always planned, with its title and text copied into the plan; the
    // presentation refresh follows only after start-up.
    const MessageBoxDescriptor box = BuildErrorMessageBox(message, language);
    MessageBoxPlan plan{.steps = {kActionFailureErrorBox}, .title = box.title, .text = box.text};
    if (started) plan.steps.push_back(kActionFailureRefreshPresentation);
    return plan;
}

ActionStepPlan PlanRefreshStart(bool shellPresent, bool shellRunning) {
    // With no shell the refresh stops quietly, a stopped shell stops it but refreshes the
    // presentation, and only a running shell goes on.
    if (!shellPresent) return {.value = kRefreshStop};
    if (!shellRunning) return {.value = kRefreshStop, .steps = {kRefreshStartPresentation}};
    return {.value = kRefreshGoOn};
}

ActionStepPlan PlanRefreshOutcome(bool started, bool shellRunning, bool reapply) {
    // A running shell gives true and reapplies only after start-up when asked. A stopped one gives
    // false and refreshes the presentation after start-up.
    if (shellRunning) {
        ActionStepPlan plan{.value = kRefreshResultTrue};
        if (started && reapply) plan.steps.push_back(kRefreshOutcomeReapply);
        return plan;
    }
    ActionStepPlan plan{.value = kRefreshResultFalse};
    if (started) plan.steps.push_back(kRefreshOutcomeStoppedPresentation);
    return plan;
}

MessageBoxPlan PlanRefreshFailure(bool fullMode, bool alert, bool started, std::string_view message,
                                  std::string_view language) {
    MessageBoxPlan plan;
    // The box needs both full mode and alert; otherwise a warning line is logged and the title and
    // text stay empty.
    if (fullMode && alert) {
        const MessageBoxDescriptor box = BuildErrorMessageBox(message, language);
        plan.steps.push_back(kRefreshFailureErrorBox);
        plan.title = box.title;
        plan.text = box.text;
    } else {
        plan.steps.push_back(kRefreshFailureWarningLine);
    }
    if (started) plan.steps.push_back(kRefreshFailureRefreshPresentation);
    return plan;
}

StepList PlanManualRefresh(bool started, bool shellPresent, bool shellRunning, int32_t selectedPage) {
    if (!started || !shellPresent) return {};
    if (!shellRunning) return {kManualRefreshPresentation};
    // Only page 0 and the blocks page take a full refresh; F5 on any other page plans nothing.
    if (selectedPage == 0 || selectedPage == kBlocksPage) return {kManualRefreshFull};
    return {};
}

StepList PlanPageRequest(bool shellRunning, int32_t index) {
    if (!shellRunning) return {kPageRequestRefreshPresentation};
    // The page is selected in the shell before the window. The blocks page then adds a full
    // refresh and the settings page a presentation refresh, while other indexes add nothing.
    StepList steps{kPageRequestSelectInShell, kPageRequestSelectInWindow};
    if (index == kBlocksPage) steps.push_back(kPageRequestFullRefresh);
    if (index == kSettingsPage) steps.push_back(kPageRequestRefreshPresentation);
    return steps;
}

bool ReadsSelectedPage(bool force, bool connected) { return force && connected; }

bool NeedsFullRefresh(bool force, bool connected, int32_t selectedPage) {
    // Forced, connected on page 2 gives false; forced and disconnected gives true.
    return force && !(connected && selectedPage != 0);
}

StepList PlanRefreshTick(bool shellRunning, bool connected, int32_t selectedPage) {
    // Only the presentation refreshes while the shell is stopped or the window is connected on a
    // page other than 0.
    if (!shellRunning || (connected && selectedPage != 0)) return {kTickRefreshPresentation};
    return {kTickFullRefresh};
}

TimerPlan PlanTimers(bool started, bool timersExist, bool shellPresent, bool shellRunning, bool connected,
                     int32_t selectedPage, TimerState status, TimerState refresh) {
    if (!started || !timersExist || !shellPresent) return {};
    TimerPlan plan;
    bool statusWanted = false;
    bool refreshWanted = false;
    // Connected, only the refresh timer is wanted, and only on page 0. Running but not connected,
    // both are wanted, with a refresh interval that depends on the blocks page. With the shell
    // stopped neither is wanted, so running timers stop. An unwanted timer's interval stays 0.
    if (shellRunning && connected) {
        refreshWanted = selectedPage == 0;
        if (refreshWanted) plan.refreshIntervalMilliseconds = Metric(ui_metric::kConnectedRefreshIntervalMs);
    } else if (shellRunning) {
        statusWanted = refreshWanted = true;
        plan.statusIntervalMilliseconds = Metric(ui_metric::kStatusIntervalMs);
        plan.refreshIntervalMilliseconds = Metric(selectedPage == kBlocksPage ? ui_metric::kBlocksPageRefreshIntervalMs
                                                                              : ui_metric::kRefreshIntervalMs);
    }
    // Each timer's codes are stop, set the interval, start, in that order.
    const auto planTimer = [&](TimerState state, bool wanted, int32_t interval, int32_t stopCode) {
        // The codes are offsets from the stop code, so the enum order stop, set, start must hold.
        // A wanted running timer with a different interval is reset without a restart.
        if (state.running && !wanted) plan.steps.push_back(stopCode);
        if (wanted && state.intervalMilliseconds != interval) plan.steps.push_back(stopCode + 1);
        if (wanted && !state.running) plan.steps.push_back(stopCode + 2);
    };
    planTimer(status, statusWanted, plan.statusIntervalMilliseconds, kTimerStopStatus);
    planTimer(refresh, refreshWanted, plan.refreshIntervalMilliseconds, kTimerStopRefresh);
    // Status running, connected on page 0, refresh stopped with another interval gives {stop
    // status, set refresh interval, start refresh, tick now}.
    if (std::find(plan.steps.begin(), plan.steps.end(), kTimerStartRefresh) != plan.steps.end()) {
        plan.steps.push_back(kTimerTickNow);
    }
    return plan;
}

StepList PlanSyncVisibility(bool shellRunning, bool shouldBeVisible, bool windowVisible) {
    StepList steps;
    // Timers stop whenever the shell is stopped, and a visible window is then hidden. Show and
    // hide exclude each other.
    if (!shellRunning) steps.push_back(kVisibilityStopTimers);
    if (shellRunning && shouldBeVisible && !windowVisible) {
        steps.push_back(kVisibilityShow);
    } else if (windowVisible && !(shellRunning && shouldBeVisible)) {
        steps.push_back(kVisibilityHide);
    }
    return steps;
}

ActionStepPlan PlanWindowStart(bool started, bool shellPresent, bool shellRunning) {
    // A second start does nothing and a missing or stopped shell fails; otherwise all nine start
    // steps come in enum order.
    if (started) return {.value = kWindowStartNothing};
    if (!shellPresent || !shellRunning) return {.value = kWindowStartFail};
    return {.value = kWindowStartGoOn,
            .steps = {kStartFullRefresh, kStartTakePresentation, kStartApplyPresentation, kStartReadSelectedPage,
                      kStartSelectPage, kStartMarkStarted, kStartSyncVisibility, kStartPlanTimers,
                      kStartScheduleRefreshes}};
}

StepList PlanWindowStartAbort(bool markedStarted) {
    // Timers are re-planned if the window was already marked started, else the first page is
    // selected; then visibility is synced and the start fails.
    return {markedStarted ? kAbortPlanTimers : kAbortSelectFirstPage, kAbortSyncVisibility, kAbortFail};
}

std::vector<int32_t> StartupFullRefreshDelays() {
    return {Metric(ui_metric::kStartupFullRefreshDelay1Ms), Metric(ui_metric::kStartupFullRefreshDelay2Ms),
            Metric(ui_metric::kStartupFullRefreshDelay3Ms), Metric(ui_metric::kStartupFullRefreshDelay4Ms)};
}

std::vector<int32_t> StartupStatusRefreshDelays() {
    return {Metric(ui_metric::kStartupStatusRefreshDelay1Ms), Metric(ui_metric::kStartupStatusRefreshDelay2Ms)};
}

TextStepPlan PlanCopyComputerId(bool started, bool labelPresent, bool shellRunning, std::string_view fullComputerId) {
    if (!started || !labelPresent) return {};
    if (!shellRunning) return {.steps = {kCopyRefreshPresentation}};
    // When TrimmedCopy's result is empty the plan holds no step.
    TextStepPlan plan{.text = TrimmedCopy(fullComputerId)};
    if (!plan.text.empty()) plan.steps.push_back(kCopyText);
    return plan;
}

bool CanSelectLanguage(bool started, bool shellPresent, bool languageButtonsExist, int32_t index) {
    // Negative indexes are refused; no upper bound is checked here.
    return started && shellPresent && languageButtonsExist && index >= 0;
}

bool ShouldSubscribe(bool shellPresent, bool tokenHeld) { return shellPresent && !tokenHeld; }

bool ShouldUnsubscribe(bool shellPresent, bool tokenHeld) { return shellPresent && tokenHeld; }

StepList PlanSelectPage(bool stackExists, bool shellRunning) {
    if (!stackExists) return {};
    return shellRunning ? StepList{kSelectStackPage, kSelectRestyleButtons} : StepList{kSelectStackPage};
}

const std::string& NavigationStyleSheet(int32_t buttonPage, int32_t selectedPage) {
    const DesktopTheme& theme = GetDesktopTheme();
    // Returns a reference into the theme: the active style for the selected page's button, the
    // inactive one for the rest.
    return buttonPage == selectedPage ? theme.navigationActiveStyleSheet : theme.navigationInactiveStyleSheet;
}

}  // namespace qvsky::desktop
