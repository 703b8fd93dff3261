// The table of change listeners that the controller, the session and the application core each keep
// two of. It has no lock: its owner guards it. The epoch ends every dispatch in progress at a reset;
// the pending mark carries a notification that an operation defers to its end.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace qvsky::desktop {

using ChangeListener = std::function<void()>;

class ListenerRegistry {
public:
    // Tokens start at 1 and are never reused, also across resets.
    uint64_t Add(ChangeListener listener);
    void Remove(uint64_t token);
    // Removes every listener and the pending mark; the epoch moves on.
    void Reset();
    uint64_t GetEpoch() const { return epoch; }
    // Keeps the larger generation of the marks made since the last take.
    void MarkPending(uint64_t generation);
    // False when nothing is pending; otherwise hands out the generation and the epoch and clears the mark.
    bool TakePending(uint64_t& generation, uint64_t& epochOut);
    std::vector<ChangeListener> Snapshot() const;

private:
    uint64_t nextToken = 1;
    std::unordered_map<uint64_t, ChangeListener> listeners;
    uint64_t epoch = 0;
    bool pending = false;
    uint64_t pendingGeneration = 0;
};

// Which delivery a dispatch belongs to: the run generation and the registry's epoch.
struct DispatchTicket {
    uint64_t generation = 0;
    uint64_t epoch = 0;
};

// A registry with the mutex that guards it (the session's and the application core's tables).
struct GuardedRegistry {
    std::mutex& mutex;
    ListenerRegistry& registry;
};

// Delivers a notification to the target's listeners while the target's epoch is still the
// ticket's and isCurrentGeneration(ticket.generation) holds, checked before each listener.
void DispatchGuarded(GuardedRegistry target, DispatchTicket ticket,
                     const std::function<bool(uint64_t)>& isCurrentGeneration);

// Takes each target's pending notification and delivers it while its generation is current.
void FlushPendingGuarded(std::initializer_list<GuardedRegistry> targets,
                         const std::function<bool(uint64_t)>& isCurrentGeneration);

// Calls each non-empty listener of the snapshot with no lock held; before each one stillCurrent
// (which takes the owner's locks itself) must hold, else the delivery ends there.
void CallListeners(const std::vector<ChangeListener>& snapshot, const std::function<bool()>& stillCurrent);

}  // namespace qvsky::desktop
