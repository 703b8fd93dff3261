/*
 * Wraps one controller in a started session that adds a notification queue, the selected page, the
 * window's visibility and two listener registries. Each public call is an operation serialized by
 * operationMutex, and most pass a flush of pending marks to RunThenFlush. Start subscribes to the
 * controller with callbacks tagged by the current generation; Stop and a failed Start raise the
 * generation, so callbacks of an earlier run find IsCurrentGeneration false. A controller change
 * that finds an operation running only marks its registry pending for the flush. Locks are taken
 * in the order operationMutex, then stateMutex, then a listener mutex.
 */
#include "desktop/shell/shell_session.h"

#include <stdexcept>
#include <utility>

#include "desktop/shell/view_model.h"
#include "desktop/texts/ui_texts.h"

namespace qvsky::desktop {

using agent_contract::ProtectionState;

// Only stores the controller; nothing is subscribed until Start.
DesktopShellSession::DesktopShellSession(std::shared_ptr<agent_contract::IAgentClient> agentClient)
    : controller(std::move(agentClient)) {}

DesktopShellSession::~DesktopShellSession() {
    try {
        Stop();
    } catch (...) {
        // A destructor cannot report; the controller's own destructor stops it again.
    }
}

// The guard lives inside the first lambda, so operationMutex is released as soon as the body
// returns, and a flush RunThenFlush runs after the body does not hold it.
template <class Body>
decltype(auto) DesktopShellSession::RunOperation(Body&& body) {
    return RunThenFlush(
        [&]() -> decltype(auto) {
            const std::lock_guard operation(operationMutex);
            return body();
        },
        [this] { FlushPendingNotifications(); });
}

// True only for a fully started run of generation g. Example: a run started at generation 3 is
// stopped, which makes it 4; a callback still carrying 3 now gets false and does nothing.
bool DesktopShellSession::IsCurrentGeneration(uint64_t g) {
    const std::lock_guard state(stateMutex);
    return started && !starting && generation == g;
}

bool DesktopShellSession::IsStarted() {
    const std::lock_guard state(stateMutex);
    return started;
}

void DesktopShellSession::DispatchListeners(GuardedRegistry target, DispatchTicket ticket) {
    DispatchGuarded(target, ticket, [this](uint64_t generation) { return IsCurrentGeneration(generation); });
}

void DesktopShellSession::FlushPendingNotifications() {
    FlushPendingGuarded({StateTarget(), NotificationTarget()},
                        [this](uint64_t generation) { return IsCurrentGeneration(generation); });
}

// try_lock succeeding means no operation runs now, so none is left to flush the mark just made;
// the mutex is released at once so the flush and its listeners run without it.
void DesktopShellSession::FlushIfNoOperationRuns() {
    // The operation seen running may have ended, final flush included, before the mark was made.
    if (!operationMutex.try_lock()) return;
    operationMutex.unlock();
    FlushPendingNotifications();
}

// The generation and the registry's epoch are read under their own mutexes, and the ticket carries
// both to the guarded dispatch.
void DesktopShellSession::NotifyNotificationListeners() {
    DispatchTicket ticket;
    {
        const std::lock_guard state(stateMutex);
        ticket.generation = generation;
    }
    {
        const std::lock_guard lock(notificationListenersMutex);
        ticket.epoch = notificationListeners.GetEpoch();
    }
    DispatchListeners(NotificationTarget(), ticket);
}

// Runs on whichever thread the controller notifies on, including a thread that is inside a session
// operation calling into the controller.
void DesktopShellSession::OnControllerChange(GuardedRegistry target, uint64_t g) {
    if (!IsCurrentGeneration(g)) return;
    // A blocking lock here would deadlock when the controller notifies from inside a session
    // operation on this same thread.
    std::unique_lock operation(operationMutex, std::try_to_lock);
    if (!operation.owns_lock()) {
        // A session operation runs, perhaps on this very thread: its final flush delivers.
        {
            const std::lock_guard lock(target.mutex);
            target.registry.MarkPending(g);
        }
        FlushIfNoOperationRuns();
        return;
    }
    DispatchTicket ticket{g, 0};
    {
        const std::lock_guard lock(target.mutex);
        ticket.epoch = target.registry.GetEpoch();
    }
    // Released before dispatching so a listener can itself call into the session.
    operation.unlock();
    DispatchListeners(target, ticket);
}

// A second Start while started or starting returns at once; while starting is set,
// IsCurrentGeneration is false, so controller callbacks of this attempt are dropped until the
// tokens are stored.
void DesktopShellSession::Start(uint32_t recentLimit, uint32_t historyLimit) {
    RunOperation([&] {
        uint64_t g = 0;
        {
            const std::lock_guard state(stateMutex);
            if (started || starting) return;
            g = generation;
            starting = true;
        }
        // Zero means no subscription was taken, which is also what a failed subscribe returns.
        uint64_t stateToken = 0;
        uint64_t notificationToken = 0;
        try {
            controller.Start(recentLimit, historyLimit);
            // Notifications that arrive while the session is still starting are dropped.
            stateToken = controller.SubscribeStateChanges([this, g] {
                if (IsCurrentGeneration(g)) OnControllerChange(StateTarget(), g);
            });
            if (stateToken == 0) {
                throw std::runtime_error("DesktopShellSession failed to subscribe to controller state changes");
            }
            notificationToken = controller.SubscribeNotificationChanges([this, g] {
                if (IsCurrentGeneration(g)) OnControllerChange(NotificationTarget(), g);
            });
            if (notificationToken == 0) {
                throw std::runtime_error("DesktopShellSession failed to subscribe to controller notifications");
            }
            // Checks again, under stateMutex, that the session is still the one being started
            // before storing the tokens.
            const std::lock_guard state(stateMutex);
            if (!starting || started || controllerStateToken != 0 || controllerNotificationToken != 0) {
                throw std::runtime_error("DesktopShellSession startup was interrupted");
            }
            controllerStateToken = stateToken;
            controllerNotificationToken = notificationToken;
            starting = false;
            started = true;
        } catch (...) {
            {
                // Raising the generation turns every callback of this attempt into a no-op before
                // the subscriptions are undone and the controller stopped.
                const std::lock_guard state(stateMutex);
                ++generation;
                starting = false;
                mainWindowVisible = true;
                selectedPage = 0;
            }
            for (GuardedRegistry target : {StateTarget(), NotificationTarget()}) {
                const std::lock_guard lock(target.mutex);
                target.registry.Reset();
            }
            notificationQueue.Reset();
            if (stateToken != 0) controller.UnsubscribeStateChanges(stateToken);
            if (notificationToken != 0) controller.UnsubscribeNotificationChanges(notificationToken);
            controller.Stop();
            throw;
        }
    });
}

// Takes operationMutex directly, with no flush afterwards: the registries are reset, so any
// pending marks go with them.
void DesktopShellSession::Stop() {
    const std::lock_guard operation(operationMutex);
    uint64_t stateToken = 0;
    uint64_t notificationToken = 0;
    {
        const std::lock_guard state(stateMutex);
        // Nothing was started or subscribed, so a repeated Stop does nothing.
        if (!started && !starting && controllerStateToken == 0 && controllerNotificationToken == 0) return;
        stateToken = std::exchange(controllerStateToken, 0);
        notificationToken = std::exchange(controllerNotificationToken, 0);
        // The generation is raised before unsubscribing so a controller callback already in flight
        // fails the generation check.
        ++generation;
        starting = false;
        started = false;
        mainWindowVisible = true;
        selectedPage = 0;
    }
    for (GuardedRegistry target : {StateTarget(), NotificationTarget()}) {
        const std::lock_guard lock(target.mutex);
        target.registry.Reset();
    }
    if (stateToken != 0) controller.UnsubscribeStateChanges(stateToken);
    if (notificationToken != 0) controller.UnsubscribeNotificationChanges(notificationToken);
    controller.Stop();
    notificationQueue.Reset();
}

// Returns whether the queue changed; when stopped it returns false and touches neither the
// controller nor the queue.
bool DesktopShellSession::PollAgent(uint32_t limit, bool suppressInitialBacklog, bool refreshRecentBlocks) {
    return RunOperation([&] {
        if (!IsStarted()) return false;
        const bool connected = controller.IsAgentConnected();
        if (refreshRecentBlocks) controller.RefreshRecentBlocks(limit);
        const DesktopShellStatus status = controller.GetStatus();
        const std::vector<agent_contract::AgentEvent> items = controller.TakePendingItems();
        bool changed = false;
        {
            const std::lock_guard state(stateMutex);
            if (!started) return false;
            // Each update is made first and or-ed after, so a true result never skips the later
            // updates.
            changed = notificationQueue.SetLanguage(status.configuration.languageCode);
            changed = notificationQueue.SetEnabled(status.configuration.showBlockNotifications) || changed;
            for (const agent_contract::AgentEvent& item : items) {
                changed = notificationQueue.OnAgentEvent(item, limit) || changed;
            }
            changed = notificationQueue.OnStatusPoll(status, limit, suppressInitialBacklog) || changed;
        }
        // With the event channel up, the controller's own notification already reached the listeners.
        if (changed && !connected) NotifyNotificationListeners();
        return changed;
    });
}

// Runs op on the queue only while started, holding operationMutex then stateMutex; listeners are
// told after both are released.
void DesktopShellSession::RunQueueOperation(const std::function<bool(NotificationQueue&)>& op) {
    bool changed = false;
    {
        const std::lock_guard operation(operationMutex);
        const std::lock_guard state(stateMutex);
        if (started) changed = op(notificationQueue);
    }
    if (changed) NotifyNotificationListeners();
}

// change runs under stateMutex and reports whether it altered anything; only a real change marks
// the state registry pending, under the run's generation, for the flush after the operation.
void DesktopShellSession::RunLocalChange(const std::function<bool()>& change) {
    RunOperation([&] {
        uint64_t g = 0;
        {
            const std::lock_guard state(stateMutex);
            if (!started || !change()) return;
            g = generation;
        }
        const std::lock_guard lock(stateListenersMutex);
        stateListeners.MarkPending(g);
    });
}

// Holds operationMutex across the controller call, so controller changes during it take the
// pending path of OnControllerChange; returns false, with op not run, when stopped.
bool DesktopShellSession::RunControllerOperation(const std::function<void()>& op) {
    const std::lock_guard operation(operationMutex);
    if (!IsStarted()) return false;
    op();
    return true;
}

// The flush afterwards delivers marks that controller changes left while the queue operation held
// operationMutex.
void DesktopShellSession::DismissAllNotifications() {
    RunThenFlush([&] { RunQueueOperation(&NotificationQueue::DismissAll); }, [this] { FlushPendingNotifications(); });
}

void DesktopShellSession::DismissCurrentNotification() {
    RunThenFlush([&] { RunQueueOperation(&NotificationQueue::DismissCurrent); },
                 [this] { FlushPendingNotifications(); });
}

void DesktopShellSession::ShowNextNotification() {
    RunThenFlush([&] { RunQueueOperation(&NotificationQueue::Next); }, [this] { FlushPendingNotifications(); });
}

void DesktopShellSession::ShowPreviousNotification() {
    RunThenFlush([&] { RunQueueOperation(&NotificationQueue::Previous); }, [this] { FlushPendingNotifications(); });
}

// Example: with page 2 selected, SelectPage(2) gets 2 back from the exchange, reports no change
// and marks nothing.
void DesktopShellSession::SelectPage(int page) {
    RunLocalChange([&] { return std::exchange(selectedPage, page) != page; });
}

void DesktopShellSession::SetMainWindowVisible(bool visible) {
    RunLocalChange([&] { return std::exchange(mainWindowVisible, visible) != visible; });
}

// Returns false for an index past the options or a stopped session. The controller and the queue
// are updated under two separate holds of operationMutex, so another operation can run in between.
bool DesktopShellSession::SelectLanguage(unsigned index) {
    return RunThenFlush(
        [&] {
            const std::vector<LanguageOption>& options = GetLanguageOptions();
            if (index >= options.size()) return false;
            const std::string tag = NormalizeUiLanguage(options[index].languageTag);
            // The queue follows only a language the agent took.
            if (!RunControllerOperation([&] { controller.SetLanguage(tag); })) return false;
            RunQueueOperation([&](NotificationQueue& queue) { return queue.SetLanguage(tag); });
            return true;
        },
        [this] { FlushPendingNotifications(); });
}

// If the controller call throws, the queue keeps its old setting.
void DesktopShellSession::SetNotificationsEnabled(bool enabled) {
    RunThenFlush(
        [&] {
            if (!RunControllerOperation([&] { controller.SetNotificationsEnabled(enabled); })) return;
            RunQueueOperation([&](NotificationQueue& queue) { return queue.SetEnabled(enabled); });
        },
        [this] { FlushPendingNotifications(); });
}

void DesktopShellSession::PauseProtection(int64_t deadline) {
    RunThenFlush([&] { RunControllerOperation([&] { controller.PauseProtection(deadline); }); },
                 [this] { FlushPendingNotifications(); });
}

void DesktopShellSession::RefreshFromAgent(uint32_t recentLimit, uint32_t historyLimit) {
    RunThenFlush([&] { RunControllerOperation([&] { controller.RefreshFromAgent(recentLimit, historyLimit); }); },
                 [this] { FlushPendingNotifications(); });
}

void DesktopShellSession::RefreshStatus() {
    RunThenFlush([&] { RunControllerOperation([&] { controller.RefreshStatus(); }); },
                 [this] { FlushPendingNotifications(); });
}

// Returns stopped when the session is not started, before or after the read.
template <class T, class Read>
T DesktopShellSession::ReadFromController(T stopped, Read read) {
    return RunOperation([&]() -> T {
        if (!IsStarted()) return stopped;
        T value = read();
        // A stop on another thread in between makes the value one of an earlier run.
        return IsStarted() ? value : stopped;
    });
}

std::optional<DesktopShellStatus> DesktopShellSession::FetchStatus() {
    return ReadFromController<std::optional<DesktopShellStatus>>(std::nullopt, [&] { return controller.GetStatus(); });
}

// A stopped session reads as a default status.
DesktopShellStatus DesktopShellSession::GetStatus() { return FetchStatus().value_or(DesktopShellStatus{}); }

DesktopPresentation DesktopShellSession::GetPresentation() {
    const std::optional<DesktopShellStatus> status = FetchStatus();
    return status ? BuildPresentation(*status) : DesktopPresentation{};
}

// Starting counts as enabled as well as Protected; a stopped session reports false.
bool DesktopShellSession::IsProtectionEnabled() {
    const std::optional<DesktopShellStatus> status = FetchStatus();
    if (!status) return false;
    const ProtectionState state = status->status.protectionState;
    return state == ProtectionState::Protected || state == ProtectionState::Starting;
}

bool DesktopShellSession::IsAgentConnected() {
    return ReadFromController(false, [&] { return controller.IsAgentConnected(); });
}

std::string DesktopShellSession::GetSupportInformation() {
    return ReadFromController(std::string(), [&] { return controller.GetSupportInformation(); });
}

// A stopped session shows an empty popup view.
NotificationPopupView DesktopShellSession::GetCurrentNotification() {
    return RunOperation([&] {
        const std::lock_guard state(stateMutex);
        return started ? notificationQueue.GetCurrentView() : NotificationPopupView{};
    });
}

int DesktopShellSession::GetSelectedPage() {
    return RunOperation([&] {
        const std::lock_guard state(stateMutex);
        return started ? selectedPage : 0;
    });
}

bool DesktopShellSession::IsMainWindowVisible() {
    return RunOperation([&] {
        const std::lock_guard state(stateMutex);
        return started && mainWindowVisible;
    });
}

// Returns 0 when the session is not started. Stop resets the registries, so listeners must
// subscribe again after each Start.
uint64_t DesktopShellSession::SubscribeStateChanges(ChangeListener listener) {
    return RunOperation([&]() -> uint64_t {
        const std::lock_guard state(stateMutex);
        if (!started) return 0;
        const std::lock_guard lock(stateListenersMutex);
        return stateListeners.Add(std::move(listener));
    });
}

uint64_t DesktopShellSession::SubscribeNotificationChanges(ChangeListener listener) {
    return RunOperation([&]() -> uint64_t {
        const std::lock_guard state(stateMutex);
        if (!started) return 0;
        const std::lock_guard lock(notificationListenersMutex);
        return notificationListeners.Add(std::move(listener));
    });
}

void DesktopShellSession::UnsubscribeStateChanges(uint64_t token) {
    RunOperation([&] {
        const std::lock_guard lock(stateListenersMutex);
        stateListeners.Remove(token);
    });
}

void DesktopShellSession::UnsubscribeNotificationChanges(uint64_t token) {
    RunOperation([&] {
        const std::lock_guard lock(notificationListenersMutex);
        notificationListeners.Remove(token);
    });
}

}  // namespace qvsky::desktop
