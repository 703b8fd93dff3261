/*
 * Implements the listener table and the two guarded delivery helpers. Callers mark or take a
 * pending notification under the owner's mutex, copy the listeners out, and call them with the
 * lock released. Before each listener call they check the epoch and the generation again, so a
 * reset or a newer run stops a delivery partway through.
 */
#include "desktop/shell/listener_registry.h"

#include <algorithm>

namespace qvsky::desktop {

uint64_t ListenerRegistry::Add(ChangeListener listener) {
    // Post-increment hands out the current value, so the first token is 1, and Reset never rewinds
    // the counter.
    const uint64_t token = nextToken++;
    listeners.emplace(token, std::move(listener));
    return token;
}

void ListenerRegistry::Remove(uint64_t token) { listeners.erase(token); }

void ListenerRegistry::Reset() {
    // Moving the epoch on, not just clearing the table, lets a dispatch whose ticket carries the
    // old epoch see the reset and stop.
    ++epoch;
    pending = false;
    pendingGeneration = 0;
    listeners.clear();
}

void ListenerRegistry::MarkPending(uint64_t generation) {
    pending = true;
    // Marks for generations 5 and then 3 leave 5, so one take delivers for the newest generation
    // marked.
    pendingGeneration = std::max(pendingGeneration, generation);
}

bool ListenerRegistry::TakePending(uint64_t& generation, uint64_t& epochOut) {
    if (!pending) return false;
    generation = pendingGeneration;
    epochOut = epoch;
    pending = false;
    pendingGeneration = 0;
    return true;
}

std::vector<ChangeListener> ListenerRegistry::Snapshot() const {
    std::vector<ChangeListener> copy;
    copy.reserve(listeners.size());
    // The copy lets listeners run without the lock held. The order follows the unordered_map, not
    // the order in which listeners were added.
    for (const auto& [token, listener] : listeners) copy.push_back(listener);
    return copy;
}

void CallListeners(const std::vector<ChangeListener>& snapshot, const std::function<bool()>& stillCurrent) {
    for (const ChangeListener& listener : snapshot) {
        if (!listener) continue;
        if (!stillCurrent()) return;
        listener();
    }
}

void DispatchGuarded(GuardedRegistry target, DispatchTicket ticket,
                     const std::function<bool(uint64_t)>& isCurrentGeneration) {
    std::vector<ChangeListener> snapshot;
    {
        const std::lock_guard lock(target.mutex);
        // If the epoch moved since the take, the snapshot stays empty and nothing is delivered.
        if (target.registry.GetEpoch() == ticket.epoch) snapshot = target.registry.Snapshot();
    }
    // The mutex is taken again before each listener because the registry can be reset while
    // earlier listeners run.
    CallListeners(snapshot, [&] {
        {
            const std::lock_guard lock(target.mutex);
            if (target.registry.GetEpoch() != ticket.epoch) return false;
        }
        return isCurrentGeneration(ticket.generation);
    });
}

void FlushPendingGuarded(std::initializer_list<GuardedRegistry> targets,
                         const std::function<bool(uint64_t)>& isCurrentGeneration) {
    for (GuardedRegistry target : targets) {
        DispatchTicket ticket;
        bool taken = false;
        {
            const std::lock_guard lock(target.mutex);
            taken = target.registry.TakePending(ticket.generation, ticket.epoch);
        }
        // The generation is checked once here and again before each listener inside
        // DispatchGuarded.
        if (taken && isCurrentGeneration(ticket.generation)) DispatchGuarded(target, ticket, isCurrentGeneration);
    }
}

}  // namespace qvsky::desktop
