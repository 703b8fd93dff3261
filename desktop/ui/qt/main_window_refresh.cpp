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
#include "desktop/ui/qt/event_loop_guard.h"
#include "desktop/ui/qt/main_window.h"
#include "desktop/ui/qt/page_host.h"
#include "desktop/ui/qt/qt_text.h"
#include "desktop/ui/theme.h"
#include "desktop/ui/ui_texts.h"
#include "desktop/ui/window_plans.h"
#include "platform/desktop_system/desktop_system.h"

namespace qvsky::desktop {
namespace {

int64_t UnixSecondsNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// How long the copy button says "Copied".
constexpr int kCopyFeedbackMilliseconds = 1500;

}  // namespace

void DesktopMainWindow::Guarded(const char* what, const std::function<void()>& work) {
    RunGuarded("Desktop main window", what, work);
}

std::function<void()> DesktopMainWindow::Deferred(const char* what, std::function<void()> work) {
    QPointer<DesktopMainWindow> window(this);
    const uint64_t generation = startGeneration;
    return [window, generation, what, work = std::move(work)] {
        if (window.isNull() || !window->started || window->startGeneration != generation) return;
        window->Guarded(what, work);
    };
}

std::string DesktopMainWindow::CurrentLanguage() const {
    if (!ShellRuns()) return GetDefaultLanguage();
    return NormalizeUiLanguage(shell->GetStatus().configuration.languageCode);
}

void DesktopMainWindow::Start() {
    const ActionStepPlan plan = PlanWindowStart(started, shell != nullptr, ShellRuns());
    if (plan.value == kWindowStartNothing) return;
    if (plan.value == kWindowStartFail) {
        throw std::runtime_error("Desktop main window requires a running shell before startup");
    }
    try {
        ++startGeneration;
        for (QPushButton* button : navButtons) {
            navConnections.push_back(connect(button, &QPushButton::clicked, this, Deferred("navigation", [this, button] {
                RequestPage(button->property("pageIndex").toInt());
            })));
        }
        for (QShortcut* shortcut : pageShortcuts) {
            navConnections.push_back(connect(shortcut, &QShortcut::activated, this, Deferred("navigation", [this, shortcut] {
                RequestPage(shortcut->property("pageIndex").toInt());
            })));
        }
        navConnections.push_back(
            connect(refreshShortcut, &QShortcut::activated, this, Deferred("refresh", [this] { ManualRefresh(); })));
        navConnections.push_back(
            connect(closeShortcut, &QShortcut::activated, this, Deferred("close", [this] { close(); })));
        const uint64_t generation = startGeneration;
        refreshTimerConnection = connect(refreshTimer, &QTimer::timeout, this, [this, generation] { RefreshTick(generation); });
        statusTimerConnection = connect(statusTimer, &QTimer::timeout, this, [this, generation] { StatusTick(generation); });
        if (ShouldSubscribe(shell != nullptr, stateSubscriptionToken != 0)) {
            std::weak_ptr<SubscriberLink> link = subscriberLink;
            stateSubscriptionToken = shell->SubscribeStateChanges([link, generation] {
                const std::shared_ptr<SubscriberLink> held = link.lock();
                if (held == nullptr) return;
                const std::lock_guard<std::mutex> lock(held->lock);
                if (held->window == nullptr) return;
                QPointer<DesktopMainWindow> window(held->window);
                QMetaObject::invokeMethod(
                    held->window,
                    [window, generation] {
                        if (window.isNull() || !window->started || window->startGeneration != generation) return;
                        window->Guarded("state change", [&window] { window->RefreshPresentation(false); });
                    },
                    Qt::QueuedConnection);
            });
            if (stateSubscriptionToken == 0) {
                throw std::runtime_error("Desktop main window failed to subscribe to shell state changes");
            }
        }

        DesktopPresentation presentation;
        presentation.status.configuration.languageCode = GetDefaultLanguage();
        int page = 0;
        for (int32_t step : plan.steps) {
            switch (step) {
                case 0:
                    shell->RefreshFromAgent();
                    break;
                case 1:
                    presentation = shell->GetPresentation();
                    break;
                case 2:
                    ApplyPresentation(presentation);
                    break;
                case 3:
                    page = shell->GetSelectedPage();
                    break;
                case 4:
                    SelectPage(page);
                    break;
                case 5:
                    started = true;
                    break;
                case 6:
                    SyncVisibility();
                    break;
                case 7:
                    PlanTimers();
                    break;
                default:
                    for (int delay : StartupFullRefreshDelays()) ScheduleSingleShot(delay, RefreshMode::kFull);
                    for (int delay : StartupStatusRefreshDelays()) ScheduleSingleShot(delay, RefreshMode::kStatus);
                    continue;
            }
            if (ShellRuns()) continue;
            for (int32_t abortStep : PlanWindowStartAbort(started)) {
                switch (abortStep) {
                    case 0:
                        SelectPage(0);
                        break;
                    case 1:
                        PlanTimers();
                        break;
                    case 2:
                        SyncVisibility();
                        break;
                    default:
                        throw std::runtime_error("Desktop main window startup interrupted by shell shutdown");
                }
            }
        }
    } catch (...) {
        StopAfterFailedStart();
        throw;
    }
}

void DesktopMainWindow::StopAfterFailedStart() {
    if (started) {
        Stop();
        return;
    }
    ++startGeneration;
    DisconnectAll();
    refreshTimer->stop();
    statusTimer->stop();
    if (ShouldUnsubscribe(shell != nullptr, stateSubscriptionToken != 0)) {
        shell->UnsubscribeStateChanges(stateSubscriptionToken);
        stateSubscriptionToken = 0;
    }
}

void DesktopMainWindow::DisconnectAll() {
    for (const QMetaObject::Connection& connection : navConnections) disconnect(connection);
    navConnections.clear();
    disconnect(refreshTimerConnection);
    disconnect(statusTimerConnection);
    refreshTimerConnection = {};
    statusTimerConnection = {};
}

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
        const uint64_t token = stateSubscriptionToken;
        stateSubscriptionToken = 0;
        shell->UnsubscribeStateChanges(token);
    }
}

void DesktopMainWindow::RefreshPresentation() {
    Guarded("refresh", [this] { RefreshPresentation(true); });
}

bool DesktopMainWindow::RefreshPresentation(bool force) {
    if (!started || shell == nullptr) return false;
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
    int page = 0;
    if (ReadsSelectedPage(force, connected)) {
        page = shell->GetSelectedPage();
        if (!stillRuns()) return false;
    }
    if (NeedsFullRefresh(force, connected, page) && !RefreshFromAgentGuarded(RefreshMode::kFull, false, false)) {
        return false;
    }
    DesktopPresentation presentation;
    presentation = shell->GetPresentation();
    if (!stillRuns()) return false;
    ApplyPresentation(presentation);
    if (!stillRuns()) return false;
    page = shell->GetSelectedPage();
    if (!stillRuns()) return false;
    SelectPage(page);
    if (!stillRuns()) return false;
    SyncVisibility();
    return stillRuns();
}

bool DesktopMainWindow::RefreshFromAgentGuarded(RefreshMode mode, bool reapply, bool alert) {
    const ActionStepPlan start = PlanRefreshStart(shell != nullptr, ShellRuns());
    if (start.value == 0) {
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
            static_cast<void>(step);
            RefreshPresentation(false);
        }
        return outcome.value == 1;
    } catch (const std::exception& error) {
        message = error.what();
    } catch (...) {
        known = false;
    }
    const MessageBoxPlan failure =
        PlanRefreshFailure(mode == RefreshMode::kFull, alert, started, message, CurrentLanguage());
    for (int32_t step : failure.steps) {
        switch (step) {
            case 0: {
                MessageBoxDescriptor box = BuildErrorMessageBox(message, CurrentLanguage());
                ShowMessageBox(box);
                break;
            }
            case 1:
                if (known) {
                    qWarning("Desktop shell refresh failed: %s", message.c_str());
                } else {
                    qWarning("Desktop shell refresh failed with an unknown error");
                }
                break;
            default:
                RefreshPresentation(false);
                break;
        }
    }
    return false;
}

void DesktopMainWindow::RefreshTick(uint64_t generation) {
    Guarded("refresh timer", [this, generation] {
        if (!started || generation != startGeneration) return;
        const bool runs = ShellRuns();
        const StepList steps = PlanRefreshTick(runs, runs && shell->IsAgentConnected(),
                                               runs ? shell->GetSelectedPage() : 0);
        for (int32_t step : steps) {
            if (step == 0) {
                RefreshPresentation(false);
            } else {
                RefreshFromAgentGuarded(RefreshMode::kFull, true, false);
            }
        }
    });
}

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
    if (!ShellRuns()) {
        stopBoth();
        return;
    }
    const TimerPlan plan =
        desktop::PlanTimers(started, true, true, true, connected, page, {statusTimer->isActive(), statusTimer->interval()},
                   {refreshTimer->isActive(), refreshTimer->interval()});
    for (int32_t step : plan.steps) {
        switch (step) {
            case 0:
                statusTimer->stop();
                break;
            case 1:
                statusTimer->setInterval(plan.statusIntervalMilliseconds);
                break;
            case 2:
                statusTimer->start();
                break;
            case 3:
                refreshTimer->stop();
                break;
            case 4:
                refreshTimer->setInterval(plan.refreshIntervalMilliseconds);
                break;
            case 5:
                refreshTimer->start();
                break;
            default:
                RefreshTick(startGeneration);
                break;
        }
        if ((step == 2 || step == 5) && !ShellRuns()) {
            stopBoth();
            return;
        }
    }
    if (!ShellRuns()) stopBoth();
}

void DesktopMainWindow::SyncVisibility() {
    const bool runs = ShellRuns();
    const bool wanted = runs && shell->IsMainWindowVisible();
    for (int32_t step : PlanSyncVisibility(runs, wanted, isVisible())) {
        switch (step) {
            case 0:
                if (refreshTimer != nullptr) refreshTimer->stop();
                if (statusTimer != nullptr) statusTimer->stop();
                break;
            case 1:
                show();
                break;
            default:
                hide();
                break;
        }
    }
}

void DesktopMainWindow::RequestPage(int index) {
    bool shellStopped = false;
    for (int32_t step : PlanPageRequest(ShellRuns(), index)) {
        switch (step) {
            case 0:
                shell->SelectPage(index);
                break;
            case 1:
                SelectPage(index);
                break;
            case 2:
                if (!RefreshFromAgentGuarded(RefreshMode::kFull, true, false)) return;
                break;
            default:
                RefreshPresentation(false);
                break;
        }
        shellStopped = shellStopped || !ShellRuns();
    }
    if (shellStopped) RefreshPresentation(false);
}

void DesktopMainWindow::ManualRefresh() {
    const bool runs = ShellRuns();
    const int page = runs ? shell->GetSelectedPage() : 0;
    for (int32_t step : PlanManualRefresh(started, shell != nullptr, runs, page)) {
        if (step == 0) {
            RefreshPresentation(false);
        } else {
            RefreshFromAgentGuarded(RefreshMode::kFull, true, true);
        }
    }
}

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
                case 0:
                    if (!EnsureAdministrator()) {
                        RefreshPresentation(false);
                        return false;
                    }
                    break;
                case 1:
                    protectionWasEnabled = shell->IsProtectionEnabled();
                    if (!ShellRuns()) {
                        RefreshPresentation(false);
                        return false;
                    }
                    break;
                default:
                    operation(*shell);
                    break;
            }
        }
        const RefreshSchedule followUp = PlanActionFollowUp(ShellRuns(), kind, protectionWasEnabled);
        for (int32_t step : followUp.steps) {
            if (step == 0) {
                RefreshPresentation(false);
            } else {
                for (int delay : followUp.delaysMilliseconds) ScheduleSingleShot(delay, RefreshMode::kStatus);
            }
        }
        return true;
    } catch (const std::exception& error) {
        message = error.what();
    } catch (...) {
        message.clear();
    }
    const MessageBoxPlan failure = PlanActionFailure(started, message, CurrentLanguage());
    for (int32_t step : failure.steps) {
        if (step == 0) {
            ShowMessageBox(BuildErrorMessageBox(message, CurrentLanguage()));
        } else {
            RefreshPresentation(false);
        }
    }
    return false;
}

bool DesktopMainWindow::EnsureAdministrator() {
    platform::IDesktopSystem& system = platform::SystemDesktop();
    if (system.IsAdministrator()) return true;
    const std::string language = CurrentLanguage();
    if (ShowMessageBox(BuildElevationPrompt(language)) != kAnswerYes) return false;
    uint32_t error = 0;
    const platform::NativeHandle process =
        system.StartElevated(QCoreApplication::applicationFilePath().toStdString(),
                                     "--elevated-restart-parent=" + std::to_string(QCoreApplication::applicationPid()),
                                     error);
    for (int32_t step : PlanElevationOutcome(error)) {
        if (step == 1) {
            if (process != nullptr) system.CloseObject(process);
            QCoreApplication::quit();
        } else {
            ShowMessageBox(BuildElevationFailedBox(language));
        }
    }
    return false;
}

int DesktopMainWindow::ShowMessageBox(const MessageBoxDescriptor& descriptor) {
    const MainWindowTexts& texts = GetMainWindowTexts(CurrentLanguage());
    QMessageBox box(this);
    switch (descriptor.iconKind) {
        case 1:
            box.setIcon(QMessageBox::Warning);
            break;
        case 2:
            box.setIcon(QMessageBox::Question);
            break;
        default:
            box.setIcon(QMessageBox::Critical);
            break;
    }
    box.setWindowTitle(Text(descriptor.title));
    box.setText(Text(descriptor.text));
    box.setTextFormat(descriptor.textFormat == 1 ? Qt::RichText : Qt::PlainText);
    if (descriptor.buttons == 1) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.button(QMessageBox::Yes)->setText(Text(texts.yes));
        box.button(QMessageBox::No)->setText(Text(texts.no));
    } else {
        box.setStandardButtons(QMessageBox::Ok);
        box.button(QMessageBox::Ok)->setText(Text(texts.ok));
    }
    switch (descriptor.defaultButton) {
        case 1:
            box.setDefaultButton(QMessageBox::Yes);
            break;
        case 2:
            box.setDefaultButton(QMessageBox::No);
            break;
        default:
            box.setDefaultButton(QMessageBox::Ok);
            break;
    }
    const int answer = box.exec();
    if (answer == QMessageBox::Yes) return 1;
    if (answer == QMessageBox::No) return 2;
    return 0;
}

void DesktopMainWindow::OnProtectionPauseRequested(int seconds) {
    Guarded("pause request", [this, seconds] {
        if (shell == nullptr) return;
        const agent_contract::AgentStatus status = shell->GetStatus().status;
        const bool allowed = status.protectionPauseAllowed;
        const uint32_t maximum = allowed ? status.protectionPauseMaxSeconds : 0;
        const bool indefinite = allowed && status.protectionPauseIndefiniteAllowed;
        const bool accepted = seconds == 0 || (allowed && ((seconds < 0 && indefinite) ||
                                                           (seconds > 0 && maximum != 0 &&
                                                            static_cast<uint32_t>(seconds) <= maximum)));
        if (!accepted) return;
        int64_t deadline = 0;
        if (seconds < 0) {
            if (ShowMessageBox(BuildPauseConfirmation(CurrentLanguage())) != kAnswerYes) return;
            deadline = -1;
        } else if (seconds > 0) {
            deadline = UnixSecondsNow() + seconds;
        }
        RunAction(0, [deadline](DesktopShellApplication& application) { application.PauseProtection(deadline); });
    });
}

void DesktopMainWindow::OnNotificationsToggled(bool checked) {
    Guarded("notification setting", [this, checked] {
        RunAction(2, [checked](DesktopShellApplication& application) { application.SetNotificationsEnabled(checked); });
    });
}

void DesktopMainWindow::OnLanguageIndexRequested(int index) {
    Guarded("language change", [this, index] {
        if (!CanSelectLanguage(started, shell != nullptr, swedishButton != nullptr && englishButton != nullptr, index)) {
            return;
        }
        RunAction(8, [index](DesktopShellApplication& application) {
            application.SelectLanguage(static_cast<unsigned>(index));
        });
    });
}

void DesktopMainWindow::OnCopyDeviceIdentityClicked() {
    Guarded("computer id copy", [this] {
        const bool runs = ShellRuns();
        const std::string identity = runs && started ? shell->GetPresentation().fullComputerId : std::string();
        const TextStepPlan plan = PlanCopyComputerId(started, deviceIdLabel != nullptr, runs, identity);
        for (int32_t step : plan.steps) {
            if (step == 0) {
                RefreshPresentation(false);
                return;
            }
            QGuiApplication::clipboard()->setText(Text(plan.text));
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
        if (!ShellRuns()) RefreshPresentation(false);
    });
}

void DesktopMainWindow::OnCopyBlockDetailsRequested(QString details) {
    Guarded("details copy", [this, &details] {
        if (started && !details.trimmed().isEmpty()) QGuiApplication::clipboard()->setText(details);
    });
}

void DesktopMainWindow::OnCopySupportInformationRequested() {
    Guarded("support information copy", [this] {
        QObject* root = aboutView == nullptr ? nullptr : aboutView->rootObject();
        if (!started || shell == nullptr || root == nullptr) return;
        const std::string information = shell->GetSupportInformation();
        if (!ShellRuns()) {
            RefreshPresentation(false);
            return;
        }
        const MainWindowTexts& texts = GetMainWindowTexts(CurrentLanguage());
        std::string feedback = texts.supportInformationUnavailable;
        if (!information.empty()) {
            QGuiApplication::clipboard()->setText(Text(information));
            feedback = texts.supportInformationCopied;
        }
        BindPageProperty(root, "supportFeedbackText", Text(feedback), "about");
        BindPageProperty(root, "supportFeedbackSerial", ++supportFeedbackSerial, "about");
    });
}

}  // namespace qvsky::desktop
