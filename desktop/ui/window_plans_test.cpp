#include "desktop/ui/window_plans.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop/ui/theme.h"

namespace qvsky::desktop {
namespace {

struct SizeCase {
    const char* name;
    int32_t availableWidth;
    int32_t availableHeight;
    WindowSizePlan plan;
};

class WindowSizeTest : public testing::TestWithParam<SizeCase> {};

TEST_P(WindowSizeTest, FromTheMetrics) {
    const UiMetrics& m = GetUiMetrics();
    EXPECT_EQ(PlanWindowSize(m[ui_metric::kPreferredWindowWidth], m[ui_metric::kPreferredWindowHeight],
                             m[ui_metric::kMinimumWindowWidth], m[ui_metric::kMinimumWindowHeight],
                             GetParam().availableWidth, GetParam().availableHeight, m[ui_metric::kWindowScreenMargin]),
              GetParam().plan);
}

INSTANTIATE_TEST_SUITE_P(Table, WindowSizeTest,
                         testing::Values(SizeCase{"SmallScreen", 700, 500, {668, 468, false}},
                                         SizeCase{"NarrowScreen", 600, 500, {568, 468, true}},
                                         SizeCase{"NoScreen", 0, 0, {800, 520, false}},
                                         SizeCase{"Laptop", 1366, 728, {800, 520, false}},
                                         SizeCase{"LowScreen", 1024, 440, {800, 408, true}},
                                         SizeCase{"SmallerThanTheMargins", 20, -3, {1, 520, true}}),
                         [](const testing::TestParamInfo<SizeCase>& param) { return std::string(param.param.name); });

TEST(WindowPlansTest, WindowSizeOddInputs) {
    // A negative margin counts as 0, a preferred size below 1 as 1.
    EXPECT_EQ(PlanWindowSize(800, 520, 640, 440, 700, 500, -10), (WindowSizePlan{700, 500, false}));
    EXPECT_EQ(PlanWindowSize(0, -5, 640, 440, 700, 500, 16), (WindowSizePlan{1, 1, false}));
    EXPECT_EQ(PlanWindowSize(800, 520, 640, 440, INT32_MAX, INT32_MAX, INT32_MAX), (WindowSizePlan{1, 1, true}));
}

TEST(WindowPlansTest, Close) {
    EXPECT_EQ(PlanCloseWindow(false, true), (WindowHidePlan{{0}, 0}));
    EXPECT_EQ(PlanCloseWindow(true, false), (WindowHidePlan{{0}, 1}));
    EXPECT_EQ(PlanCloseWindow(true, true), (WindowHidePlan{{1, 2, 3, 4}, 0}));
    // The shell stops after step 2: the window closes, with re-planning.
    EXPECT_EQ(PlanCloseAfterStep(true), WindowHidePlan{});
    EXPECT_EQ(PlanCloseAfterStep(false), (WindowHidePlan{{0}, 1}));
}

struct DragCase {
    const char* name;
    bool titleBar;
    bool dragging;
    int32_t kind;
    TitleBarDragPlan plan;
};

class TitleBarDragTest : public testing::TestWithParam<DragCase> {};

TEST_P(TitleBarDragTest, Plan) {
    EXPECT_EQ(PlanTitleBarDrag(GetParam().titleBar, GetParam().dragging, GetParam().kind), GetParam().plan);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TitleBarDragTest,
    testing::Values(DragCase{"OtherObjectPress", false, false, 1, {false, false, false, false}},
                    DragCase{"OtherObjectWhileDragging", false, true, 2, {true, false, false, false}},
                    DragCase{"Press", true, false, 1, {true, true, false, true}},
                    DragCase{"MoveWhileDragging", true, true, 2, {true, false, true, true}},
                    DragCase{"MoveWithoutPress", true, false, 2, {false, false, false, false}},
                    DragCase{"Release", true, true, 3, {false, false, false, true}},
                    DragCase{"DoubleClick", true, false, 4, {false, false, false, true}},
                    DragCase{"DoubleClickWhileDragging", true, true, 4, {true, false, false, true}},
                    DragCase{"OtherEvent", true, true, 0, {true, false, false, false}}),
    [](const testing::TestParamInfo<DragCase>& param) { return std::string(param.param.name); });

TEST(WindowPlansTest, ActionStart) {
    EXPECT_EQ(PlanActionStart(false, true, true, 0), (ActionStepPlan{kActionNothing, {}}));
    EXPECT_EQ(PlanActionStart(true, false, true, 0), (ActionStepPlan{kActionNothing, {}}));
    EXPECT_EQ(PlanActionStart(true, true, false, 0), (ActionStepPlan{kActionRefreshOnly, {}}));
    EXPECT_EQ(PlanActionStart(true, true, true, 0), (ActionStepPlan{kActionRun, {1, 2}}));
    EXPECT_EQ(PlanActionStart(true, true, true, 2), (ActionStepPlan{kActionRun, {2}}));
    EXPECT_EQ(PlanActionStart(true, true, true, 8), (ActionStepPlan{kActionRun, {2}}));
    for (int32_t kind : {1, 3, 4, 5}) {
        EXPECT_EQ(PlanActionStart(true, true, true, kind), (ActionStepPlan{kActionRunAsAdministrator, {0, 2}})) << kind;
    }
}

TEST(WindowPlansTest, ActionFollowUp) {
    EXPECT_EQ(PlanActionFollowUp(true, 0, false), (RefreshSchedule{{1}, {1000, 3000}}));
    EXPECT_EQ(PlanActionFollowUp(true, 0, true), (RefreshSchedule{{1}, {1000, 3000, 5000}}));
    EXPECT_EQ(PlanActionFollowUp(true, 2, true), RefreshSchedule{});
    EXPECT_EQ(PlanActionFollowUp(true, 8, false), RefreshSchedule{});
    EXPECT_EQ(PlanActionFollowUp(false, 0, true), (RefreshSchedule{{0}, {}}));
}

TEST(WindowPlansTest, ActionFailure) {
    EXPECT_EQ(PlanActionFailure(true, " Agent control channel unavailable ", "en_GB"),
              (MessageBoxPlan{{0, 1}, "Error", "QV Skyrampart could not communicate with the protection service."}));
    EXPECT_EQ(PlanActionFailure(false, "", "en_GB"),
              (MessageBoxPlan{{0}, "Error", "The action could not be completed. Please try again."}));
}

TEST(WindowPlansTest, RefreshFromAgent) {
    EXPECT_EQ(PlanRefreshStart(false, true), (ActionStepPlan{0, {}}));
    EXPECT_EQ(PlanRefreshStart(true, false), (ActionStepPlan{0, {0}}));
    EXPECT_EQ(PlanRefreshStart(true, true), (ActionStepPlan{1, {}}));

    EXPECT_EQ(PlanRefreshOutcome(true, true, true), (ActionStepPlan{1, {1}}));
    EXPECT_EQ(PlanRefreshOutcome(true, true, false), (ActionStepPlan{1, {}}));
    EXPECT_EQ(PlanRefreshOutcome(false, true, true), (ActionStepPlan{1, {}}));
    EXPECT_EQ(PlanRefreshOutcome(true, false, true), (ActionStepPlan{0, {0}}));
    EXPECT_EQ(PlanRefreshOutcome(false, false, true), (ActionStepPlan{0, {}}));

    EXPECT_EQ(PlanRefreshFailure(true, true, true, "Service manager not available", "en_GB"),
              (MessageBoxPlan{{0, 2}, "Error", "The protection service is unavailable."}));
    EXPECT_EQ(PlanRefreshFailure(true, false, true, "x", "en_GB"), (MessageBoxPlan{{1, 2}, "", ""}));
    EXPECT_EQ(PlanRefreshFailure(false, true, false, "x", "en_GB"), (MessageBoxPlan{{1}, "", ""}));
}

TEST(WindowPlansTest, ManualRefresh) {
    EXPECT_EQ(PlanManualRefresh(false, true, true, 0), StepList{});
    EXPECT_EQ(PlanManualRefresh(true, false, true, 0), StepList{});
    EXPECT_EQ(PlanManualRefresh(true, true, false, 1), StepList{0});
    EXPECT_EQ(PlanManualRefresh(true, true, true, 0), StepList{1});
    EXPECT_EQ(PlanManualRefresh(true, true, true, 2), StepList{1});
    EXPECT_EQ(PlanManualRefresh(true, true, true, 1), StepList{});
    EXPECT_EQ(PlanManualRefresh(true, true, true, 3), StepList{});
}

TEST(WindowPlansTest, PageRequest) {
    EXPECT_EQ(PlanPageRequest(false, 2), StepList{3});
    EXPECT_EQ(PlanPageRequest(true, 0), (StepList{0, 1}));
    EXPECT_EQ(PlanPageRequest(true, 1), (StepList{0, 1, 3}));
    EXPECT_EQ(PlanPageRequest(true, 2), (StepList{0, 1, 2}));
    EXPECT_EQ(PlanPageRequest(true, 3), (StepList{0, 1}));
}

TEST(WindowPlansTest, RefreshPresentationAndTick) {
    EXPECT_TRUE(ReadsSelectedPage(true, true));
    EXPECT_FALSE(ReadsSelectedPage(true, false));
    EXPECT_FALSE(ReadsSelectedPage(false, true));
    EXPECT_TRUE(NeedsFullRefresh(true, false, 2));
    EXPECT_TRUE(NeedsFullRefresh(true, true, 0));
    EXPECT_FALSE(NeedsFullRefresh(true, true, 1));
    EXPECT_FALSE(NeedsFullRefresh(false, false, 0));

    EXPECT_EQ(PlanRefreshTick(true, true, 1), StepList{0});
    EXPECT_EQ(PlanRefreshTick(true, true, 0), StepList{1});
    EXPECT_EQ(PlanRefreshTick(true, false, 2), StepList{1});
    EXPECT_EQ(PlanRefreshTick(false, false, 0), StepList{0});
}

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

TEST_P(TimerPlanTest, Steps) {
    const TimerCase& c = GetParam();
    EXPECT_EQ(PlanTimers(true, true, true, c.running, c.connected, c.page, c.status, c.refresh), c.plan);
}

constexpr TimerState kStopped{false, 0};

INSTANTIATE_TEST_SUITE_P(
    Table, TimerPlanTest,
    testing::Values(
        TimerCase{"ConnectedPage0FromStopped", true, true, 0, kStopped, kStopped, {{4, 5, 6}, 0, 300000}},
        TimerCase{"ConnectedPage0AlreadyRunning", true, true, 0, kStopped, {true, 300000}, {{}, 0, 300000}},
        TimerCase{"ConnectedPage1StopsBoth", true, true, 1, {true, 5000}, {true, 10000}, {{0, 3}, 0, 0}},
        TimerCase{"ConnectedPage2", true, true, 2, kStopped, {true, 300000}, {{3}, 0, 0}},
        TimerCase{"DownPage0FromStopped", true, false, 0, kStopped, kStopped, {{1, 2, 4, 5, 6}, 5000, 10000}},
        TimerCase{"DownPage1FromConnected", true, false, 1, kStopped, {true, 300000}, {{1, 2, 4}, 5000, 10000}},
        TimerCase{"DownPage2", true, false, 2, {true, 5000}, {true, 10000}, {{4}, 5000, 5000}},
        TimerCase{"DownStoppedWithInterval", true, false, 0, {false, 5000}, {false, 10000}, {{2, 5, 6}, 5000, 10000}},
        TimerCase{"ShellStopped", false, false, 0, {true, 5000}, {true, 10000}, {{0, 3}, 0, 0}},
        TimerCase{"ShellStoppedNothingRuns", false, true, 0, {false, 5000}, kStopped, {{}, 0, 0}}),
    [](const testing::TestParamInfo<TimerCase>& param) { return std::string(param.param.name); });

TEST(WindowPlansTest, TimersNeedStartTimersAndShell) {
    EXPECT_EQ(PlanTimers(false, true, true, true, false, 0, kStopped, kStopped), TimerPlan{});
    EXPECT_EQ(PlanTimers(true, false, true, true, false, 0, kStopped, kStopped), TimerPlan{});
    EXPECT_EQ(PlanTimers(true, true, false, true, false, 0, kStopped, kStopped), TimerPlan{});
}

TEST(WindowPlansTest, SyncVisibility) {
    EXPECT_EQ(PlanSyncVisibility(true, true, false), StepList{1});
    EXPECT_EQ(PlanSyncVisibility(true, true, true), StepList{});
    EXPECT_EQ(PlanSyncVisibility(true, false, true), StepList{2});
    EXPECT_EQ(PlanSyncVisibility(true, false, false), StepList{});
    EXPECT_EQ(PlanSyncVisibility(false, true, true), (StepList{0, 2}));
    EXPECT_EQ(PlanSyncVisibility(false, true, false), StepList{0});
}

TEST(WindowPlansTest, StartUp) {
    EXPECT_EQ(PlanWindowStart(true, true, true), (ActionStepPlan{kWindowStartNothing, {}}));
    EXPECT_EQ(PlanWindowStart(false, true, true), (ActionStepPlan{kWindowStartGoOn, {0, 1, 2, 3, 4, 5, 6, 7, 8}}));
    EXPECT_EQ(PlanWindowStart(false, false, true), (ActionStepPlan{kWindowStartFail, {}}));
    EXPECT_EQ(PlanWindowStart(false, true, false), (ActionStepPlan{kWindowStartFail, {}}));
    EXPECT_EQ(PlanWindowStartAbort(false), (StepList{0, 2, 3}));
    EXPECT_EQ(PlanWindowStartAbort(true), (StepList{1, 2, 3}));
    EXPECT_EQ(StartupFullRefreshDelays(), (std::vector<int32_t>{100, 3000, 8000, 20000}));
    EXPECT_EQ(StartupStatusRefreshDelays(), (std::vector<int32_t>{1000, 3000}));
}

TEST(WindowPlansTest, CopyComputerId) {
    EXPECT_EQ(PlanCopyComputerId(false, true, true, "abc"), TextStepPlan{});
    EXPECT_EQ(PlanCopyComputerId(true, false, true, "abc"), TextStepPlan{});
    EXPECT_EQ(PlanCopyComputerId(true, true, false, "abc"), (TextStepPlan{{0}, ""}));
    EXPECT_EQ(PlanCopyComputerId(true, true, true, " abc\n"), (TextStepPlan{{1}, "abc"}));
    EXPECT_EQ(PlanCopyComputerId(true, true, true, " \t"), (TextStepPlan{{}, ""}));
}

TEST(WindowPlansTest, GuardsAndConnections) {
    EXPECT_TRUE(CanSelectLanguage(true, true, true, 0));
    EXPECT_FALSE(CanSelectLanguage(true, true, true, -1));
    EXPECT_FALSE(CanSelectLanguage(true, true, false, 1));
    EXPECT_FALSE(CanSelectLanguage(false, true, true, 1));
    EXPECT_TRUE(ShouldSubscribe(true, false));
    EXPECT_FALSE(ShouldSubscribe(true, true));
    EXPECT_FALSE(ShouldSubscribe(false, false));
    EXPECT_TRUE(ShouldUnsubscribe(true, true));
    EXPECT_FALSE(ShouldUnsubscribe(false, true));
    EXPECT_EQ(PlanPresent({true, false, true, true}), (StepList{0, 2, 3}));
    EXPECT_EQ(PlanPresent({false, false}), StepList{});
    EXPECT_EQ(PlanSelectPage(true, true), (StepList{0, 1}));
    EXPECT_EQ(PlanSelectPage(true, false), StepList{0});
    EXPECT_EQ(PlanSelectPage(false, true), StepList{});
    EXPECT_EQ(&NavigationStyleSheet(2, 2), &GetDesktopTheme().navigationActiveStyleSheet);
    EXPECT_EQ(&NavigationStyleSheet(1, 2), &GetDesktopTheme().navigationInactiveStyleSheet);
}

}  // namespace
}  // namespace qvsky::desktop
