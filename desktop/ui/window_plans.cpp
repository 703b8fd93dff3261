#include "desktop/ui/window_plans.h"

#include <algorithm>

#include "desktop/shell/status_texts.h"
#include "desktop/ui/message_boxes.h"
#include "desktop/ui/theme.h"

namespace qvsky::desktop {
namespace {

int32_t Metric(std::size_t index) { return GetUiMetrics()[index]; }

bool NeedsAdministrator(int32_t kind) { return kind == 1 || kind == 3 || kind == 4 || kind == 5; }

constexpr int32_t kBlocksPage = 2;
constexpr int32_t kSettingsPage = 1;

// One side of the window: the preferred value, cut to the screen less the margins.
int32_t PlanSide(int32_t preferred, int32_t available, int32_t margin) {
    const int32_t p = std::max(preferred, 1);
    if (available <= 0) return p;
    const int64_t room = std::max<int64_t>(int64_t{available} - 2 * int64_t{std::max(margin, 0)}, 1);
    return static_cast<int32_t>(std::min<int64_t>(room, p));
}

bool BelowMinimum(int32_t side, int32_t preferred, int32_t minimum) {
    return side < std::max(std::min(std::max(preferred, 1), minimum), 1);
}

}  // namespace

StepList PlanPresent(std::initializer_list<bool> objectsExist) {
    StepList steps;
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
    plan.compact = BelowMinimum(plan.width, preferredWidth, minimumWidth) ||
                   BelowMinimum(plan.height, preferredHeight, minimumHeight);
    return plan;
}

WindowHidePlan PlanCloseWindow(bool started, bool shellRunning) {
    if (!started) return {.steps = {0}, .value = 0};
    if (!shellRunning) return {.steps = {0}, .value = 1};
    return {.steps = {1, 2, 3, 4}, .value = 0};
}

WindowHidePlan PlanCloseAfterStep(bool shellRunning) {
    if (shellRunning) return {};
    return {.steps = {0}, .value = 1};
}

TitleBarDragPlan PlanTitleBarDrag(bool titleBarObject, bool dragging, int32_t eventKind) {
    TitleBarDragPlan plan{.dragging = dragging};
    if (!titleBarObject) return plan;
    switch (eventKind) {
        case 1:
            return {.dragging = true, .captureOffset = true, .consume = true};
        case 2:
            if (dragging) plan.move = plan.consume = true;
            return plan;
        case 3:
            return {.dragging = false, .consume = true};
        case 4:
            plan.consume = true;
            return plan;
        default:
            return plan;
    }
}

ActionStepPlan PlanActionStart(bool started, bool shellPresent, bool shellRunning, int32_t kind) {
    if (!started || !shellPresent) return {.value = kActionNothing};
    if (!shellRunning) return {.value = kActionRefreshOnly};
    ActionStepPlan plan{.value = NeedsAdministrator(kind) ? kActionRunAsAdministrator : kActionRun};
    if (NeedsAdministrator(kind)) plan.steps.push_back(0);
    if (kind == 0) plan.steps.push_back(1);
    plan.steps.push_back(2);
    return plan;
}

RefreshSchedule PlanActionFollowUp(bool shellRunning, int32_t kind, bool protectionWasEnabled) {
    if (!shellRunning) return {.steps = {0}};
    if (kind != 0) return {};
    if (protectionWasEnabled) {
        return {.steps = {1},
                .delaysMilliseconds = {Metric(ui_metric::kEnabledPauseRefreshDelay1Ms),
                                       Metric(ui_metric::kEnabledPauseRefreshDelay2Ms),
                                       Metric(ui_metric::kEnabledPauseRefreshDelay3Ms)}};
    }
    return {.steps = {1},
            .delaysMilliseconds = {Metric(ui_metric::kPauseRefreshDelay1Ms), Metric(ui_metric::kPauseRefreshDelay2Ms)}};
}

MessageBoxPlan PlanActionFailure(bool started, std::string_view message, std::string_view language) {
    const MessageBoxDescriptor box = BuildErrorMessageBox(message, language);
    MessageBoxPlan plan{.steps = {0}, .title = box.title, .text = box.text};
    if (started) plan.steps.push_back(1);
    return plan;
}

ActionStepPlan PlanRefreshStart(bool shellPresent, bool shellRunning) {
    if (!shellPresent) return {.value = 0};
    if (!shellRunning) return {.value = 0, .steps = {0}};
    return {.value = 1};
}

ActionStepPlan PlanRefreshOutcome(bool started, bool shellRunning, bool reapply) {
    if (shellRunning) {
        ActionStepPlan plan{.value = 1};
        if (started && reapply) plan.steps.push_back(1);
        return plan;
    }
    ActionStepPlan plan{.value = 0};
    if (started) plan.steps.push_back(0);
    return plan;
}

MessageBoxPlan PlanRefreshFailure(bool fullMode, bool alert, bool started, std::string_view message,
                                  std::string_view language) {
    MessageBoxPlan plan;
    if (fullMode && alert) {
        const MessageBoxDescriptor box = BuildErrorMessageBox(message, language);
        plan.steps.push_back(0);
        plan.title = box.title;
        plan.text = box.text;
    } else {
        plan.steps.push_back(1);
    }
    if (started) plan.steps.push_back(2);
    return plan;
}

StepList PlanManualRefresh(bool started, bool shellPresent, bool shellRunning, int32_t selectedPage) {
    if (!started || !shellPresent) return {};
    if (!shellRunning) return {0};
    if (selectedPage == 0 || selectedPage == kBlocksPage) return {1};
    return {};
}

StepList PlanPageRequest(bool shellRunning, int32_t index) {
    if (!shellRunning) return {3};
    StepList steps{0, 1};
    if (index == kBlocksPage) steps.push_back(2);
    if (index == kSettingsPage) steps.push_back(3);
    return steps;
}

bool ReadsSelectedPage(bool force, bool connected) { return force && connected; }

bool NeedsFullRefresh(bool force, bool connected, int32_t selectedPage) {
    return force && !(connected && selectedPage != 0);
}

StepList PlanRefreshTick(bool shellRunning, bool connected, int32_t selectedPage) {
    if (!shellRunning || (connected && selectedPage != 0)) return {0};
    return {1};
}

TimerPlan PlanTimers(bool started, bool timersExist, bool shellPresent, bool shellRunning, bool connected,
                     int32_t selectedPage, TimerState status, TimerState refresh) {
    if (!started || !timersExist || !shellPresent) return {};
    TimerPlan plan;
    bool statusWanted = false;
    bool refreshWanted = false;
    if (shellRunning && connected) {
        refreshWanted = selectedPage == 0;
        if (refreshWanted) plan.refreshIntervalMilliseconds = Metric(ui_metric::kConnectedRefreshIntervalMs);
    } else if (shellRunning) {
        statusWanted = refreshWanted = true;
        plan.statusIntervalMilliseconds = Metric(ui_metric::kStatusIntervalMs);
        plan.refreshIntervalMilliseconds = Metric(selectedPage == kBlocksPage ? ui_metric::kBlocksPageRefreshIntervalMs
                                                                              : ui_metric::kRefreshIntervalMs);
    }
    const auto planTimer = [&](TimerState state, bool wanted, int32_t interval, int32_t firstCode) {
        if (state.running && !wanted) plan.steps.push_back(firstCode);
        if (wanted && state.intervalMilliseconds != interval) plan.steps.push_back(firstCode + 1);
        if (wanted && !state.running) plan.steps.push_back(firstCode + 2);
    };
    planTimer(status, statusWanted, plan.statusIntervalMilliseconds, 0);
    planTimer(refresh, refreshWanted, plan.refreshIntervalMilliseconds, 3);
    if (std::find(plan.steps.begin(), plan.steps.end(), 5) != plan.steps.end()) plan.steps.push_back(6);
    return plan;
}

StepList PlanSyncVisibility(bool shellRunning, bool shouldBeVisible, bool windowVisible) {
    StepList steps;
    if (!shellRunning) steps.push_back(0);
    if (shellRunning && shouldBeVisible && !windowVisible) {
        steps.push_back(1);
    } else if (windowVisible && !(shellRunning && shouldBeVisible)) {
        steps.push_back(2);
    }
    return steps;
}

ActionStepPlan PlanWindowStart(bool started, bool shellPresent, bool shellRunning) {
    if (started) return {.value = kWindowStartNothing};
    if (!shellPresent || !shellRunning) return {.value = kWindowStartFail};
    return {.value = kWindowStartGoOn, .steps = {0, 1, 2, 3, 4, 5, 6, 7, 8}};
}

StepList PlanWindowStartAbort(bool markedStarted) { return markedStarted ? StepList{1, 2, 3} : StepList{0, 2, 3}; }

std::vector<int32_t> StartupFullRefreshDelays() {
    return {Metric(ui_metric::kStartupFullRefreshDelay1Ms), Metric(ui_metric::kStartupFullRefreshDelay2Ms),
            Metric(ui_metric::kStartupFullRefreshDelay3Ms), Metric(ui_metric::kStartupFullRefreshDelay4Ms)};
}

std::vector<int32_t> StartupStatusRefreshDelays() {
    return {Metric(ui_metric::kStartupStatusRefreshDelay1Ms), Metric(ui_metric::kStartupStatusRefreshDelay2Ms)};
}

TextStepPlan PlanCopyComputerId(bool started, bool labelPresent, bool shellRunning, std::string_view fullComputerId) {
    if (!started || !labelPresent) return {};
    if (!shellRunning) return {.steps = {0}};
    TextStepPlan plan{.text = TrimmedCopy(fullComputerId)};
    if (!plan.text.empty()) plan.steps.push_back(1);
    return plan;
}

bool CanSelectLanguage(bool started, bool shellPresent, bool languageButtonsExist, int32_t index) {
    return started && shellPresent && languageButtonsExist && index >= 0;
}

bool ShouldSubscribe(bool shellPresent, bool tokenHeld) { return shellPresent && !tokenHeld; }

bool ShouldUnsubscribe(bool shellPresent, bool tokenHeld) { return shellPresent && tokenHeld; }

StepList PlanSelectPage(bool stackExists, bool shellRunning) {
    if (!stackExists) return {};
    return shellRunning ? StepList{0, 1} : StepList{0};
}

const std::string& NavigationStyleSheet(int32_t buttonPage, int32_t selectedPage) {
    const DesktopTheme& theme = GetDesktopTheme();
    return buttonPage == selectedPage ? theme.navigationActiveStyleSheet : theme.navigationInactiveStyleSheet;
}

}  // namespace qvsky::desktop
