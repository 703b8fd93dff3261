/*
 * Drives the system tray icon, its menu and the notification popup from a shell application, and
 * turns tray, popup and timer signals into shell calls. Start connects the signals and timers,
 * subscribes to shell changes and runs the startup steps. Stop undoes all of that and applies the
 * stopped state. A generation counter is raised by both, so every connected lambda and queued
 * shell callback acts only during the start that created it. The order of work comes from plan
 * functions, and between steps the code asks again whether the shell still runs, syncing the tray
 * to a stopped state once it does not.
 */
#include "desktop/ui/qt/tray_controller.h"

#include <QAction>
#include <QApplication>
#include <QColor>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPen>
#include <QPixmap>
#include <QRectF>
#include <QTimer>
#include <QWidget>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/shell/shell_application.h"
#include "desktop/texts/text_catalog.h"
#include "desktop/texts/theme.h"
#include "desktop/ui/qt/event_loop_guard.h"
#include "desktop/ui/qt/notification_popup.h"
#include "desktop/ui/qt/qt_text.h"
#include "desktop/ui/tray_plans.h"

namespace qvsky::desktop {
namespace {

// Messages of the exceptions thrown out of Start.
constexpr char kNotRunning[] = "Desktop tray requires a running shell before startup";
constexpr char kStateSubscriptionFailed[] = "Desktop tray failed to subscribe to shell state changes";
constexpr char kNotificationSubscriptionFailed[] = "Desktop tray failed to subscribe to shell notification changes";
constexpr char kInterrupted[] = "Desktop tray startup interrupted by shell shutdown";

// The "Blocks" page, where "View Details" leads.
constexpr int kBlocksPage = 2;

// The status badge: a ringed dot in the lower right corner of the 32 x 32 icon.
constexpr int kIconSize = 32;
constexpr char kBadgeRingColor[] = "#0a0a0a";
constexpr qreal kBadgeRingWidth = 2.0;
// The badge spans 20 to 31 in each direction. Half of the 2-pixel ring lies outside that
// rectangle, so the ring reaches from 19 to 32, the icon's edge.
const QRectF kBadgeRect(20.0, 20.0, 11.0, 11.0);

// Qt's reason becomes the code the activation plan expects; Unknown and any other reason become
// kActivationOther.
int32_t ActivationCode(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
        case QSystemTrayIcon::Trigger:
            return kActivationClick;
        case QSystemTrayIcon::DoubleClick:
            return kActivationDoubleClick;
        case QSystemTrayIcon::MiddleClick:
            return kActivationMiddleClick;
        case QSystemTrayIcon::Context:
            return kActivationContextMenu;
        default:
            return kActivationOther;
    }
}

// Resets the handle to empty after disconnecting, so a second call does nothing and Stop can run
// any number of times.
void Disconnect(QMetaObject::Connection& connection) {
    if (connection) {
        QObject::disconnect(connection);
    }
    connection = {};
}

}  // namespace

DesktopTrayController::DesktopTrayController(std::shared_ptr<DesktopShellApplication> shellApplication, QWidget* window,
                                             std::function<void()> refreshWindow, QObject* parent,
                                             TrayIconFactory makeTrayIcon)
    : QObject(parent),
      shell(std::move(shellApplication)),
      mainWindow(window),
      refreshMainWindow(std::move(refreshWindow)) {
    // A factory may return null. Then the tray has no icon and Start throws kNotRunning.
    trayIcon = makeTrayIcon ? makeTrayIcon(this) : new QSystemTrayIcon(this);
    if (trayIcon != nullptr) {
        trayIcon->setIcon(QApplication::windowIcon());
        trayIcon->setToolTip(Text(GetDesktopTheme().productName));
    }

    // The menu is parented to the main window, which then deletes it; with a null window the
    // destructor deletes it.
    menu = new QMenu(window);
    // Rows come from the default language's catalog. The action for the row with id 0 is kept as
    // openAction; if several rows have id 0, the last one wins. That action is the only one
    // ApplyTexts relabels and the only one ConnectUi connects.
    for (const MenuRow& row : BuildTextCatalog(GetDefaultLanguage()).menu) {
        QAction* action = menu->addAction(Text(row.text));
        if (row.id == 0) {
            openAction = action;
        }
    }
    if (trayIcon != nullptr) {
        trayIcon->setContextMenu(menu);
    }

    refreshTimer = new QTimer(this);
    // RunTrayStep restarts the timer with this same metric each time.
    refreshTimer->setInterval(GetUiMetrics()[ui_metric::kTrayRefreshIntervalMs]);
    autoHideTimer = new QTimer(this);
    autoHideTimer->setSingleShot(true);

    // The popup has no parent, so the destructor deletes it itself.
    popup = new DesktopNotificationPopup();
}

DesktopTrayController::~DesktopTrayController() {
    // Stop runs first, while the popup and the shell still exist, so the subscriptions are dropped
    // and the popup's connections cut before the popup is deleted.
    RunGuarded("Desktop tray", "stop", [this] { Stop(); });
    delete popup;
    popup = nullptr;
    // Without a main window the menu has no parent to delete it.
    if (menu != nullptr && menu->parent() == nullptr) {
        delete menu.data();
    }
    shell.reset();
}

// A second call while started does nothing. The generation is raised before anything is connected,
// so the new lambdas capture the new value and leftovers from an earlier start stop acting. On any
// exception, Stop undoes whatever part was done and the exception is rethrown, leaving started
// false.
void DesktopTrayController::Start() {
    if (started) {
        return;
    }
    // Nothing is connected or subscribed unless there is an icon and the shell is running.
    if (trayIcon == nullptr || shell == nullptr || !shell->IsRunning()) {
        throw std::runtime_error(kNotRunning);
    }
    ++generation;
    started = true;
    try {
        ConnectUi(generation);
        ConnectTimers(generation);
        SubscribeToShell(generation);
        RunStartupSteps();
    } catch (...) {
        Stop();
        throw;
    }
}

// Also valid when never started: empty connections and zero tokens are skipped. Raising the
// generation makes queued shell callbacks that are still in flight do nothing.
void DesktopTrayController::Stop() {
    ++generation;
    started = false;
    DisconnectUi();
    Disconnect(autoHideTimerConnection);
    Disconnect(refreshTimerConnection);
    if (shell != nullptr) {
        if (stateToken != 0) {
            shell->UnsubscribeStateChanges(stateToken);
            stateToken = 0;
        }
        if (notificationToken != 0) {
            shell->UnsubscribeNotificationChanges(notificationToken);
            notificationToken = 0;
        }
    }
    // ApplyStoppedState is used here rather than SyncTrayState, because started is already false
    // and SyncTrayState would return without doing anything.
    ApplyStoppedState();
}

// These public slots wrap the work in RunGuarded with a label. Unlike the lambdas that ConnectUi
// and ConnectTimers connect, they do not check the generation.
void DesktopTrayController::ShowMainWindow() {
    RunGuarded("Desktop tray", "open", [this] { OpenMainWindow(); });
}

void DesktopTrayController::OnRefreshTimer() {
    RunGuarded("Desktop tray", "refresh", [this] { RefreshTick(); });
}

void DesktopTrayController::OnTrayActivated(QSystemTrayIcon::ActivationReason reason) {
    RunGuarded("Desktop tray", "activation", [this, reason] { HandleActivation(ActivationCode(reason)); });
}

void DesktopTrayController::OnPopupPreviousRequested() {
    RunGuarded("Desktop tray", "popup action", [this] { HandlePopupAction(kPopupPrevious); });
}

void DesktopTrayController::OnPopupNextRequested() {
    RunGuarded("Desktop tray", "popup action", [this] { HandlePopupAction(kPopupNext); });
}

void DesktopTrayController::OnPopupDetailsRequested() {
    RunGuarded("Desktop tray", "popup action", [this] { HandlePopupAction(kPopupDetails); });
}

void DesktopTrayController::OnPopupCloseRequested() {
    RunGuarded("Desktop tray", "popup action", [this] { HandlePopupAction(kPopupClose); });
}

void DesktopTrayController::OnPopupCloseAllRequested() {
    RunGuarded("Desktop tray", "popup action", [this] { HandlePopupAction(kPopupCloseAll); });
}

void DesktopTrayController::OnPopupHoverStarted() {
    RunGuarded("Desktop tray", "popup hover", [this] { HandlePopupHover(kHoverStarted); });
}

void DesktopTrayController::OnPopupHoverEnded() {
    RunGuarded("Desktop tray", "popup hover", [this] { HandlePopupHover(kHoverEnded); });
}

void DesktopTrayController::OnPopupAutoHideTimeout() {
    RunGuarded("Desktop tray", "popup action", [this] { HandlePopupAction(kPopupAutoHideTimeout); });
}

// Reflects the shell only, not whether the tray was started.
bool DesktopTrayController::IsRunning() const { return shell != nullptr && shell->IsRunning(); }

// True while the shell runs. Otherwise the tray is synced to the shell's state and false tells the
// caller to stop its work.
bool DesktopTrayController::ShutdownCheck() {
    if (IsRunning()) {
        return true;
    }
    SyncTrayState();
    return false;
}

bool DesktopTrayController::IsCurrent(uint64_t expectedGeneration) const {
    return started && generation == expectedGeneration;
}

void DesktopTrayController::ConnectUi(uint64_t expectedGeneration) {
    // A signal of the tray's own objects acts only while the tray runs the start it was connected in.
    const auto guarded = [this, expectedGeneration](const char* what, void (DesktopTrayController::*operation)()) {
        return [this, expectedGeneration, what, operation] {
            RunGuarded("Desktop tray", what, [&] {
                if (IsCurrent(expectedGeneration)) {
                    (this->*operation)();
                }
            });
        };
    };
    const auto action = [this, expectedGeneration](int32_t code) {
        return [this, expectedGeneration, code] {
            RunGuarded("Desktop tray", "popup action", [&] {
                if (IsCurrent(expectedGeneration)) {
                    HandlePopupAction(code);
                }
            });
        };
    };
    const auto hover = [this, expectedGeneration](int32_t kind) {
        return [this, expectedGeneration, kind] {
            RunGuarded("Desktop tray", "popup hover", [&] {
                if (IsCurrent(expectedGeneration)) {
                    HandlePopupHover(kind);
                }
            });
        };
    };
    // Connections made with `this` as context end when the controller is deleted. The handles are
    // kept so that DisconnectUi can cut them on Stop, before the objects go away.
    if (openAction != nullptr) {
        openActionConnection =
            connect(openAction, &QAction::triggered, this, guarded("open", &DesktopTrayController::OpenMainWindow));
    }
    if (trayIcon != nullptr) {
        trayActivatedConnection = connect(trayIcon, &QSystemTrayIcon::activated, this,
                                          [this, expectedGeneration](QSystemTrayIcon::ActivationReason reason) {
                                              RunGuarded("Desktop tray", "activation", [&] {
                                                  if (IsCurrent(expectedGeneration)) {
                                                      HandleActivation(ActivationCode(reason));
                                                  }
                                              });
                                          });
    }
    if (popup != nullptr) {
        popupPreviousConnection =
            connect(popup, &DesktopNotificationPopup::PreviousRequested, this, action(kPopupPrevious));
        popupNextConnection = connect(popup, &DesktopNotificationPopup::NextRequested, this, action(kPopupNext));
        popupDetailsConnection =
            connect(popup, &DesktopNotificationPopup::DetailsRequested, this, action(kPopupDetails));
        popupHoverStartedConnection =
            connect(popup, &DesktopNotificationPopup::HoverStarted, this, hover(kHoverStarted));
        popupHoverEndedConnection = connect(popup, &DesktopNotificationPopup::HoverEnded, this, hover(kHoverEnded));
        popupCloseConnection = connect(popup, &DesktopNotificationPopup::CloseRequested, this, action(kPopupClose));
        popupCloseAllConnection =
            connect(popup, &DesktopNotificationPopup::CloseAllRequested, this, action(kPopupCloseAll));
    }
}

void DesktopTrayController::DisconnectUi() {
    for (QMetaObject::Connection* connection :
         {&openActionConnection, &trayActivatedConnection, &popupPreviousConnection, &popupNextConnection,
          &popupDetailsConnection, &popupHoverStartedConnection, &popupHoverEndedConnection, &popupCloseConnection,
          &popupCloseAllConnection}) {
        Disconnect(*connection);
    }
}

// The timers are only connected here. The refresh timer is started by a SyncTrayState step and the
// auto-hide timer by ArmAutoHide.
void DesktopTrayController::ConnectTimers(uint64_t expectedGeneration) {
    if (refreshTimer != nullptr) {
        refreshTimerConnection = connect(refreshTimer, &QTimer::timeout, this, [this, expectedGeneration] {
            RunGuarded("Desktop tray", "refresh", [&] {
                if (IsCurrent(expectedGeneration)) {
                    RefreshTick();
                }
            });
        });
    }
    if (autoHideTimer != nullptr) {
        autoHideTimerConnection = connect(autoHideTimer, &QTimer::timeout, this, [this, expectedGeneration] {
            RunGuarded("Desktop tray", "popup action", [&] {
                if (IsCurrent(expectedGeneration)) {
                    HandlePopupAction(kPopupAutoHideTimeout);
                }
            });
        });
    }
}

void DesktopTrayController::SubscribeToShell(uint64_t expectedGeneration) {
    if (shell == nullptr) {
        return;
    }
    // Called on any thread. The queued call goes to the application object, which outlives the
    // tray, and looks at the tray only on the UI thread: the weak pointer is copied here but never
    // followed, so a tray deleted meanwhile is simply gone when the call runs.
    const QPointer<DesktopTrayController> self(this);
    // One listener serves both subscriptions and triggers a refresh that neither polls recent
    // blocks nor forces the popup.
    const ChangeListener listener = [self, expectedGeneration] {
        RunGuarded("Desktop tray", "notification", [&] {
            QCoreApplication* application = QCoreApplication::instance();
            // With no application object, the change is dropped.
            if (application == nullptr) {
                return;
            }
            QMetaObject::invokeMethod(
                application,
                [self, expectedGeneration] {
                    RunGuarded("Desktop tray", "refresh", [&] {
                        if (self != nullptr && self->IsCurrent(expectedGeneration)) {
                            self->RefreshFromShell(false, false);
                        }
                    });
                },
                Qt::QueuedConnection);
        });
    };
    // A zero token means not subscribed, so only missing subscriptions are planned. A zero token
    // returned by the shell means failure and throws; Start's catch then runs Stop, which drops
    // the subscription that did succeed.
    for (int32_t step : PlanTraySubscriptions(stateToken != 0, notificationToken != 0)) {
        if (step == kSubscribeStateChanges) {
            stateToken = shell->SubscribeStateChanges(listener);
            if (stateToken == 0) {
                throw std::runtime_error(kStateSubscriptionFailed);
            }
        } else {
            notificationToken = shell->SubscribeNotificationChanges(listener);
            if (notificationToken == 0) {
                throw std::runtime_error(kNotificationSubscriptionFailed);
            }
        }
    }
}

void DesktopTrayController::RunStartupSteps() {
    for (int32_t step : kTrayStartupSteps) {
        switch (step) {
            case kTrayStartApplyPresentation: {
                // The presentation is fetched first. If the shell has stopped, the short-circuit
                // skips the texts and the icon and startup is interrupted.
                const DesktopPresentation presentation = shell->GetPresentation();
                const bool ok = IsRunning() && ApplyTexts(presentation) && PaintStatusIcon(presentation);
                if (!ok) {
                    throw std::runtime_error(kInterrupted);
                }
                break;
            }
            case kTrayStartShowIcon:
                trayIcon->setVisible(true);
                break;
            case kTrayStartFirstRefresh:
                // The first refresh polls recent blocks but does not force the popup.
                RefreshFromShell(true, false);
                break;
            case kTrayStartSyncState:
                SyncTrayState();
                break;
            default:
                break;
        }
        // After every step the shell is checked again; a stopped shell syncs the tray and throws,
        // and Start turns that into Stop.
        if (!IsRunning()) {
            SyncTrayState();
            throw std::runtime_error(kInterrupted);
        }
    }
}

// Syncing first means a timer tick that arrives after the shell stopped hides the tray instead of
// polling. Ticks poll recent blocks.
void DesktopTrayController::RefreshTick() {
    if (!started) {
        return;
    }
    SyncTrayState();
    if (!ShutdownCheck()) {
        return;
    }
    RefreshFromShell(true, false);
    ShutdownCheck();
}

// pollRecentBlocks is passed on to the agent poll. forcePopup makes ApplyPresentation update the
// popup even when the poll reports no change.
void DesktopTrayController::RefreshFromShell(bool pollRecentBlocks, bool forcePopup) {
    if (!CanRefreshTray(started, trayIcon != nullptr, shell != nullptr)) {
        return;
    }
    if (!ShutdownCheck()) {
        return;
    }
    // The shell can stop while the connection is queried, so it is checked again before the plan
    // runs.
    const bool connected = shell->IsAgentConnected();
    if (!ShutdownCheck()) {
        return;
    }
    bool changed = false;
    // `changed` is set only by the poll step; SkipTrayRefreshStep and the later steps see the
    // value it left.
    for (int32_t step : PlanTrayRefresh(pollRecentBlocks, connected)) {
        if (SkipTrayRefreshStep(step, pollRecentBlocks, changed)) {
            continue;
        }
        switch (step) {
            case kTrayRefreshSyncState:
                SyncTrayState();
                break;
            case kTrayRefreshPollAgent:
                changed = shell->PollAgent(true, pollRecentBlocks);
                break;
            case kTrayRefreshApplyPresentation:
                // RefreshFromShell(false, true) leaves `changed` false, but forcePopup still makes
                // this pass true.
                ApplyPresentation(changed || forcePopup);
                break;
            default:
                break;
        }
        if (!ShutdownCheck()) {
            return;
        }
    }
}

void DesktopTrayController::ApplyPresentation(bool updatePopup) {
    if (!started || trayIcon == nullptr || shell == nullptr) {
        return;
    }
    if (!shell->IsRunning()) {
        SyncTrayState();
        return;
    }
    // updatePopup decides whether the plan's follow-up steps include showing the current
    // notification.
    const ActionPlan plan = PlanApplyTrayPresentation(updatePopup);
    const DesktopPresentation presentation = shell->GetPresentation();
    if (!ShutdownCheck()) {
        return;
    }
    for (int32_t step : plan.followUp) {
        if (step == kTrayApplyTextsAndIcon) {
            // ApplyTexts returns false only once the shell has stopped, and PaintStatusIcon only
            // without an icon; either way nothing more is applied.
            if (!ApplyTexts(presentation) || !PaintStatusIcon(presentation)) {
                ShutdownCheck();
                return;
            }
        } else if (step == kTrayApplyShowNotification) {
            ShowCurrentNotification();
            if (!ShutdownCheck()) {
                return;
            }
        }
    }
}

bool DesktopTrayController::ApplyTexts(const DesktopPresentation& presentation) {
    // Only the "Open" entry follows the language; the menu has no other row.
    if (openAction != nullptr) {
        for (const MenuRow& row : presentation.textCatalog.menu) {
            if (row.id == 0) {
                openAction->setText(Text(row.text));
            }
        }
    }
    // A shell that stopped after the relabel skips the popup update and reports false.
    if (!IsRunning()) {
        return false;
    }
    if (popup != nullptr) {
        popup->ApplyTexts(presentation.textCatalog.popup);
        // The fixed texts put the counter's placeholder back: a popup on screen gets the content
        // of the notification it shows again, or every status refresh would reset it to "1/1".
        if (popup->isVisible()) {
            const NotificationPopupView view = shell->GetCurrentNotification();
            if (view.hasNotification) {
                popup->SetContent(view);
            }
        }
    }
    // Tells the caller whether the shell is still running after the popup update.
    return IsRunning();
}

bool DesktopTrayController::PaintStatusIcon(const DesktopPresentation& presentation) {
    if (trayIcon == nullptr) {
        return false;
    }
    // An application without a window icon gets a transparent 32 x 32 canvas, so only the badge
    // shows.
    QPixmap pixmap = QApplication::windowIcon().pixmap(QSize(kIconSize, kIconSize), QIcon::Normal, QIcon::Off);
    if (pixmap.isNull()) {
        pixmap = QPixmap(kIconSize, kIconSize);
        pixmap.fill(Qt::transparent);
    }
    {
        // The painter's scope ends before the pixmap becomes the icon, so painting has finished
        // when it is used.
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QColor(kBadgeRingColor), kBadgeRingWidth, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        // The fill comes from the status tone, as a color string taken from StatusBadgeColor.
        painter.setBrush(QColor(Text(StatusBadgeColor(presentation.statusCard.tone))));
        painter.drawEllipse(kBadgeRect);
    }
    trayIcon->setIcon(QIcon(pixmap));
    trayIcon->setToolTip(
        Text(TrayToolTip(presentation.textCatalog.mainWindow.productName, presentation.statusCard.statusTitle)));
    return true;
}

// Does nothing unless started. The plan's steps run first. After a step that stops the refresh
// timer or shows the icon, the shell is checked again: if it stopped, the stopped state is
// applied. The deferred steps are skipped both then and whenever the refresh timer was stopped.
// Each deferred step is followed by the same check.
void DesktopTrayController::SyncTrayState() {
    if (!started || refreshTimer == nullptr || shell == nullptr) {
        return;
    }
    bool running = shell->IsRunning();
    const TrayVisibilityPlan plan = PlanTrayState(
        running, trayIcon != nullptr, trayIcon != nullptr && trayIcon->isVisible(), refreshTimer->isActive());
    bool recheck = false;
    bool stoppedRefreshTimer = false;
    for (int32_t step : plan.steps) {
        RunTrayStep(step);
        recheck = recheck || step == kTrayStateStopRefreshTimer || step == kTrayStateShowIcon;
        stoppedRefreshTimer = stoppedRefreshTimer || step == kTrayStateStopRefreshTimer;
    }
    if (recheck) {
        running = IsRunning();
        if (!running) {
            ApplyStoppedState();
        }
        if (!running || stoppedRefreshTimer) {
            return;
        }
    }
    for (int32_t step : plan.deferredSteps) {
        RunTrayStep(step);
        if (!IsRunning()) {
            ApplyStoppedState();
        }
    }
}

void DesktopTrayController::RunTrayStep(int32_t step) {
    switch (step) {
        case kTrayStateStopRefreshTimer:
            refreshTimer->stop();
            break;
        case kTrayStateStopAutoHide:
            StopAutoHideTimer();
            break;
        case kTrayStateHidePopup:
            if (popup != nullptr) {
                popup->hide();
            }
            break;
        case kTrayStateShowIcon:
            trayIcon->setVisible(true);
            break;
        case kTrayStateHideIcon:
            trayIcon->setVisible(false);
            break;
        case kTrayStateStartRefreshTimer:
            // The interval is read from the metrics each time the timer starts.
            refreshTimer->start(GetUiMetrics()[ui_metric::kTrayRefreshIntervalMs]);
            break;
        default:
            break;
    }
}

// Plans as if the shell were not running and ignores started, so Stop and every shutdown path can
// use it after started is cleared.
void DesktopTrayController::ApplyStoppedState() {
    const bool refreshing = refreshTimer != nullptr && refreshTimer->isActive();
    const TrayVisibilityPlan plan =
        PlanTrayState(false, trayIcon != nullptr, trayIcon != nullptr && trayIcon->isVisible(), refreshing);
    for (int32_t step : plan.steps) {
        RunTrayStep(step);
    }
}

void DesktopTrayController::ShowCurrentNotification() {
    if (!started || popup == nullptr) {
        return;
    }
    if (!IsRunning()) {
        SyncTrayState();
        return;
    }
    const NotificationPopupView view = shell->GetCurrentNotification();
    if (!ShutdownCheck()) {
        return;
    }
    // The steps depend only on whether there is a current notification. After each step except
    // stopping the auto-hide timer, the shell is checked again; stopping that timer touches
    // nothing outside the tray.
    for (int32_t step : PlanShowNotification(view.hasNotification)) {
        switch (step) {
            case kShowStopAutoHide:
                StopAutoHideTimer();
                break;
            case kShowHidePopup:
                popup->hide();
                break;
            case kShowSetContent:
                popup->SetContent(view);
                break;
            case kShowPlaceBottomRight:
                popup->PlaceAtBottomRight();
                break;
            case kShowPopup:
                popup->show();
                break;
            case kShowRaise:
                popup->raise();
                break;
            case kShowArmAutoHide:
                ArmAutoHide();
                break;
            default:
                break;
        }
        if (step != kShowStopAutoHide && !ShutdownCheck()) {
            return;
        }
    }
    ShutdownCheck();
}

void DesktopTrayController::ArmAutoHide() {
    if (!started || autoHideTimer == nullptr || popup == nullptr || shell == nullptr) {
        return;
    }
    if (!shell->IsRunning()) {
        SyncTrayState();
        return;
    }
    // Stopping first means a re-arm restarts the countdown from its full length rather than
    // keeping an older one.
    autoHideTimer->stop();
    if (!ShutdownCheck()) {
        return;
    }
    const NotificationPopupView view = shell->GetCurrentNotification();
    if (!ShutdownCheck()) {
        return;
    }
    if (ShouldArmAutoHide(popup->isVisible(), popup->IsHovered(), view.hasNotification, view.autoHideMilliseconds)) {
        // The timeout is the current notification's own auto-hide duration.
        autoHideTimer->start(view.autoHideMilliseconds);
    }
    ShutdownCheck();
}

void DesktopTrayController::StopAutoHideTimer() {
    if (autoHideTimer != nullptr) {
        autoHideTimer->stop();
    }
}

void DesktopTrayController::HandlePopupHover(int32_t kind) {
    // Each kind gets its steps from the plan; any step other than stopping the timer re-arms the
    // auto-hide.
    for (int32_t step : PlanPopupHover(kind)) {
        if (step == kHoverStepStopAutoHide) {
            StopAutoHideTimer();
        } else {
            ArmAutoHide();
        }
    }
}

void DesktopTrayController::HandlePopupAction(int32_t action) {
    // A kTrayRefresh decision only refreshes, and any value other than kTrayRun ends handling
    // before the steps run.
    const ActionStepPlan plan = PlanPopupAction(action, started, shell != nullptr, IsRunning());
    if (plan.value == kTrayRefresh) {
        RefreshFromShell(false, false);
    }
    if (plan.value != kTrayRun) {
        return;
    }
    for (int32_t step : plan.steps) {
        switch (step) {
            case kPopupStepHide:
                // The hide plan is told whether a popup exists, and its steps other than stopping
                // the timer hide the popup.
                for (int32_t hideStep : PlanHidePopup(popup != nullptr)) {
                    if (hideStep == kHideStopAutoHide) {
                        StopAutoHideTimer();
                    } else {
                        popup->hide();
                    }
                }
                break;
            case kPopupStepPrevious:
                shell->ShowPreviousNotification();
                break;
            case kPopupStepNext:
                shell->ShowNextNotification();
                break;
            case kPopupStepSelectBlocksPage:
                shell->SelectPage(kBlocksPage);
                break;
            case kPopupStepRefreshWindow:
                if (refreshMainWindow) {
                    refreshMainWindow();
                }
                break;
            case kPopupStepShowWindow:
                ShowAndRaiseMainWindow();
                break;
            case kPopupStepDismissCurrent:
                shell->DismissCurrentNotification();
                break;
            case kPopupStepDismissAll:
                shell->DismissAllNotifications();
                break;
            case kPopupStepFinalRefresh:
                // A forced refresh that does not poll recent blocks shows the notification that is
                // current after the action, even when the poll reports no change.
                RefreshFromShell(false, true);
                return;
            default:
                break;
        }
        // If the shell stops after any step other than hiding, a forced refresh brings the tray up
        // to date and the remaining steps are skipped.
        if (step != kPopupStepHide && !IsRunning()) {
            RefreshFromShell(false, true);
            return;
        }
    }
}

void DesktopTrayController::OpenMainWindow() {
    // After the window is shown, a shell that has stopped in the meantime gets a refresh, so the
    // tray catches up with it.
    switch (PlanOpenMainWindow(started, IsRunning())) {
        case kTrayRun:
            ShowAndRaiseMainWindow();
            if (!IsRunning()) {
                RefreshFromShell(false, false);
            }
            break;
        case kTrayRefresh:
            RefreshFromShell(false, false);
            break;
        default:
            break;
    }
}

void DesktopTrayController::HandleActivation(int32_t activation) {
    if (!started) {
        return;
    }
    // The activation code and the shell's state decide between refreshing, showing the window and
    // doing nothing.
    const int32_t decision = PlanIconActivation(started, IsRunning(), activation);
    if (decision == kTrayRefresh) {
        RefreshFromShell(false, false);
        return;
    }
    if (decision == kTrayRun) {
        ShowAndRaiseMainWindow();
    }
    // A shell that stopped, including while the window was being shown, gets a refresh.
    if (!IsRunning()) {
        RefreshFromShell(false, false);
    }
}

void DesktopTrayController::ShowAndRaiseMainWindow() {
    // The window is read once, so a deleted main window reads as null and the plan leaves out the
    // window steps.
    QWidget* window = mainWindow.data();
    const StepList steps = PlanShowAndRaiseMainWindow(shell != nullptr, IsRunning(), window != nullptr,
                                                      window != nullptr && window->isMinimized());
    for (int32_t step : steps) {
        switch (step) {
            case kShowWindowTellShell:
                shell->SetMainWindowVisible(true);
                break;
            case kShowWindowShow:
                window->show();
                break;
            case kShowWindowShowNormal:
                window->showNormal();
                break;
            case kShowWindowRaise:
                window->raise();
                break;
            case kShowWindowActivate:
                window->activateWindow();
                break;
            default:
                break;
        }
        // After any step, a stopped shell ends the sequence. The main window's refresh callback
        // runs first, but only while that window still exists.
        if (!IsRunning()) {
            if (mainWindow != nullptr && refreshMainWindow) {
                refreshMainWindow();
            }
            return;
        }
    }
}

}  // namespace qvsky::desktop
