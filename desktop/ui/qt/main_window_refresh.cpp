// The window over time: start-up and tear-down, the presentation refreshes, the two timers and the
// single-shot refreshes, the state-change subscription, the navigation and keyboard inputs, and the
// slots with their action runner. Each flow carries out the steps of its decision function and
// checks between steps that the shell still runs.
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QQuickItem>
#include <QQuickView>
#include <QShortcut>
#include <QTimer>
#include <QtGlobal>
#include <chrono>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "desktop/shell/shell_application.h"
#include "desktop/shell/status_texts.h"
#include "desktop/texts/theme.h"
#include "desktop/texts/ui_texts.h"
#include "desktop/ui/qt/event_loop_guard.h"
#include "desktop/ui/qt/main_window.h"
#include "desktop/ui/qt/page_host.h"
#include "desktop/ui/qt/qt_text.h"
#include "desktop/ui/window_plans.h"
#include "platform/desktop_system/desktop_system.h"

namespace qvsky::desktop {
namespace {

// Seconds since the Unix epoch from the system clock; it turns a pause length into an absolute
// deadline, e.g. a 900-second pause requested at T gives T + 900.
int64_t UnixSecondsNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// How long the copy button says "Copied".
constexpr int kCopyFeedbackMilliseconds = 1500;

}  // namespace

// Every slot, timer tick and queued call goes through here with a short label naming its flow, so
// the warning line says which flow threw.
void DesktopMainWindow::Guarded(const char* what, const std::function<void()>& work) {
    RunGuarded("Desktop main window", what, work);
}

// Captures a QPointer and the start generation when the call is created. The call returns at once
// if the window is gone, `started` is false, or `startGeneration` has moved on. Stop and failed
// starts both bump the generation. Example: a call created at generation 3 lapses once Stop makes
// it 4.
std::function<void()> DesktopMainWindow::Deferred(const char* what, std::function<void()> work) {
    QPointer<DesktopMainWindow> window(this);
    const uint64_t generation = startGeneration;
    return [window, generation, what, work = std::move(work)] {
        if (window.isNull() || !window->started || window->startGeneration != generation) return;
        window->Guarded(what, work);
    };
}

// Reads the status on each call instead of caching it, so texts follow a language change as soon
// as the configuration carries it.
std::string DesktopMainWindow::CurrentLanguage() const {
    if (!ShellRuns()) return GetDefaultLanguage();
    return NormalizeUiLanguage(shell->GetStatus().configuration.languageCode);
}

// The plan's value is decided from `started`, whether a shell exists and whether it runs.
// kWindowStartNothing returns quietly; kWindowStartFail throws before anything is connected.
// Otherwise the plan's steps run in their given order.
void DesktopMainWindow::Start() {
    const ActionStepPlan plan = PlanWindowStart(started, shell != nullptr, ShellRuns());
    if (plan.value == kWindowStartNothing) return;
    if (plan.value == kWindowStartFail) {
        throw std::runtime_error("Desktop main window requires a running shell before startup");
    }
    // Anything thrown from here on, including by shell calls, first runs StopAfterFailedStart and
    // is then rethrown. A half-done start therefore leaves no connections, running timers or
    // subscription behind.
    try {
        // Bumping the generation before connecting makes every Deferred call and timer lambda
        // below belong to this start. It also voids any that are still queued from an earlier
        // start.
        ++startGeneration;
        // Each button's page is read from its "pageIndex" property at click time. The connections
        // are kept in navConnections so DisconnectAll can remove them before a later Start adds
        // new ones.
        for (QPushButton* button : navButtons) {
            navConnections.push_back(connect(
                button, &QPushButton::clicked, this,
                Deferred("navigation", [this, button] { RequestPage(button->property("pageIndex").toInt()); })));
        }
        for (QShortcut* shortcut : pageShortcuts) {
            navConnections.push_back(connect(
                shortcut, &QShortcut::activated, this,
                Deferred("navigation", [this, shortcut] { RequestPage(shortcut->property("pageIndex").toInt()); })));
        }
        navConnections.push_back(
            connect(refreshShortcut, &QShortcut::activated, this, Deferred("refresh", [this] { ManualRefresh(); })));
        navConnections.push_back(
            connect(closeShortcut, &QShortcut::activated, this, Deferred("close", [this] { close(); })));
        // The timer lambdas skip Deferred; RefreshTick and StatusTick compare this captured
        // generation themselves.
        const uint64_t generation = startGeneration;
        refreshTimerConnection =
            connect(refreshTimer, &QTimer::timeout, this, [this, generation] { RefreshTick(generation); });
        statusTimerConnection =
            connect(statusTimer, &QTimer::timeout, this, [this, generation] { StatusTick(generation); });
        // A nonzero token still held is reused rather than subscribing a second time.
        if (ShouldSubscribe(shell != nullptr, stateSubscriptionToken != 0)) {
            // The callback may run on any thread. It holds only a weak pointer to the link and
            // never the window itself, and it reaches the window only through a queued call.
            std::weak_ptr<SubscriberLink> link = subscriberLink;
            stateSubscriptionToken = shell->SubscribeStateChanges([link, generation] {
                // An expired link means the window is already destroyed, so nothing is posted.
                const std::shared_ptr<SubscriberLink> held = link.lock();
                if (held == nullptr) return;
                // The lock is held across the post, so the window pointer read here cannot be
                // cleared until invokeMethod has queued the call.
                const std::lock_guard<std::mutex> lock(held->lock);
                if (held->window == nullptr) return;
                QPointer<DesktopMainWindow> window(held->window);
                // The queued lambda repeats the QPointer, `started` and generation checks, because
                // the window may stop or restart before the queue reaches it. Then it runs a
                // non-forced refresh.
                QMetaObject::invokeMethod(
                    held->window,
                    [window, generation] {
                        if (window.isNull() || !window->started || window->startGeneration != generation) return;
                        window->Guarded("state change", [&window] { window->RefreshPresentation(false); });
                    },
                    Qt::QueuedConnection);
            });
            // A zero token means no subscription was made; throwing goes through the catch, which
            // undoes the connections made above.
            if (stateSubscriptionToken == 0) {
                throw std::runtime_error("Desktop main window failed to subscribe to shell state changes");
            }
        }

        // Starting from the default language means an apply step that comes before
        // kStartTakePresentation still has a language for its texts.
        DesktopPresentation presentation;
        presentation.status.configuration.languageCode = GetDefaultLanguage();
        int page = 0;
        // After every step except scheduling, the loop checks that the shell still runs, since
        // shell calls and showing the window can let it stop part-way.
        for (int32_t step : plan.steps) {
            switch (step) {
                case kStartFullRefresh:
                    shell->RefreshFromAgent();
                    break;
                case kStartTakePresentation:
                    presentation = shell->GetPresentation();
                    break;
                case kStartApplyPresentation:
                    ApplyPresentation(presentation);
                    break;
                case kStartReadSelectedPage:
                    page = shell->GetSelectedPage();
                    break;
                case kStartSelectPage:
                    SelectPage(page);
                    break;
                // Until this step, Deferred calls, queued state changes and timer ticks all see
                // `started` false and return without acting.
                case kStartMarkStarted:
                    started = true;
                    break;
                case kStartSyncVisibility:
                    SyncVisibility();
                    break;
                case kStartPlanTimers:
                    PlanTimers();
                    break;
                // The single-shots are wrapped in Deferred, so they lapse on Stop. `continue`
                // skips the running check, since scheduling touches no shell.
                case kStartScheduleRefreshes:
                    for (int delay : StartupFullRefreshDelays()) ScheduleSingleShot(delay, RefreshMode::kFull);
                    for (int delay : StartupStatusRefreshDelays()) ScheduleSingleShot(delay, RefreshMode::kStatus);
                    continue;
            }
            // If the shell stopped, the abort plan is chosen by whether `started` was already set.
            // A kAbortFail step throws into the catch below, which cleans up.
            if (ShellRuns()) continue;
            for (int32_t abortStep : PlanWindowStartAbort(started)) {
                switch (abortStep) {
                    case kAbortSelectFirstPage:
                        SelectPage(0);
                        break;
                    case kAbortPlanTimers:
                        PlanTimers();
                        break;
                    case kAbortSyncVisibility:
                        SyncVisibility();
                        break;
                    case kAbortFail:
                        throw std::runtime_error("Desktop main window startup interrupted by shell shutdown");
                }
            }
        }
    } catch (...) {
        // Once `started` is set, the full Stop is needed (page reset, hide, copy feedback); before
        // that, only the lighter undo runs.
        StopAfterFailedStart();
        throw;
    }
}

// Unlike Stop, this leaves the page and visibility alone. It bumps the generation so calls posted
// or scheduled during the failed start lapse.
void DesktopMainWindow::StopAfterFailedStart() {
    if (started) {
        Stop();
        return;
    }
    ++startGeneration;
    DisconnectAll();
    refreshTimer->stop();
    statusTimer->stop();
    // The token is zeroed so a later Start subscribes afresh.
    if (ShouldUnsubscribe(shell != nullptr, stateSubscriptionToken != 0)) {
        shell->UnsubscribeStateChanges(stateSubscriptionToken);
        stateSubscriptionToken = 0;
    }
}

// Disconnecting an empty QMetaObject::Connection does nothing, so this can run after a partial
// start or repeatedly.
void DesktopMainWindow::DisconnectAll() {
    for (const QMetaObject::Connection& connection : navConnections) disconnect(connection);
    navConnections.clear();
    disconnect(refreshTimerConnection);
    disconnect(statusTimerConnection);
    refreshTimerConnection = {};
    statusTimerConnection = {};
}

// `startGeneration` and `started` change first, so anything that fires during the rest of Stop is
// dropped. Bumping copyFeedbackGeneration voids a pending restore of the copy button text.
void DesktopMainWindow::Stop() {
    ++startGeneration;
    started = false;
    ++copyFeedbackGeneration;
    copyFeedbackActive = false;
    DisconnectAll();
    if (refreshTimer != nullptr) refreshTimer->stop();
    if (statusTimer != nullptr) statusTimer->stop();
    SelectPage(0);
    hide();
    if (ShouldUnsubscribe(shell != nullptr, stateSubscriptionToken != 0)) {
        // The token is cleared before the shell call, so a Stop re-entered during
        // UnsubscribeStateChanges finds no token and does not unsubscribe twice.
        const uint64_t token = stateSubscriptionToken;
        stateSubscriptionToken = 0;
        shell->UnsubscribeStateChanges(token);
    }
}

// The public slot always forces the refresh; internal callers pass false.
void DesktopMainWindow::RefreshPresentation() {
    Guarded("refresh", [this] { RefreshPresentation(true); });
}

// The `force` flag, the connection state and the page decide whether the page is read and whether
// the agent is pulled first. Then the presentation is taken and applied, the shell's page is
// selected, and visibility is synced. stillRuns is checked between each step. When it finds the
// shell stopped, it replans the timers and syncs visibility before the refresh returns false.
bool DesktopMainWindow::RefreshPresentation(bool force) {
    if (!started || shell == nullptr) return false;
    // Planned first so timer intervals follow the current connection and page even when the
    // refresh returns early.
    PlanTimers();
    const auto stillRuns = [this] {
        if (ShellRuns()) return true;
        PlanTimers();
        SyncVisibility();
        return false;
    };
    if (!stillRuns()) return false;
    const bool connected = shell->IsAgentConnected();
    if (!stillRuns()) return false;
    // Stays 0 when ReadsSelectedPage says the page need not be read.
    int page = 0;
    if (ReadsSelectedPage(force, connected)) {
        page = shell->GetSelectedPage();
        if (!stillRuns()) return false;
    }
    // A failed agent pull ends the refresh without applying, so the previous contents stay on
    // screen.
    if (NeedsFullRefresh(force, connected, page) && !RefreshFromAgentGuarded(RefreshMode::kFull, false, false)) {
        return false;
    }
    DesktopPresentation presentation;
    presentation = shell->GetPresentation();
    if (!stillRuns()) return false;
    ApplyPresentation(presentation);
    if (!stillRuns()) return false;
    // Read again after applying, since the shell's current selection is what the stack must show.
    page = shell->GetSelectedPage();
    if (!stillRuns()) return false;
    SelectPage(page);
    if (!stillRuns()) return false;
    SyncVisibility();
    return stillRuns();
}

// kFull pulls everything from the agent; kStatus pulls only the status. `reapply` feeds the
// outcome plan. `alert` lets the failure plan show an error box: ManualRefresh passes true, while
// timers and scheduled shots pass false.
bool DesktopMainWindow::RefreshFromAgentGuarded(RefreshMode mode, bool reapply, bool alert) {
    const ActionStepPlan start = PlanRefreshStart(shell != nullptr, ShellRuns());
    // When the refresh cannot start, a plan with steps asks for one non-forced refresh, so the
    // window shows the stopped shell.
    if (start.value == kRefreshStop) {
        if (!start.steps.empty()) RefreshPresentation(false);
        return false;
    }
    std::string message;
    bool known = true;
    try {
        if (mode == RefreshMode::kFull) {
            shell->RefreshFromAgent();
        } else {
            shell->RefreshStatus();
        }
        const ActionStepPlan outcome = PlanRefreshOutcome(started, ShellRuns(), reapply);
        for (int32_t step : outcome.steps) {
            // The step's value is not needed: each outcome step means one non-forced refresh.
            static_cast<void>(step);
            RefreshPresentation(false);
        }
        // True only when the outcome plan's value is kRefreshResultTrue; every failure path
        // returns false.
        return outcome.value == kRefreshResultTrue;
    } catch (const std::exception& error) {
        message = error.what();
    } catch (...) {
        known = false;
    }
    // A non-standard exception leaves `message` empty and `known` false, so the warning line says
    // the error is unknown.
    const MessageBoxPlan failure =
        PlanRefreshFailure(mode == RefreshMode::kFull, alert, started, message, CurrentLanguage());
    for (int32_t step : failure.steps) {
        switch (step) {
            case kRefreshFailureErrorBox: {
                MessageBoxDescriptor box = BuildErrorMessageBox(message, CurrentLanguage());
                ShowMessageBox(box);
                break;
            }
            case kRefreshFailureWarningLine:
                if (known) {
                    qWarning("Desktop shell refresh failed: %s", message.c_str());
                } else {
                    qWarning("Desktop shell refresh failed with an unknown error");
                }
                break;
            case kRefreshFailureRefreshPresentation:
                RefreshPresentation(false);
                break;
        }
    }
    return false;
}

// Also called directly by PlanTimers for kTimerTickNow. When the shell does not run, the plan gets
// false and page 0 without any shell call.
void DesktopMainWindow::RefreshTick(uint64_t generation) {
    Guarded("refresh timer", [this, generation] {
        if (!started || generation != startGeneration) return;
        const bool runs = ShellRuns();
        const StepList steps =
            PlanRefreshTick(runs, runs && shell->IsAgentConnected(), runs ? shell->GetSelectedPage() : 0);
        for (int32_t step : steps) {
            if (step == kTickRefreshPresentation) {
                RefreshPresentation(false);
            } else {
                RefreshFromAgentGuarded(RefreshMode::kFull, true, false);
            }
        }
    });
}

// A status-only pull while the shell runs. Otherwise a non-forced refresh, whose stillRuns stops
// the timers and syncs visibility.
void DesktopMainWindow::StatusTick(uint64_t generation) {
    Guarded("status timer", [this, generation] {
        if (!started || generation != startGeneration) return;
        if (ShellRuns()) {
            RefreshFromAgentGuarded(RefreshMode::kStatus, true, false);
        } else {
            RefreshPresentation(false);
        }
    });
}

// The work is wrapped in Deferred when scheduled, so it carries this start's generation. Passing
// `this` as context also drops the shot if the window is destroyed first.
void DesktopMainWindow::ScheduleSingleShot(int delayMilliseconds, RefreshMode mode) {
    QTimer::singleShot(delayMilliseconds, this, Deferred("scheduled refresh", [this, mode] {
                           if (ShellRuns()) {
                               RefreshFromAgentGuarded(mode, true, false);
                           } else {
                               RefreshPresentation(false);
                           }
                       }));
}

void DesktopMainWindow::PlanTimers() {
    // Does nothing before `started` is set or without both timers and a shell.
    if (!started || refreshTimer == nullptr || statusTimer == nullptr || shell == nullptr) return;
    const auto stopBoth = [this] {
        refreshTimer->stop();
        statusTimer->stop();
        SyncVisibility();
    };
    if (!ShellRuns()) {
        stopBoth();
        return;
    }
    const bool connected = shell->IsAgentConnected();
    const int page = shell->GetSelectedPage();
    // Checked again because IsAgentConnected and GetSelectedPage are shell calls, and the shell
    // may stop during them.
    if (!ShellRuns()) {
        stopBoth();
        return;
    }
    // The timers' current active state and interval go in, so the plan can leave a timer that
    // already matches alone.
    const TimerPlan plan = desktop::PlanTimers(started, true, true, true, connected, page,
                                               {statusTimer->isActive(), statusTimer->interval()},
                                               {refreshTimer->isActive(), refreshTimer->interval()});
    for (int32_t step : plan.steps) {
        switch (step) {
            case kTimerStopStatus:
                statusTimer->stop();
                break;
            case kTimerSetStatusInterval:
                statusTimer->setInterval(plan.statusIntervalMilliseconds);
                break;
            case kTimerStartStatus:
                statusTimer->start();
                break;
            case kTimerStopRefresh:
                refreshTimer->stop();
                break;
            case kTimerSetRefreshInterval:
                refreshTimer->setInterval(plan.refreshIntervalMilliseconds);
                break;
            case kTimerStartRefresh:
                refreshTimer->start();
                break;
            // Runs a tick at once with the current generation, not on the next timeout.
            case kTimerTickNow:
                RefreshTick(startGeneration);
                break;
        }
        // Checked after each start step, so a shell that stops mid-plan never leaves a timer
        // running.
        if ((step == kTimerStartStatus || step == kTimerStartRefresh) && !ShellRuns()) {
            stopBoth();
            return;
        }
    }
    if (!ShellRuns()) stopBoth();
}

// The window should be visible only while the shell runs and reports the main window as visible;
// the plan compares that with isVisible().
void DesktopMainWindow::SyncVisibility() {
    const bool runs = ShellRuns();
    const bool wanted = runs && shell->IsMainWindowVisible();
    const auto stopTimers = [this] {
        if (refreshTimer != nullptr) refreshTimer->stop();
        if (statusTimer != nullptr) statusTimer->stop();
    };
    for (int32_t step : PlanSyncVisibility(runs, wanted, isVisible())) {
        switch (step) {
            case kVisibilityStopTimers:
                stopTimers();
                break;
            case kVisibilityShow:
                show();
                break;
            case kVisibilityHide:
                hide();
                break;
        }
        // Showing and hiding run the toolkit's events, during which the shell may stop.
        if (step != kVisibilityStopTimers && !ShellRuns()) {
            stopTimers();
            if (isVisible()) hide();
            return;
        }
    }
}

// `runs` is taken once, before the loop. If the shell was running then and stops part-way, one
// non-forced refresh shows that, and no further step runs.
void DesktopMainWindow::RequestPage(int index) {
    const bool runs = ShellRuns();
    for (int32_t step : PlanPageRequest(runs, index)) {
        switch (step) {
            case kPageRequestSelectInShell:
                shell->SelectPage(index);
                break;
            case kPageRequestSelectInWindow:
                SelectPage(index);
                break;
            case kPageRequestFullRefresh:
                // A failed full pull ends the request; later steps, such as the presentation
                // refresh, are skipped.
                if (!RefreshFromAgentGuarded(RefreshMode::kFull, true, false)) return;
                break;
            case kPageRequestRefreshPresentation:
                RefreshPresentation(false);
                break;
        }
        if (runs && !ShellRuns()) {
            RefreshPresentation(false);
            return;
        }
    }
}

// The only refresh that passes alert = true, so an agent failure here may show an error box; timer
// failures only log.
void DesktopMainWindow::ManualRefresh() {
    const bool runs = ShellRuns();
    const int page = runs ? shell->GetSelectedPage() : 0;
    for (int32_t step : PlanManualRefresh(started, shell != nullptr, runs, page)) {
        if (step == kManualRefreshPresentation) {
            RefreshPresentation(false);
        } else {
            RefreshFromAgentGuarded(RefreshMode::kFull, true, true);
        }
    }
}

// `kind` goes to every plan. kActionNothing does nothing; kActionRefreshOnly only refreshes. The
// steps may check administrator rights, remember the protection state and run `operation`. Returns
// true only when every step finished without throwing. The follow-up may refresh, or schedule
// status single-shots at the plan's delays.
bool DesktopMainWindow::RunAction(int32_t kind, const std::function<void(DesktopShellApplication&)>& operation) {
    const ActionStepPlan plan = PlanActionStart(started, shell != nullptr, ShellRuns(), kind);
    if (plan.value == kActionNothing) return false;
    if (plan.value == kActionRefreshOnly) {
        RefreshPresentation(false);
        return false;
    }
    std::string message;
    try {
        bool protectionWasEnabled = false;
        for (int32_t step : plan.steps) {
            switch (step) {
                // EnsureAdministrator returns true only when already elevated, so without rights
                // the operation never runs in this process.
                case kActionEnsureAdministrator:
                    if (!EnsureAdministrator()) {
                        RefreshPresentation(false);
                        return false;
                    }
                    break;
                case kActionRememberProtection:
                    // Remembered before the operation runs, because the follow-up plan depends on
                    // whether protection was enabled beforehand.
                    protectionWasEnabled = shell->IsProtectionEnabled();
                    if (!ShellRuns()) {
                        RefreshPresentation(false);
                        return false;
                    }
                    break;
                case kActionRunOperation:
                    operation(*shell);
                    break;
            }
        }
        const RefreshSchedule followUp = PlanActionFollowUp(ShellRuns(), kind, protectionWasEnabled);
        for (int32_t step : followUp.steps) {
            if (step == kFollowUpRefreshPresentation) {
                RefreshPresentation(false);
            } else {
                for (int delay : followUp.delaysMilliseconds) ScheduleSingleShot(delay, RefreshMode::kStatus);
            }
        }
        return true;
    } catch (const std::exception& error) {
        message = error.what();
    } catch (...) {
        // Non-standard exceptions reach the failure plan with an empty message.
        message.clear();
    }
    const MessageBoxPlan failure = PlanActionFailure(started, message, CurrentLanguage());
    for (int32_t step : failure.steps) {
        if (step == kActionFailureErrorBox) {
            ShowMessageBox(BuildErrorMessageBox(message, CurrentLanguage()));
        } else {
            RefreshPresentation(false);
        }
    }
    return false;
}

// If not already administrator, asks first. On Yes, it starts this executable elevated with this
// process's id in the --elevated-restart-parent argument. kElevationQuit closes the process
// handle, if any, and quits the application; other outcome steps show the failure box. Every path
// after the check returns false.
bool DesktopMainWindow::EnsureAdministrator() {
    platform::IDesktopSystem& system = platform::SystemDesktop();
    if (system.IsAdministrator()) return true;
    const std::string language = CurrentLanguage();
    if (ShowMessageBox(BuildElevationPrompt(language)) != kButtonYes) return false;
    uint32_t error = 0;
    const platform::NativeHandle process =
        system.StartElevated(QCoreApplication::applicationFilePath().toStdString(),
                             "--elevated-restart-parent=" + std::to_string(QCoreApplication::applicationPid()), error);
    for (int32_t step : PlanElevationOutcome(error)) {
        if (step == kElevationQuit) {
            if (process != nullptr) system.CloseObject(process);
            QCoreApplication::quit();
        } else {
            ShowMessageBox(BuildElevationFailedBox(language));
        }
    }
    return false;
}

// Icon kinds other than warning and question map to Critical, and default buttons other than Yes
// and No map to Ok. Button texts come from the current language.
int DesktopMainWindow::ShowMessageBox(const MessageBoxDescriptor& descriptor) {
    const MainWindowTexts& texts = GetMainWindowTexts(CurrentLanguage());
    QMessageBox box(this);
    switch (descriptor.iconKind) {
        case kIconWarning:
            box.setIcon(QMessageBox::Warning);
            break;
        case kIconQuestion:
            box.setIcon(QMessageBox::Question);
            break;
        default:
            box.setIcon(QMessageBox::Critical);
            break;
    }
    box.setWindowTitle(Text(descriptor.title));
    box.setText(Text(descriptor.text));
    box.setTextFormat(descriptor.textFormat == kRichText ? Qt::RichText : Qt::PlainText);
    if (descriptor.buttons == kButtonsYesNo) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.button(QMessageBox::Yes)->setText(Text(texts.yes));
        box.button(QMessageBox::No)->setText(Text(texts.no));
    } else {
        box.setStandardButtons(QMessageBox::Ok);
        box.button(QMessageBox::Ok)->setText(Text(texts.ok));
    }
    switch (descriptor.defaultButton) {
        case kButtonYes:
            box.setDefaultButton(QMessageBox::Yes);
            break;
        case kButtonNo:
            box.setDefaultButton(QMessageBox::No);
            break;
        default:
            box.setDefaultButton(QMessageBox::Ok);
            break;
    }
    // exec runs a nested event loop, so timers, shots and queued calls can fire while the box is
    // open; their generation and `started` checks still apply.
    const int answer = box.exec();
    // Any answer other than Yes or No is reported as kButtonOk.
    if (answer == QMessageBox::Yes) return kButtonYes;
    if (answer == QMessageBox::No) return kButtonNo;
    return kButtonOk;
}

// Zero is always accepted and gives deadline 0. A negative value needs both pause flags and a
// confirmed prompt, and gives deadline -1. A positive value needs pausing allowed, a nonzero
// maximum and seconds at or below it. Example: with a maximum of 3600, 900 gives now + 900, while
// 7200 is dropped silently.
void DesktopMainWindow::OnProtectionPauseRequested(int seconds) {
    Guarded("pause request", [this, seconds] {
        if (shell == nullptr) return;
        const agent_contract::AgentStatus status = shell->GetStatus().status;
        const bool allowed = status.protectionPauseAllowed;
        const uint32_t maximum = allowed ? status.protectionPauseMaxSeconds : 0;
        const bool indefinite = allowed && status.protectionPauseIndefiniteAllowed;
        const bool accepted =
            seconds == 0 || (allowed && ((seconds < 0 && indefinite) ||
                                         (seconds > 0 && maximum != 0 && static_cast<uint32_t>(seconds) <= maximum)));
        if (!accepted) return;
        int64_t deadline = 0;
        if (seconds < 0) {
            if (ShowMessageBox(BuildPauseConfirmation(CurrentLanguage())) != kButtonYes) return;
            deadline = -1;
        } else if (seconds > 0) {
            deadline = UnixSecondsNow() + seconds;
        }
        RunAction(kActionProtectionPause,
                  [deadline](DesktopShellApplication& application) { application.PauseProtection(deadline); });
    });
}

void DesktopMainWindow::OnNotificationsToggled(bool checked) {
    Guarded("notification setting", [this, checked] {
        RunAction(kActionNotificationSetting,
                  [checked](DesktopShellApplication& application) { application.SetNotificationsEnabled(checked); });
    });
}

// CanSelectLanguage checks the index along with `started`, the shell and both language buttons
// before it is cast to unsigned.
void DesktopMainWindow::OnLanguageIndexRequested(int index) {
    Guarded("language change", [this, index] {
        if (!CanSelectLanguage(started, shell != nullptr, swedishButton != nullptr && englishButton != nullptr,
                               index)) {
            return;
        }
        RunAction(kActionLanguage, [index](DesktopShellApplication& application) {
            application.SelectLanguage(static_cast<unsigned>(index));
        });
    });
}

void DesktopMainWindow::OnCopyDeviceIdentityClicked() {
    Guarded("computer id copy", [this] {
        const bool runs = ShellRuns();
        // The identity is read only while the shell runs and the window is started; otherwise the
        // plan gets an empty string.
        const std::string identity = runs && started ? shell->GetPresentation().fullComputerId : std::string();
        const TextStepPlan plan = PlanCopyComputerId(started, deviceIdLabel != nullptr, runs, identity);
        for (int32_t step : plan.steps) {
            // A refresh step ends the copy; any other step copies the plan's text and shows the
            // "Copied" caption.
            if (step == kCopyRefreshPresentation) {
                RefreshPresentation(false);
                return;
            }
            QGuiApplication::clipboard()->setText(Text(plan.text));
            // Each copy bumps the generation, so after two clicks within 1500 ms only the second
            // timer restores the caption. Stop also bumps it, voiding a pending restore.
            const uint64_t feedback = ++copyFeedbackGeneration;
            copyFeedbackActive = true;
            copyIdButton->setText(Text(GetMainWindowTexts(CurrentLanguage()).copied));
            QPointer<DesktopMainWindow> window(this);
            QTimer::singleShot(kCopyFeedbackMilliseconds, this, [window, feedback] {
                if (window.isNull() || !window->started || window->copyFeedbackGeneration != feedback) return;
                window->Guarded("copy feedback", [&window] {
                    window->copyFeedbackActive = false;
                    window->copyIdButton->setText(Text(GetMainWindowTexts(window->CurrentLanguage()).copy));
                });
            });
        }
        // A shell that stopped during the copy still gets the window refreshed.
        if (!ShellRuns()) RefreshPresentation(false);
    });
}

void DesktopMainWindow::OnCopyBlockDetailsRequested(QString details) {
    Guarded("details copy", [this, &details] {
        // Text that is only whitespace is not copied.
        if (started && !details.trimmed().isEmpty()) QGuiApplication::clipboard()->setText(details);
    });
}

void DesktopMainWindow::OnCopySupportInformationRequested() {
    Guarded("support information copy", [this] {
        // Needs the About page's root object, since the feedback is written to its properties.
        QObject* root = aboutView == nullptr ? nullptr : aboutView->rootObject();
        if (!started || shell == nullptr || root == nullptr) return;
        const std::string information = shell->GetSupportInformation();
        if (!ShellRuns()) {
            RefreshPresentation(false);
            return;
        }
        const MainWindowTexts& texts = GetMainWindowTexts(CurrentLanguage());
        std::string feedback = texts.supportInformationUnavailable;
        // An empty string leaves the clipboard untouched and shows the "unavailable" text instead.
        if (!information.empty()) {
            QGuiApplication::clipboard()->setText(Text(information));
            feedback = texts.supportInformationCopied;
        }
        BindPageProperty(root, "supportFeedbackText", Text(feedback), "about");
        // The serial grows on each request, so the page gets a new value even when the feedback
        // text repeats.
        BindPageProperty(root, "supportFeedbackSerial", ++supportFeedbackSerial, "about");
    });
}

}  // namespace qvsky::desktop
