// Decisions of the main window's flows as plain functions: booleans, small integers and texts in,
// an ordered list of step codes (or a small record) out. The window carries the steps out in order
// with the toolkit and checks between steps that the shell still runs. The codes are a contract
// with the window's toolkit code; each function's comment names what every code does there.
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

// Close: 0 accept the close and let the toolkit close the window (value 1: plan the timers and
// synchronise the visibility first); 1 tell the shell the window is hidden; 2 hide the window;
// 3 ignore the close event; 4 emit WindowCloseRequested.
WindowHidePlan PlanCloseWindow(bool started, bool shellRunning);
// The check after each of the close steps 1 through 4: empty while the shell runs, else [0] with
// re-planning.
WindowHidePlan PlanCloseAfterStep(bool shellRunning);

// Title-bar drag. Event kinds: 1 left press, 2 move with the left button held, 3 release,
// 4 left double click, 0 other.
struct TitleBarDragPlan {
    bool dragging = false;
    bool captureOffset = false;
    bool move = false;
    bool consume = false;

    friend bool operator==(const TitleBarDragPlan&, const TitleBarDragPlan&) = default;
};
TitleBarDragPlan PlanTitleBarDrag(bool titleBarObject, bool dragging, int32_t eventKind);

// Action kinds: 0 protection pause, 2 block-notification setting, 8 language; 1, 3, 4 and 5 need an
// administrator (no action of the program uses them).
enum ActionStart : int32_t {
    kActionNothing = 0,
    kActionRefreshOnly = 1,          // refresh the presentation
    kActionRunAsAdministrator = 2,   // run; a refused administrator check refreshes the presentation
    kActionRun = 3,
};
// value: the ActionStart; steps: 0 ensure an administrator, 1 remember whether protection is
// enabled, 2 run the shell operation (the shell is checked after step 1).
ActionStepPlan PlanActionStart(bool started, bool shellPresent, bool shellRunning, int32_t kind);

// Follow-up: 0 refresh the presentation; 1 schedule status refreshes after the delays.
struct RefreshSchedule {
    StepList steps{};
    std::vector<int32_t> delaysMilliseconds{};

    friend bool operator==(const RefreshSchedule&, const RefreshSchedule&) = default;
};
RefreshSchedule PlanActionFollowUp(bool shellRunning, int32_t kind, bool protectionWasEnabled);

// A failed action: 0 the error message box (title and text here), 1 refresh the presentation.
MessageBoxPlan PlanActionFailure(bool started, std::string_view message, std::string_view language);

// Refresh from the agent. Start: value 1 go on, 0 stop with result false; steps [0 refresh the
// presentation] when the shell does not run.
ActionStepPlan PlanRefreshStart(bool shellPresent, bool shellRunning);
// Outcome: value the result (1 true); steps 1 refresh the presentation (with reapply), 0 refresh
// the presentation (the shell stopped).
ActionStepPlan PlanRefreshOutcome(bool started, bool shellRunning, bool reapply);
// Failure: 0 error message box (title and text here), 1 warning line in the log, 2 refresh the
// presentation.
MessageBoxPlan PlanRefreshFailure(bool fullMode, bool alert, bool started, std::string_view message,
                                  std::string_view language);

// F5: 0 refresh the presentation (shell stopped), 1 full refresh with reapply and alert.
StepList PlanManualRefresh(bool started, bool shellPresent, bool shellRunning, int32_t selectedPage);

// Page request: 0 select the page in the shell, 1 select it in the window, 2 full refresh with
// reapply, 3 refresh the presentation (also alone when the shell does not run).
StepList PlanPageRequest(bool shellRunning, int32_t index);

// RefreshPresentation: whether the selected page is read from the shell (else page 0 stands), and
// whether a full refresh from the agent comes first.
bool ReadsSelectedPage(bool force, bool connected);
bool NeedsFullRefresh(bool force, bool connected, int32_t selectedPage);
// Refresh timer tick: [0 refresh the presentation only] or [1 full refresh with reapply].
StepList PlanRefreshTick(bool shellRunning, bool connected, int32_t selectedPage);

struct TimerState {
    bool running = false;
    int32_t intervalMilliseconds = 0;
};
// 0 stop the status timer, 1 set its interval, 2 start it, 3 stop the refresh timer, 4 set its
// interval, 5 start it, 6 one refresh tick at once. The shell is checked after codes 2 and 5 and
// after the last step.
struct TimerPlan {
    StepList steps{};
    int32_t statusIntervalMilliseconds = 0;
    int32_t refreshIntervalMilliseconds = 0;

    friend bool operator==(const TimerPlan&, const TimerPlan&) = default;
};
TimerPlan PlanTimers(bool started, bool timersExist, bool shellPresent, bool shellRunning, bool connected,
                     int32_t selectedPage, TimerState status, TimerState refresh);

// 0 stop both timers, 1 show, 2 hide.
StepList PlanSyncVisibility(bool shellRunning, bool shouldBeVisible, bool windowVisible);

// Start-up of the window: value 0 nothing (already started), 1 go on, 2 fail. Steps: 0 full refresh
// from the agent, 1 take the presentation, 2 apply it, 3 read the selected page, 4 select it,
// 5 mark started, 6 synchronise visibility, 7 plan the timers, 8 schedule the single-shot refreshes.
enum WindowStart : int32_t { kWindowStartNothing = 0, kWindowStartGoOn = 1, kWindowStartFail = 2 };
ActionStepPlan PlanWindowStart(bool started, bool shellPresent, bool shellRunning);
// When the shell stops during start-up: 0 select page 0, 1 plan the timers, 2 synchronise
// visibility, 3 fail.
StepList PlanWindowStartAbort(bool markedStarted);
// Delays of the single-shot refreshes of step 8.
std::vector<int32_t> StartupFullRefreshDelays();
std::vector<int32_t> StartupStatusRefreshDelays();

// Copy of the Computer ID: 0 refresh the presentation, 1 copy the text and show the feedback.
TextStepPlan PlanCopyComputerId(bool started, bool labelPresent, bool shellRunning, std::string_view fullComputerId);

bool CanSelectLanguage(bool started, bool shellPresent, bool languageButtonsExist, int32_t index);
bool ShouldSubscribe(bool shellPresent, bool tokenHeld);
bool ShouldUnsubscribe(bool shellPresent, bool tokenHeld);

// Selecting a page: 0 set the stack's page, 1 restyle the navigation buttons.
StepList PlanSelectPage(bool stackExists, bool shellRunning);
// For each navigation button: 0 read its page index, 1 choose its style, 2 apply it; the shell is
// checked before every step.
inline const StepList kRestyleButtonSteps{0, 1, 2};
const std::string& NavigationStyleSheet(int32_t buttonPage, int32_t selectedPage);
// ApplyPresentation's window texts, and the application appearance (0 fonts, 1 window icon,
// 2 style sheet).
inline const StepList kWindowTextSteps{0, 1, 2, 3, 4};
inline const StepList kAppearanceSteps{0, 1, 2};

}  // namespace qvsky::desktop
