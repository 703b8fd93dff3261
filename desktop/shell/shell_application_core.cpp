/*
 * Owns the session built on the agent client and decides whether the shell runs, answering each
 * user-interface call from the session while started and with a fixed default otherwise. Start
 * subscribes to the session's state and notification changes with callbacks bound to the
 * generation of that run. Stop drops those subscriptions, moves the generation on and resets both
 * subscriber registries. A session change either reaches subscribers at once, when no core
 * operation holds operationMutex, or is marked pending for the running operation's final flush.
 * Either way subscribers are called with the operation lock released.
 */
#include "desktop/shell/shell_application_core.h"

#include <stdexcept>
#include <utility>

namespace qvsky::desktop {

// The session gets the same client. The test with a never-started core shows that building it
// makes no agent call.
DesktopShellApplicationCore::DesktopShellApplicationCore(std::shared_ptr<agent_contract::IAgentClient> client)
    : agentClient(std::move(client)) {
    if (!agentClient) throw std::invalid_argument("Desktop shell application core requires an agent client");
    session = std::make_unique<DesktopShellSession>(agentClient);
}

// Stop runs before the members are destroyed, so the session is unsubscribed while the registries
// it calls into still exist.
DesktopShellApplicationCore::~DesktopShellApplicationCore() {
    try {
        Stop();
    } catch (...) {
        // A destructor cannot report; the session's destructor stops it again.
    }
}

// Both checks are needed: started alone would let a callback of an earlier run deliver after a
// restart, because every Stop and failed Start moves the generation on. For example, a callback
// bound to 0 is dropped once Stop has made the generation 1.
bool DesktopShellApplicationCore::IsCurrentGeneration(uint64_t g) const {
    return started.load() && generation.load() == g;
}

void DesktopShellApplicationCore::DispatchListeners(GuardedRegistry target, DispatchTicket ticket) {
    DispatchGuarded(target, ticket, [this](uint64_t g) { return IsCurrentGeneration(g); });
}

void DesktopShellApplicationCore::FlushPendingNotifications() {
    FlushPendingGuarded({StateTarget(), NotificationTarget()}, [this](uint64_t g) { return IsCurrentGeneration(g); });
}

// The caller has already made its mark. If try_lock fails, the operation holding the lock flushes
// at its end. If it succeeds, that operation may have flushed before the mark, so the flush
// happens here.
void DesktopShellApplicationCore::FlushIfNoOperationRuns() {
    // The operation seen running may have ended, final flush included, before the mark was made.
    if (!operationMutex.try_lock()) return;
    operationMutex.unlock();
    FlushPendingNotifications();
}

// Called by the session for either change kind, with the generation the subscription was made
// under.
void DesktopShellApplicationCore::OnSessionChange(GuardedRegistry target, uint64_t g) {
    if (!IsCurrentGeneration(g)) return;
    std::unique_lock operation(operationMutex, std::try_to_lock);
    // Taking the lock blocking would deadlock when the change is raised from within a core
    // operation on this thread.
    if (!operation.owns_lock()) {
        // A core operation runs, perhaps on this very thread: its final flush delivers.
        {
            const std::lock_guard lock(target.mutex);
            // Checked again under the registry mutex, because Stop may have reset the registry
            // since the first check.
            if (!IsCurrentGeneration(g)) return;
            target.registry.MarkPending(g);
        }
        FlushIfNoOperationRuns();
        return;
    }
    // The epoch is read under the registry mutex and travels with the generation to
    // DispatchGuarded, which is given the same generation check as the predicate.
    DispatchTicket ticket{g, 0};
    {
        const std::lock_guard lock(target.mutex);
        ticket.epoch = target.registry.GetEpoch();
    }
    // Released before dispatch, so subscribers run with no core lock held.
    operation.unlock();
    DispatchListeners(target, ticket);
}

// Runs as one core operation, so changes the session raises while starting are marked and
// delivered by the final flush.
void DesktopShellApplicationCore::Start() {
    RunThenFlush(
        [&] {
            const std::lock_guard operation(operationMutex);
            if (!session) throw std::runtime_error("Desktop shell session is not initialized");
            // A second Start is a no-op: the core test sees the agent queried only once.
            if (started.load()) return;
            uint64_t stateToken = 0;
            try {
                session->Start(kRecentBlockLimit, kBlockHistoryLimit);
                // Read after the session has started and under operationMutex, which Stop also
                // takes, so both callbacks carry this run's generation.
                const uint64_t g = generation.load();
                stateToken = session->SubscribeStateChanges([this, g] { OnSessionChange(StateTarget(), g); });
                // A zero token means the session refused the subscription.
                if (stateToken == 0) {
                    throw std::runtime_error("Desktop shell failed to subscribe to session state changes");
                }
                const uint64_t notificationToken =
                    session->SubscribeNotificationChanges([this, g] { OnSessionChange(NotificationTarget(), g); });
                if (notificationToken == 0) {
                    throw std::runtime_error("Desktop shell failed to subscribe to session notification changes");
                }
                // The tokens are stored and started is set only once both subscriptions exist, so
                // a failure leaves the core exactly as stopped.
                sessionStateToken = stateToken;
                sessionNotificationToken = notificationToken;
                started.store(true);
            } catch (...) {
                // Moving the generation makes any callback already bound to the failed run drop
                // its changes, and the pending marks it left are taken and thrown away.
                ++generation;
                for (GuardedRegistry target : {StateTarget(), NotificationTarget()}) {
                    const std::lock_guard lock(target.mutex);
                    uint64_t ignoredGeneration = 0;
                    uint64_t ignoredEpoch = 0;
                    target.registry.TakePending(ignoredGeneration, ignoredEpoch);
                }
                if (stateToken != 0) session->UnsubscribeStateChanges(stateToken);
                session->Stop();
                // The original exception passes on after the session is stopped.
                throw;
            }
        },
        [this] { FlushPendingNotifications(); });
}

// Stop does not flush: the registries are reset and the generation moves, so nothing pending could
// be delivered anyway.
void DesktopShellApplicationCore::Stop() {
    const std::lock_guard operation(operationMutex);
    if (!started.load()) return;
    const uint64_t stateToken = std::exchange(sessionStateToken, 0);
    const uint64_t notificationToken = std::exchange(sessionNotificationToken, 0);
    started.store(false);
    // After this, callbacks still running in the session fail IsCurrentGeneration and deliver
    // nothing.
    ++generation;
    for (GuardedRegistry target : {StateTarget(), NotificationTarget()}) {
        const std::lock_guard lock(target.mutex);
        // The core test shows subscribers of the stopped run are gone, while token numbering
        // carries on (1 and 2, then 3 after a restart).
        target.registry.Reset();
    }
    if (!session) return;
    if (stateToken != 0) session->UnsubscribeStateChanges(stateToken);
    if (notificationToken != 0) session->UnsubscribeNotificationChanges(notificationToken);
    session->Stop();
}

// The session is read under operationMutex, and the flush runs after the lock is released, so
// changes marked during the read reach subscribers outside the lock.
template <class T, class Read>
T DesktopShellApplicationCore::Forward(T notRunning, Read read) {
    return RunThenFlush(
        [&]() -> T {
            const std::lock_guard operation(operationMutex);
            if (!started.load() || !session) return notRunning;
            return read(*session);
        },
        [this] { FlushPendingNotifications(); });
}

template <class Read>
void DesktopShellApplicationCore::Forward(Read read) {
    RunThenFlush(
        [&] {
            const std::lock_guard operation(operationMutex);
            if (started.load() && session) read(*session);
        },
        [this] { FlushPendingNotifications(); });
}

bool DesktopShellApplicationCore::IsRunning() {
    // The lambda is reached only while started, so it answers true and Forward's default answers
    // false.
    return Forward(false, [](DesktopShellSession&) { return true; });
}

DesktopShellStatus DesktopShellApplicationCore::GetStatus() {
    return Forward(DesktopShellStatus{}, [](DesktopShellSession& s) { return s.GetStatus(); });
}

DesktopPresentation DesktopShellApplicationCore::GetPresentation() {
    return Forward(DesktopPresentation{}, [](DesktopShellSession& s) { return s.GetPresentation(); });
}

bool DesktopShellApplicationCore::IsProtectionEnabled() {
    return Forward(false, [](DesktopShellSession& s) { return s.IsProtectionEnabled(); });
}

bool DesktopShellApplicationCore::IsAgentConnected() {
    return Forward(false, [](DesktopShellSession& s) { return s.IsAgentConnected(); });
}

bool DesktopShellApplicationCore::PollAgent(bool suppressInitialBacklog, bool refreshRecentBlocks) {
    return Forward(false, [&](DesktopShellSession& s) {
        return s.PollAgent(kRecentBlockLimit, suppressInitialBacklog, refreshRecentBlocks);
    });
}

void DesktopShellApplicationCore::RefreshFromAgent() {
    Forward([](DesktopShellSession& s) { s.RefreshFromAgent(kRecentBlockLimit, kBlockHistoryLimit); });
}

void DesktopShellApplicationCore::RefreshStatus() {
    Forward([](DesktopShellSession& s) { s.RefreshStatus(); });
}

std::string DesktopShellApplicationCore::GetSupportInformation() {
    return Forward(std::string(), [](DesktopShellSession& s) { return s.GetSupportInformation(); });
}

NotificationPopupView DesktopShellApplicationCore::GetCurrentNotification() {
    return Forward(NotificationPopupView{}, [](DesktopShellSession& s) { return s.GetCurrentNotification(); });
}

void DesktopShellApplicationCore::ShowNextNotification() {
    Forward([](DesktopShellSession& s) { s.ShowNextNotification(); });
}

void DesktopShellApplicationCore::ShowPreviousNotification() {
    Forward([](DesktopShellSession& s) { s.ShowPreviousNotification(); });
}

void DesktopShellApplicationCore::DismissCurrentNotification() {
    Forward([](DesktopShellSession& s) { s.DismissCurrentNotification(); });
}

void DesktopShellApplicationCore::DismissAllNotifications() {
    Forward([](DesktopShellSession& s) { s.DismissAllNotifications(); });
}

int DesktopShellApplicationCore::GetSelectedPage() {
    return Forward(0, [](DesktopShellSession& s) { return s.GetSelectedPage(); });
}

void DesktopShellApplicationCore::SelectPage(int page) {
    Forward([&](DesktopShellSession& s) { s.SelectPage(page); });
}

bool DesktopShellApplicationCore::IsMainWindowVisible() {
    return Forward(false, [](DesktopShellSession& s) { return s.IsMainWindowVisible(); });
}

void DesktopShellApplicationCore::SetMainWindowVisible(bool visible) {
    Forward([&](DesktopShellSession& s) { s.SetMainWindowVisible(visible); });
}

bool DesktopShellApplicationCore::SelectLanguage(unsigned index) {
    return Forward(false, [&](DesktopShellSession& s) { return s.SelectLanguage(index); });
}

void DesktopShellApplicationCore::SetNotificationsEnabled(bool enabled) {
    Forward([&](DesktopShellSession& s) { s.SetNotificationsEnabled(enabled); });
}

void DesktopShellApplicationCore::PauseProtection(int64_t deadline) {
    Forward([&](DesktopShellSession& s) { s.PauseProtection(deadline); });
}

// While stopped, Forward returns 0 without touching the registry. While running, the registry
// mutex is taken inside operationMutex, which keeps the header's lock order.
uint64_t DesktopShellApplicationCore::Subscribe(GuardedRegistry target, ChangeListener listener) {
    return Forward(uint64_t{0}, [&](DesktopShellSession&) {
        const std::lock_guard lock(target.mutex);
        return target.registry.Add(std::move(listener));
    });
}

// No started check: removal runs under both locks whether or not the shell runs.
void DesktopShellApplicationCore::Unsubscribe(GuardedRegistry target, uint64_t token) {
    // Whether running or not: a token of an earlier run is gone already, and removing it changes nothing.
    RunThenFlush(
        [&] {
            const std::lock_guard operation(operationMutex);
            const std::lock_guard lock(target.mutex);
            target.registry.Remove(token);
        },
        [this] { FlushPendingNotifications(); });
}

uint64_t DesktopShellApplicationCore::SubscribeStateChanges(ChangeListener listener) {
    return Subscribe(StateTarget(), std::move(listener));
}

uint64_t DesktopShellApplicationCore::SubscribeNotificationChanges(ChangeListener listener) {
    return Subscribe(NotificationTarget(), std::move(listener));
}

void DesktopShellApplicationCore::UnsubscribeStateChanges(uint64_t token) { Unsubscribe(StateTarget(), token); }

void DesktopShellApplicationCore::UnsubscribeNotificationChanges(uint64_t token) {
    Unsubscribe(NotificationTarget(), token);
}

}  // namespace qvsky::desktop
