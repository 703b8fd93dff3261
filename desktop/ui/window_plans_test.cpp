/*
 * Checks the pure planning functions behind the desktop window by feeding them flags, page numbers
 * and sizes and comparing the returned plans, step lists or values with fixed expectations. Most
 * planners return an ordered list of step constants that the window code carries out in that
 * order, so each expected list pins both which steps run and their sequence. Table-driven suites
 * cover window sizing, title-bar dragging and timers. Each table entry's name becomes the
 * generated test's name. Plain tests cover closing, actions, refreshes, page requests, start-up,
 * copying and small guards.
 */
#include "desktop/ui/window_plans.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop/texts/theme.h"

namespace qvsky::desktop {
namespace {

// One window-size row: the screen space available and the exact plan expected when the other
// inputs come from the UI metrics table.
struct SizeCase {
    const char* name;
    int32_t availableWidth;
    int32_t availableHeight;
    WindowSizePlan plan;
};

class WindowSizeTest : public testing::TestWithParam<SizeCase> {};

// Uses the real metrics, so the table's expected numbers follow those values. In the first row 700
// available gives a width of 668, 32 less, and 500 gives 468, so the margin is taken from both
// sides of each dimension.
TEST_P(WindowSizeTest, FromTheMetrics) {
    const UiMetrics& m = GetUiMetrics();
    EXPECT_EQ(PlanWindowSize(m[ui_metric::kPreferredWindowWidth], m[ui_metric::kPreferredWindowHeight],
                             m[ui_metric::kMinimumWindowWidth], m[ui_metric::kMinimumWindowHeight],
                             GetParam().availableWidth, GetParam().availableHeight, m[ui_metric::kWindowScreenMargin]),
              GetParam().plan);
}

// Compact is set when the space left after the margins falls below the minimum. A width of 668
// stays normal while 568 turns compact, and a height of 408 turns compact. A non-positive
// available size, as in NoScreen's 0×0 or the height of −3, falls back to the preferred 800×520. A
// positive width of 20 leaves nothing after the margins and is clamped to 1.
INSTANTIATE_TEST_SUITE_P(Table, WindowSizeTest,
                         testing::Values(SizeCase{.name = "SmallScreen",
                                                  .availableWidth = 700,
                                                  .availableHeight = 500,
                                                  .plan = {.width = 668, .height = 468, .compact = false}},
                                         SizeCase{.name = "NarrowScreen",
                                                  .availableWidth = 600,
                                                  .availableHeight = 500,
                                                  .plan = {.width = 568, .height = 468, .compact = true}},
                                         SizeCase{.name = "NoScreen",
                                                  .availableWidth = 0,
                                                  .availableHeight = 0,
                                                  .plan = {.width = 800, .height = 520, .compact = false}},
                                         SizeCase{.name = "Laptop",
                                                  .availableWidth = 1366,
                                                  .availableHeight = 728,
                                                  .plan = {.width = 800, .height = 520, .compact = false}},
                                         SizeCase{.name = "LowScreen",
                                                  .availableWidth = 1024,
                                                  .availableHeight = 440,
                                                  .plan = {.width = 800, .height = 408, .compact = true}},
                                         SizeCase{.name = "SmallerThanTheMargins",
                                                  .availableWidth = 20,
                                                  .availableHeight = -3,
                                                  .plan = {.width = 1, .height = 520, .compact = true}}),
                         [](const testing::TestParamInfo<SizeCase>& param) { return std::string(param.param.name); });

// Passes every input explicitly instead of reading the metrics, to reach the clamps the metric
// values never hit.
TEST(WindowPlansTest, WindowSizeOddInputs) {
    // A negative margin counts as 0, a preferred size below 1 as 1.
    EXPECT_EQ(PlanWindowSize(800, 520, 640, 440, 700, 500, -10), (WindowSizePlan{.width = 700, .height = 500}));
    // The preferred size is too small, but the screen is not, so compact stays false. Compact
    // reflects only shrinking to fit the screen.
    EXPECT_EQ(PlanWindowSize(0, -5, 640, 440, 700, 500, 16), (WindowSizePlan{.width = 1, .height = 1}));
    // A margin of INT32_MAX on an INT32_MAX screen still yields a 1×1 compact plan rather than a
    // negative or wrapped size.
    EXPECT_EQ(PlanWindowSize(800, 520, 640, 440, INT32_MAX, INT32_MAX, INT32_MAX),
              (WindowSizePlan{.width = 1, .height = 1, .compact = true}));
}

// Closing turns into hiding only when both flags are true. The plan then tells the shell first,
// hides, ignores the close event and emits the request last. In every other case the event is
// accepted, and only the (true, false) case asks for re-planning.
TEST(WindowPlansTest, Close) {
    // Shared expectation, reused below to show that the follow-up step can end in the same result
    // as a direct close.
    const WindowHidePlan acceptReplanning{.steps = {kCloseAccept}, .value = kCloseAcceptReplanning};
    EXPECT_EQ(PlanCloseWindow(false, true), (WindowHidePlan{.steps = {kCloseAccept}, .value = kCloseAcceptAsIs}));
    EXPECT_EQ(PlanCloseWindow(true, false), acceptReplanning);
    EXPECT_EQ(PlanCloseWindow(true, true),
              (WindowHidePlan{.steps = {kCloseTellShellHidden, kCloseHide, kCloseIgnoreEvent, kCloseEmitRequested},
                              .value = kCloseAcceptAsIs}));
    // The shell stops after hiding: the window closes, with re-planning.
    EXPECT_EQ(PlanCloseAfterStep(true), WindowHidePlan{});
    EXPECT_EQ(PlanCloseAfterStep(false), acceptReplanning);
}

// One title-bar event row: whether the event hit the title bar, whether a drag was already in
// progress, the event kind, and the expected plan.
struct DragCase {
    const char* name;
    bool titleBar;
    bool dragging;
    int32_t kind;
    TitleBarDragPlan plan;
};

class TitleBarDragTest : public testing::TestWithParam<DragCase> {};

// The returned plan carries the drag state forward, so callers store plan.dragging as the next
// call's dragging argument.
TEST_P(TitleBarDragTest, Plan) {
    EXPECT_EQ(PlanTitleBarDrag(GetParam().titleBar, GetParam().dragging, GetParam().kind), GetParam().plan);
}

// Only title-bar events are ever consumed; events on other objects keep the drag state unchanged.
// A left press starts a drag and captures the offset. A move acts only during a drag. A release
// ends it and is consumed. A double-click is consumed but leaves the drag state as it was. Any
// other event passes through, keeping the state.
INSTANTIATE_TEST_SUITE_P(
    Table, TitleBarDragTest,
    testing::Values(
        DragCase{
            .name = "OtherObjectPress", .titleBar = false, .dragging = false, .kind = kTitleBarLeftPress, .plan = {}},
        DragCase{.name = "OtherObjectWhileDragging",
                 .titleBar = false,
                 .dragging = true,
                 .kind = kTitleBarLeftMove,
                 .plan = {.dragging = true}},
        DragCase{.name = "Press",
                 .titleBar = true,
                 .dragging = false,
                 .kind = kTitleBarLeftPress,
                 .plan = {.dragging = true, .captureOffset = true, .consume = true}},
        DragCase{.name = "MoveWhileDragging",
                 .titleBar = true,
                 .dragging = true,
                 .kind = kTitleBarLeftMove,
                 .plan = {.dragging = true, .move = true, .consume = true}},
        DragCase{
            .name = "MoveWithoutPress", .titleBar = true, .dragging = false, .kind = kTitleBarLeftMove, .plan = {}},
        DragCase{
            .name = "Release", .titleBar = true, .dragging = true, .kind = kTitleBarRelease, .plan = {.consume = true}},
        DragCase{.name = "DoubleClick",
                 .titleBar = true,
                 .dragging = false,
                 .kind = kTitleBarLeftDoubleClick,
                 .plan = {.consume = true}},
        DragCase{.name = "DoubleClickWhileDragging",
                 .titleBar = true,
                 .dragging = true,
                 .kind = kTitleBarLeftDoubleClick,
                 .plan = {.dragging = true, .consume = true}},
        DragCase{.name = "OtherEvent",
                 .titleBar = true,
                 .dragging = true,
                 .kind = kTitleBarOtherEvent,
                 .plan = {.dragging = true}}),
    [](const testing::TestParamInfo<DragCase>& param) { return std::string(param.param.name); });

// The first two flags gate everything and yield nothing when false. With the third false only a
// presentation refresh is planned. Protection pause records protection before running, and the
// step order matters.
TEST(WindowPlansTest, ActionStart) {
    // PlanActionStart(false, true, true, kActionProtectionPause) returns nothing to do.
    EXPECT_EQ(PlanActionStart(false, true, true, kActionProtectionPause), (ActionStepPlan{kActionNothing, {}}));
    EXPECT_EQ(PlanActionStart(true, false, true, kActionProtectionPause), (ActionStepPlan{kActionNothing, {}}));
    // Only the third flag being false changes the result from nothing to a refresh-only plan.
    EXPECT_EQ(PlanActionStart(true, true, false, kActionProtectionPause), (ActionStepPlan{kActionRefreshOnly, {}}));
    // All gates pass, and protection pause records protection first, then runs the operation.
    EXPECT_EQ(PlanActionStart(true, true, true, kActionProtectionPause),
              (ActionStepPlan{kActionRun, {kActionRememberProtection, kActionRunOperation}}));
    // A notification-setting action runs the operation with no extra step.
    EXPECT_EQ(PlanActionStart(true, true, true, kActionNotificationSetting),
              (ActionStepPlan{kActionRun, {kActionRunOperation}}));
    // A language action runs the operation with no extra step.
    EXPECT_EQ(PlanActionStart(true, true, true, kActionLanguage), (ActionStepPlan{kActionRun, {kActionRunOperation}}));
    // The kinds kept for actions that need an administrator.
    for (int32_t kind : {1, 3, 4, 5}) {
        // Each of these kinds is run as administrator, with the administrator check placed before
        // the operation. The streamed kind names the failing iteration.
        EXPECT_EQ(PlanActionStart(true, true, true, kind),
                  (ActionStepPlan{kActionRunAsAdministrator, {kActionEnsureAdministrator, kActionRunOperation}}))
            << kind;
    }
}

// Delays are in milliseconds from the action's end. The third argument adds one later status
// refresh at 5000 after the ones at 1000 and 3000.
TEST(WindowPlansTest, ActionFollowUp) {
    // PlanActionFollowUp(true, kActionProtectionPause, false) schedules status refreshes at 1000
    // and 3000.
    EXPECT_EQ(PlanActionFollowUp(true, kActionProtectionPause, false),
              (RefreshSchedule{{kFollowUpScheduleStatusRefreshes}, {1000, 3000}}));
    EXPECT_EQ(PlanActionFollowUp(true, kActionProtectionPause, true),
              (RefreshSchedule{{kFollowUpScheduleStatusRefreshes}, {1000, 3000, 5000}}));
    // Notification and language actions schedule no follow-up at all.
    EXPECT_EQ(PlanActionFollowUp(true, kActionNotificationSetting, true), RefreshSchedule{});
    EXPECT_EQ(PlanActionFollowUp(true, kActionLanguage, false), RefreshSchedule{});
    // When the first argument is false, only a presentation refresh is planned, with an empty
    // delay list.
    EXPECT_EQ(PlanActionFollowUp(false, kActionProtectionPause, true),
              (RefreshSchedule{{kFollowUpRefreshPresentation}, {}}));
}

// The reason text is mapped to a localized message for the given locale, here en_GB.
TEST(WindowPlansTest, ActionFailure) {
    // Surrounding blanks in the reason do not stop it from matching a known cause. When the first
    // argument is true, a presentation refresh follows the error box.
    EXPECT_EQ(PlanActionFailure(true, " Agent control channel unavailable ", "en_GB"),
              (MessageBoxPlan{{kActionFailureErrorBox, kActionFailureRefreshPresentation},
                              "Error",
                              "QV Skyrampart could not communicate with the protection service."}));
    // An empty reason falls back to the generic retry message.
    EXPECT_EQ(
        PlanActionFailure(false, "", "en_GB"),
        (MessageBoxPlan{{kActionFailureErrorBox}, "Error", "The action could not be completed. Please try again."}));
}

// The start decision uses kRefreshStop or kRefreshGoOn. Only the (true, false) stop also restarts
// the presentation.
TEST(WindowPlansTest, RefreshFromAgent) {
    // PlanRefreshStart(false, true) stops with no steps.
    EXPECT_EQ(PlanRefreshStart(false, true), (ActionStepPlan{kRefreshStop, {}}));
    // PlanRefreshStart(true, false) stops but starts the presentation.
    EXPECT_EQ(PlanRefreshStart(true, false), (ActionStepPlan{kRefreshStop, {kRefreshStartPresentation}}));
    // PlanRefreshStart(true, true) goes on with no extra steps.
    EXPECT_EQ(PlanRefreshStart(true, true), (ActionStepPlan{kRefreshGoOn, {}}));

    // The value is the result.
    EXPECT_EQ(PlanRefreshOutcome(true, true, true), (ActionStepPlan{kRefreshResultTrue, {kRefreshOutcomeReapply}}));
    // The result is true whenever the second argument is true. Reapplying happens only when all
    // three arguments are true.
    EXPECT_EQ(PlanRefreshOutcome(true, true, false), (ActionStepPlan{kRefreshResultTrue, {}}));
    // The first argument false still yields a true result, but without reapplying.
    EXPECT_EQ(PlanRefreshOutcome(false, true, true), (ActionStepPlan{kRefreshResultTrue, {}}));
    // A false result with the first argument true adds the stopped-presentation step. Without it,
    // nothing follows.
    EXPECT_EQ(PlanRefreshOutcome(true, false, true),
              (ActionStepPlan{kRefreshResultFalse, {kRefreshOutcomeStoppedPresentation}}));
    // PlanRefreshOutcome(false, false, true) gives a false result and no steps.
    EXPECT_EQ(PlanRefreshOutcome(false, false, true), (ActionStepPlan{kRefreshResultFalse, {}}));

    // A known service reason becomes a full error box only when the first two arguments are true.
    EXPECT_EQ(PlanRefreshFailure(true, true, true, "Service manager not available", "en_GB"),
              (MessageBoxPlan{{kRefreshFailureErrorBox, kRefreshFailureRefreshPresentation},
                              "Error",
                              "The protection service is unavailable."}));
    // Other combinations give a warning line instead, with empty title and text. The presentation
    // refresh is kept in the (true, false, true) case and absent in the last one.
    EXPECT_EQ(PlanRefreshFailure(true, false, true, "x", "en_GB"),
              (MessageBoxPlan{{kRefreshFailureWarningLine, kRefreshFailureRefreshPresentation}, "", ""}));
    // PlanRefreshFailure(false, true, false, "x", "en_GB") gives only a warning line.
    EXPECT_EQ(PlanRefreshFailure(false, true, false, "x", "en_GB"),
              (MessageBoxPlan{{kRefreshFailureWarningLine}, "", ""}));
}

// The first two flags must both hold or nothing happens. Without the third, a presentation refresh
// stands in. Otherwise only pages 0 and 2 trigger a full refresh.
TEST(WindowPlansTest, ManualRefresh) {
    // PlanManualRefresh(false, true, true, 0) plans nothing.
    EXPECT_EQ(PlanManualRefresh(false, true, true, 0), StepList{});
    EXPECT_EQ(PlanManualRefresh(true, false, true, 0), StepList{});
    // With the third flag false, even page 1 gets a presentation refresh.
    EXPECT_EQ(PlanManualRefresh(true, true, false, 1), StepList{kManualRefreshPresentation});
    // Page 0 gets a full refresh.
    EXPECT_EQ(PlanManualRefresh(true, true, true, 0), StepList{kManualRefreshFull});
    // Page 2 gets a full refresh.
    EXPECT_EQ(PlanManualRefresh(true, true, true, 2), StepList{kManualRefreshFull});
    // Page 1 plans nothing.
    EXPECT_EQ(PlanManualRefresh(true, true, true, 1), StepList{});
    // Page 3, like page 1, plans nothing.
    EXPECT_EQ(PlanManualRefresh(true, true, true, 3), StepList{});
}

// The shell is told about the page before the window selects it, and the refresh that follows
// depends on the page.
TEST(WindowPlansTest, PageRequest) {
    // Pages 0 and 3 get only the two selection steps.
    const StepList select{kPageRequestSelectInShell, kPageRequestSelectInWindow};
    // With the first argument false, nothing is selected and only the presentation is refreshed,
    // whatever the page.
    EXPECT_EQ(PlanPageRequest(false, 2), StepList{kPageRequestRefreshPresentation});
    EXPECT_EQ(PlanPageRequest(true, 0), select);
    // Page 1 adds a presentation refresh after the selection steps.
    EXPECT_EQ(PlanPageRequest(true, 1),
              (StepList{kPageRequestSelectInShell, kPageRequestSelectInWindow, kPageRequestRefreshPresentation}));
    // Page 2 adds a full refresh after the selection steps.
    EXPECT_EQ(PlanPageRequest(true, 2),
              (StepList{kPageRequestSelectInShell, kPageRequestSelectInWindow, kPageRequestFullRefresh}));
    EXPECT_EQ(PlanPageRequest(true, 3), select);
}

// ReadsSelectedPage needs both flags. NeedsFullRefresh is true for page 0 and page 2 cases shown,
// and false for page 1 or when the first flag is false.
TEST(WindowPlansTest, RefreshPresentationAndTick) {
    EXPECT_TRUE(ReadsSelectedPage(true, true));
    EXPECT_FALSE(ReadsSelectedPage(true, false));
    EXPECT_FALSE(ReadsSelectedPage(false, true));
    // NeedsFullRefresh(true, false, 2) is true.
    EXPECT_TRUE(NeedsFullRefresh(true, false, 2));
    EXPECT_TRUE(NeedsFullRefresh(true, true, 0));
    // NeedsFullRefresh(true, true, 1) is false.
    EXPECT_FALSE(NeedsFullRefresh(true, true, 1));
    EXPECT_FALSE(NeedsFullRefresh(false, false, 0));

    // The tick repeats the NeedsFullRefresh cases: full where it was true, a presentation refresh
    // otherwise.
    EXPECT_EQ(PlanRefreshTick(true, true, 1), StepList{kTickRefreshPresentation});
    EXPECT_EQ(PlanRefreshTick(true, true, 0), StepList{kTickFullRefresh});
    // PlanRefreshTick(true, false, 2) plans a full refresh, as NeedsFullRefresh did for these
    // arguments.
    EXPECT_EQ(PlanRefreshTick(true, false, 2), StepList{kTickFullRefresh});
    // With the first flag false, the tick plans a presentation refresh.
    EXPECT_EQ(PlanRefreshTick(false, false, 0), StepList{kTickRefreshPresentation});
}

// Timer inputs: whether the shell runs, whether the agent is connected, the current page, and the
// current status and refresh timer states.
struct TimerCase {
    const char* name;
    bool running;
    bool connected;
    int32_t page;
    TimerState status;
    TimerState refresh;
    TimerPlan plan;
};

class TimerPlanTest : public testing::TestWithParam<TimerCase> {};

// The three leading flags are held true here; the test further down shows any of them false
// empties the plan.
TEST_P(TimerPlanTest, Steps) {
    const TimerCase& c = GetParam();
    // Every timer row is checked through this single PlanTimers call.
    EXPECT_EQ(PlanTimers(true, true, true, c.running, c.connected, c.page, c.status, c.refresh), c.plan);
}

// Value-initialized: not running, interval 0, so any wanted interval differs and must be set.
constexpr TimerState kStopped{};

// A set-interval step appears only when the interval differs, and a start step only when the timer
// is not running. The tick happens only when the refresh timer is started, and only page 0 rows
// start it. Connected refresh uses 300000 ms. Disconnected status uses 5000 ms, with refresh at
// 10000 ms, or 5000 on page 2. DownPage1FromConnected changes the running refresh timer's interval
// without restarting it. Stopping applies only to running timers.
INSTANTIATE_TEST_SUITE_P(
    Table, TimerPlanTest,
    testing::Values(TimerCase{.name = "ConnectedPage0FromStopped",
                              .running = true,
                              .connected = true,
                              .page = 0,
                              .status = kStopped,
                              .refresh = kStopped,
                              .plan = {.steps = {kTimerSetRefreshInterval, kTimerStartRefresh, kTimerTickNow},
                                       .refreshIntervalMilliseconds = 300000}},
                    TimerCase{.name = "ConnectedPage0AlreadyRunning",
                              .running = true,
                              .connected = true,
                              .page = 0,
                              .status = kStopped,
                              .refresh = {.running = true, .intervalMilliseconds = 300000},
                              .plan = {.refreshIntervalMilliseconds = 300000}},
                    TimerCase{.name = "ConnectedPage1StopsBoth",
                              .running = true,
                              .connected = true,
                              .page = 1,
                              .status = {.running = true, .intervalMilliseconds = 5000},
                              .refresh = {.running = true, .intervalMilliseconds = 10000},
                              .plan = {.steps = {kTimerStopStatus, kTimerStopRefresh}}},
                    TimerCase{.name = "ConnectedPage2",
                              .running = true,
                              .connected = true,
                              .page = 2,
                              .status = kStopped,
                              .refresh = {.running = true, .intervalMilliseconds = 300000},
                              .plan = {.steps = {kTimerStopRefresh}}},
                    TimerCase{.name = "DownPage0FromStopped",
                              .running = true,
                              .connected = false,
                              .page = 0,
                              .status = kStopped,
                              .refresh = kStopped,
                              .plan = {.steps = {kTimerSetStatusInterval, kTimerStartStatus, kTimerSetRefreshInterval,
                                                 kTimerStartRefresh, kTimerTickNow},
                                       .statusIntervalMilliseconds = 5000,
                                       .refreshIntervalMilliseconds = 10000}},
                    TimerCase{.name = "DownPage1FromConnected",
                              .running = true,
                              .connected = false,
                              .page = 1,
                              .status = kStopped,
                              .refresh = {.running = true, .intervalMilliseconds = 300000},
                              .plan = {.steps = {kTimerSetStatusInterval, kTimerStartStatus, kTimerSetRefreshInterval},
                                       .statusIntervalMilliseconds = 5000,
                                       .refreshIntervalMilliseconds = 10000}},
                    TimerCase{.name = "DownPage2",
                              .running = true,
                              .connected = false,
                              .page = 2,
                              .status = {.running = true, .intervalMilliseconds = 5000},
                              .refresh = {.running = true, .intervalMilliseconds = 10000},
                              .plan = {.steps = {kTimerSetRefreshInterval},
                                       .statusIntervalMilliseconds = 5000,
                                       .refreshIntervalMilliseconds = 5000}},
                    TimerCase{.name = "DownStoppedWithInterval",
                              .running = true,
                              .connected = false,
                              .page = 0,
                              .status = {.running = false, .intervalMilliseconds = 5000},
                              .refresh = {.running = false, .intervalMilliseconds = 10000},
                              .plan = {.steps = {kTimerStartStatus, kTimerStartRefresh, kTimerTickNow},
                                       .statusIntervalMilliseconds = 5000,
                                       .refreshIntervalMilliseconds = 10000}},
                    TimerCase{.name = "ShellStopped",
                              .running = false,
                              .connected = false,
                              .page = 0,
                              .status = {.running = true, .intervalMilliseconds = 5000},
                              .refresh = {.running = true, .intervalMilliseconds = 10000},
                              .plan = {.steps = {kTimerStopStatus, kTimerStopRefresh}}},
                    TimerCase{.name = "ShellStoppedNothingRuns",
                              .running = false,
                              .connected = true,
                              .page = 0,
                              .status = {.running = false, .intervalMilliseconds = 5000},
                              .refresh = kStopped,
                              .plan = {}}),
    [](const testing::TestParamInfo<TimerCase>& param) { return std::string(param.param.name); });

// Any of the first three flags being false gives an empty plan, even when timers would otherwise
// start.
TEST(WindowPlansTest, TimersNeedStartTimersAndShell) {
    EXPECT_EQ(PlanTimers(false, true, true, true, false, 0, kStopped, kStopped), TimerPlan{});
    EXPECT_EQ(PlanTimers(true, false, true, true, false, 0, kStopped, kStopped), TimerPlan{});
    EXPECT_EQ(PlanTimers(true, true, false, true, false, 0, kStopped, kStopped), TimerPlan{});
}

// With the first flag true, a step appears only when the second and third flags differ: show when
// only the second is true, hide when only the third is true. With the first flag false, timers are
// stopped first, and hiding follows only when the third flag is true.
TEST(WindowPlansTest, SyncVisibility) {
    // PlanSyncVisibility(true, true, false) shows the window.
    EXPECT_EQ(PlanSyncVisibility(true, true, false), StepList{kVisibilityShow});
    EXPECT_EQ(PlanSyncVisibility(true, true, true), StepList{});
    EXPECT_EQ(PlanSyncVisibility(true, false, true), StepList{kVisibilityHide});
    EXPECT_EQ(PlanSyncVisibility(true, false, false), StepList{});
    // PlanSyncVisibility(false, true, true) stops the timers, then hides.
    EXPECT_EQ(PlanSyncVisibility(false, true, true), (StepList{kVisibilityStopTimers, kVisibilityHide}));
    EXPECT_EQ(PlanSyncVisibility(false, true, false), StepList{kVisibilityStopTimers});
}

// A true first flag means there is nothing to do. Otherwise both remaining flags must hold, or
// start-up fails. The nine steps run in this order: refresh, take and apply the presentation, then
// select a page, mark the window started, and only then sync visibility, plan timers and schedule
// refreshes.
TEST(WindowPlansTest, StartUp) {
    // PlanWindowStart(true, true, true) does nothing.
    EXPECT_EQ(PlanWindowStart(true, true, true), (ActionStepPlan{kWindowStartNothing, {}}));
    EXPECT_EQ(PlanWindowStart(false, true, true),
              (ActionStepPlan{kWindowStartGoOn,
                              {kStartFullRefresh, kStartTakePresentation, kStartApplyPresentation,
                               kStartReadSelectedPage, kStartSelectPage, kStartMarkStarted, kStartSyncVisibility,
                               kStartPlanTimers, kStartScheduleRefreshes}}));
    // PlanWindowStart(false, false, true) fails.
    EXPECT_EQ(PlanWindowStart(false, false, true), (ActionStepPlan{kWindowStartFail, {}}));
    // PlanWindowStart(false, true, false) fails.
    EXPECT_EQ(PlanWindowStart(false, true, false), (ActionStepPlan{kWindowStartFail, {}}));
    // An abort falls back to the first page or re-plans timers, depending on the flag. It always
    // syncs visibility before reporting failure.
    EXPECT_EQ(PlanWindowStartAbort(false), (StepList{kAbortSelectFirstPage, kAbortSyncVisibility, kAbortFail}));
    EXPECT_EQ(PlanWindowStartAbort(true), (StepList{kAbortPlanTimers, kAbortSyncVisibility, kAbortFail}));
    // Start-up delays in milliseconds: full refreshes at 100, 3000, 8000 and 20000, and status
    // refreshes at 1000 and 3000.
    EXPECT_EQ(StartupFullRefreshDelays(), (std::vector<int32_t>{100, 3000, 8000, 20000}));
    EXPECT_EQ(StartupStatusRefreshDelays(), (std::vector<int32_t>{1000, 3000}));
}

// The first two flags gate everything. A false third flag only refreshes the presentation. The id
// is trimmed of blanks and line breaks, and an all-blank id copies nothing.
TEST(WindowPlansTest, CopyComputerId) {
    // PlanCopyComputerId(false, true, true, "abc") plans nothing and returns no text.
    EXPECT_EQ(PlanCopyComputerId(false, true, true, "abc"), TextStepPlan{});
    EXPECT_EQ(PlanCopyComputerId(true, false, true, "abc"), TextStepPlan{});
    // With the third flag false, only the presentation is refreshed and no text is returned.
    EXPECT_EQ(PlanCopyComputerId(true, true, false, "abc"), (TextStepPlan{{kCopyRefreshPresentation}, ""}));
    // " abc\n" is copied as "abc".
    EXPECT_EQ(PlanCopyComputerId(true, true, true, " abc\n"), (TextStepPlan{{kCopyText}, "abc"}));
    // An id of only blanks plans no steps and returns empty text.
    EXPECT_EQ(PlanCopyComputerId(true, true, true, " \t"), (TextStepPlan{{}, ""}));
}

// A language index must be at least 0, and the three flags must all hold, for a language to be
// selectable.
TEST(WindowPlansTest, GuardsAndConnections) {
    EXPECT_TRUE(CanSelectLanguage(true, true, true, 0));
    // CanSelectLanguage(true, true, true, -1) is false.
    EXPECT_FALSE(CanSelectLanguage(true, true, true, -1));
    EXPECT_FALSE(CanSelectLanguage(true, true, false, 1));
    EXPECT_FALSE(CanSelectLanguage(false, true, true, 1));
    // Subscribing happens when the first flag is true and the second false; unsubscribing needs
    // both true.
    EXPECT_TRUE(ShouldSubscribe(true, false));
    EXPECT_FALSE(ShouldSubscribe(true, true));
    EXPECT_FALSE(ShouldSubscribe(false, false));
    EXPECT_TRUE(ShouldUnsubscribe(true, true));
    EXPECT_FALSE(ShouldUnsubscribe(false, true));
    // PlanPresent returns the indices of the true entries in order: {true, false, true, true}
    // gives 0, 2 and 3.
    EXPECT_EQ(PlanPresent({true, false, true, true}), (StepList{0, 2, 3}));
    EXPECT_EQ(PlanPresent({false, false}), StepList{});
    // Selecting a page needs the first flag. The second adds restyling the buttons after the page
    // switch.
    EXPECT_EQ(PlanSelectPage(true, true), (StepList{kSelectStackPage, kSelectRestyleButtons}));
    EXPECT_EQ(PlanSelectPage(true, false), StepList{kSelectStackPage});
    EXPECT_EQ(PlanSelectPage(false, true), StepList{});
    // Comparing addresses shows NavigationStyleSheet returns a reference to the theme's own sheet.
    // The active sheet is returned when both numbers match.
    EXPECT_EQ(&NavigationStyleSheet(2, 2), &GetDesktopTheme().navigationActiveStyleSheet);
    EXPECT_EQ(&NavigationStyleSheet(1, 2), &GetDesktopTheme().navigationInactiveStyleSheet);
}

}  // namespace
}  // namespace qvsky::desktop
