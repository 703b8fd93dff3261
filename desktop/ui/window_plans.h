// Decisions of the main window's flows as plain functions: booleans, small integers and texts in,
// an ordered list of step codes (or a small record) out. The window carries the steps out in order
// with the toolkit and checks between steps that the shell still runs. The codes are a contract
// with the window's toolkit code: each flow has its own named codes, values fixed.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/shell_records.h"

namespace qvsky::desktop {

// The indexes of the objects that exist, in the given order: which connections to make or break.
StepList PlanPresent(std::initializer_list<bool> objectsExist);

struct WindowSizePlan {
    int32_t width = 0;
    int32_t height = 0;
    bool compact = false;

    friend bool operator==(const WindowSizePlan&, const WindowSizePlan&) = default;
};

// available 0 (or less) means no screen.
WindowSizePlan PlanWindowSize(int32_t preferredWidth, int32_t preferredHeight, int32_t minimumWidth,
                              int32_t minimumHeight, int32_t availableWidth, int32_t availableHeight, int32_t margin);

enum CloseStep : int32_t {
    kCloseAccept = 0,           // accept the close and let the toolkit close the window
    kCloseTellShellHidden = 1,  // DesktopShellApplication::SetMainWindowVisible(false)
    kCloseHide = 2,
    kCloseIgnoreEvent = 3,
    kCloseEmitRequested = 4,  // emit WindowCloseRequested
};
// The plan's value: whether kCloseAccept plans the timers and synchronises the visibility first.
enum CloseAccept : int32_t { kCloseAcceptAsIs = 0, kCloseAcceptReplanning = 1 };
WindowHidePlan PlanCloseWindow(bool started, bool shellRunning);
// The check after each of the steps from kCloseTellShellHidden on: empty while the shell runs, else
// [kCloseAccept] with re-planning.
WindowHidePlan PlanCloseAfterStep(bool shellRunning);

// Title-bar drag, by the kind of event on the title bar.
enum TitleBarEvent : int32_t {
    kTitleBarOtherEvent = 0,
    kTitleBarLeftPress = 1,
    kTitleBarLeftMove = 2,  // a move with the left button held
    kTitleBarRelease = 3,   // of any button
    kTitleBarLeftDoubleClick = 4,
};
struct TitleBarDragPlan {
    bool dragging = false;
    bool captureOffset = false;
    bool move = false;
    bool consume = false;

    friend bool operator==(const TitleBarDragPlan&, const TitleBarDragPlan&) = default;
};
TitleBarDragPlan PlanTitleBarDrag(bool titleBarObject, bool dragging, int32_t eventKind);

// Action kinds. The kinds 1, 3, 4 and 5 are kept for actions that need an administrator; no action
// of the program uses them.
enum ActionKind : int32_t {
    kActionProtectionPause = 0,
    kActionNotificationSetting = 2,
    kActionLanguage = 8,
};
enum ActionStart : int32_t {
    kActionNothing = 0,
    kActionRefreshOnly = 1,         // refresh the presentation
    kActionRunAsAdministrator = 2,  // run; a refused administrator check refreshes the presentation
    kActionRun = 3,
};
// value: the ActionStart; the shell is checked after kActionRememberProtection.
enum ActionStep : int32_t {
    kActionEnsureAdministrator = 0,
    kActionRememberProtection = 1,  // whether protection is enabled
    kActionRunOperation = 2,        // the shell operation
};
ActionStepPlan PlanActionStart(bool started, bool shellPresent, bool shellRunning, int32_t kind);

enum ActionFollowUpStep : int32_t {
    kFollowUpRefreshPresentation = 0,
    kFollowUpScheduleStatusRefreshes = 1,  // after the delays
};
struct RefreshSchedule {
    StepList steps{};
    std::vector<int32_t> delaysMilliseconds{};

    friend bool operator==(const RefreshSchedule&, const RefreshSchedule&) = default;
};
RefreshSchedule PlanActionFollowUp(bool shellRunning, int32_t kind, bool protectionWasEnabled);

// A failed action. The title and text of the box are in the plan.
enum ActionFailureStep : int32_t { kActionFailureErrorBox = 0, kActionFailureRefreshPresentation = 1 };
MessageBoxPlan PlanActionFailure(bool started, std::string_view message, std::string_view language);

// Refresh from the agent. Start: the value says whether to go on (else the result is false); the
// step refreshes the presentation when the shell does not run.
enum RefreshStart : int32_t { kRefreshStop = 0, kRefreshGoOn = 1 };
enum RefreshStartStep : int32_t { kRefreshStartPresentation = 0 };
ActionStepPlan PlanRefreshStart(bool shellPresent, bool shellRunning);
// Outcome: the value is the result; the presentation is refreshed as the shell stopped, or
// reapplied while it runs.
enum RefreshResult : int32_t { kRefreshResultFalse = 0, kRefreshResultTrue = 1 };
enum RefreshOutcomeStep : int32_t { kRefreshOutcomeStoppedPresentation = 0, kRefreshOutcomeReapply = 1 };
ActionStepPlan PlanRefreshOutcome(bool started, bool shellRunning, bool reapply);
// Failure. The title and text of the box are in the plan.
enum RefreshFailureStep : int32_t {
    kRefreshFailureErrorBox = 0,
    kRefreshFailureWarningLine = 1,  // in the log
    kRefreshFailureRefreshPresentation = 2,
};
MessageBoxPlan PlanRefreshFailure(bool fullMode, bool alert, bool started, std::string_view message,
                                  std::string_view language);

// F5.
enum ManualRefreshStep : int32_t {
    kManualRefreshPresentation = 0,  // the shell stopped
    kManualRefreshFull = 1,          // full refresh with reapply and alert
};
StepList PlanManualRefresh(bool started, bool shellPresent, bool shellRunning, int32_t selectedPage);

// Page request; kPageRequestRefreshPresentation also alone when the shell does not run.
enum PageRequestStep : int32_t {
    kPageRequestSelectInShell = 0,
    kPageRequestSelectInWindow = 1,
    kPageRequestFullRefresh = 2,  // with reapply
    kPageRequestRefreshPresentation = 3,
};
StepList PlanPageRequest(bool shellRunning, int32_t index);

// RefreshPresentation: whether the selected page is read from the shell (else page 0 stands), and
// whether a full refresh from the agent comes first.
bool ReadsSelectedPage(bool force, bool connected);
bool NeedsFullRefresh(bool force, bool connected, int32_t selectedPage);
// Refresh timer tick.
enum RefreshTickStep : int32_t {
    kTickRefreshPresentation = 0,  // only the presentation
    kTickFullRefresh = 1,          // with reapply
};
StepList PlanRefreshTick(bool shellRunning, bool connected, int32_t selectedPage);

struct TimerState {
    bool running = false;
    int32_t intervalMilliseconds = 0;
};
// The shell is checked after kTimerStartStatus and kTimerStartRefresh and after the last step.
enum TimerStep : int32_t {
    kTimerStopStatus = 0,
    kTimerSetStatusInterval = 1,
    kTimerStartStatus = 2,
    kTimerStopRefresh = 3,
    kTimerSetRefreshInterval = 4,
    kTimerStartRefresh = 5,
    kTimerTickNow = 6,  // one refresh tick at once
};
struct TimerPlan {
    StepList steps{};
    int32_t statusIntervalMilliseconds = 0;
    int32_t refreshIntervalMilliseconds = 0;

    friend bool operator==(const TimerPlan&, const TimerPlan&) = default;
};
TimerPlan PlanTimers(bool started, bool timersExist, bool shellPresent, bool shellRunning, bool connected,
                     int32_t selectedPage, TimerState status, TimerState refresh);

enum VisibilityStep : int32_t { kVisibilityStopTimers = 0, kVisibilityShow = 1, kVisibilityHide = 2 };
StepList PlanSyncVisibility(bool shellRunning, bool shouldBeVisible, bool windowVisible);

// Start-up of the window: the value says whether to go on; the steps are every WindowStartStep in
// order.
enum WindowStart : int32_t { kWindowStartNothing = 0, kWindowStartGoOn = 1, kWindowStartFail = 2 };
enum WindowStartStep : int32_t {
    kStartFullRefresh = 0,  // from the agent
    kStartTakePresentation = 1,
    kStartApplyPresentation = 2,
    kStartReadSelectedPage = 3,
    kStartSelectPage = 4,
    kStartMarkStarted = 5,
    kStartSyncVisibility = 6,
    kStartPlanTimers = 7,
    kStartScheduleRefreshes = 8,  // the single-shot refreshes
};
ActionStepPlan PlanWindowStart(bool started, bool shellPresent, bool shellRunning);
// When the shell stops during start-up.
enum WindowStartAbortStep : int32_t {
    kAbortSelectFirstPage = 0,
    kAbortPlanTimers = 1,
    kAbortSyncVisibility = 2,
    kAbortFail = 3,
};
StepList PlanWindowStartAbort(bool markedStarted);
// Delays of the single-shot refreshes of kStartScheduleRefreshes.
std::vector<int32_t> StartupFullRefreshDelays();
std::vector<int32_t> StartupStatusRefreshDelays();

// Copy of the Computer ID.
enum CopyComputerIdStep : int32_t {
    kCopyRefreshPresentation = 0,
    kCopyText = 1,  // copy the text and show the feedback
};
TextStepPlan PlanCopyComputerId(bool started, bool labelPresent, bool shellRunning, std::string_view fullComputerId);

bool CanSelectLanguage(bool started, bool shellPresent, bool languageButtonsExist, int32_t index);
bool ShouldSubscribe(bool shellPresent, bool tokenHeld);
bool ShouldUnsubscribe(bool shellPresent, bool tokenHeld);

// Selecting a page.
enum SelectPageStep : int32_t { kSelectStackPage = 0, kSelectRestyleButtons = 1 };
StepList PlanSelectPage(bool stackExists, bool shellRunning);
// For each navigation button; the shell is checked before every step.
enum RestyleStep : int32_t { kRestyleReadPage = 0, kRestyleChooseStyle = 1, kRestyleApply = 2 };
inline const StepList kRestyleButtonSteps{kRestyleReadPage, kRestyleChooseStyle, kRestyleApply};
const std::string& NavigationStyleSheet(int32_t buttonPage, int32_t selectedPage);
// ApplyPresentation's window texts.
enum WindowTextStep : int32_t {
    kTextsTitleBar = 0,
    kTextsNavigation = 1,
    kTextsPageShortcuts = 2,
    kTextsRefreshAndCloseKeys = 3,
    kTextsLanguageButtons = 4,
};
inline const StepList kWindowTextSteps{kTextsTitleBar, kTextsNavigation, kTextsPageShortcuts, kTextsRefreshAndCloseKeys,
                                       kTextsLanguageButtons};
// The application appearance.
enum AppearanceStep : int32_t { kAppearanceFonts = 0, kAppearanceWindowIcon = 1, kAppearanceStyleSheet = 2 };
inline const StepList kAppearanceSteps{kAppearanceFonts, kAppearanceWindowIcon, kAppearanceStyleSheet};

}  // namespace qvsky::desktop
