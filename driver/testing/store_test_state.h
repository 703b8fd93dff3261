// A driver state holding just what the blocklist store and the rule table use (the store, the rule
// table, optionally the block-event queue with filtering marked active), built and torn down with the
// driver's own routines, for tests and benchmarks that call the store directly. Hosted code only.
#pragma once

#include <cstring>
#include <string_view>
#include <vector>

#include "driver/driver_state.h"
#include "driver/include/qvwarden_device.h"
#include "driver/notification_queue.h"
#include "driver/policy_store.h"
#include "driver/pool_allocator.h"
#include "driver/rule_table.h"
#include "driver/testing/device_requests.h"

class StoreTestState {
public:
    explicit StoreTestState(bool withQueue = true) {
        state_ = static_cast<DRIVER_STATE*>(PoolAllocate(sizeof(DRIVER_STATE)));
        KeInitializeEvent(&state_->DrainEvent, NotificationEvent, TRUE);
        KeInitializeEvent(&state_->StoreReleaseEvent, NotificationEvent, TRUE);
        ExInitializeRundownProtection(&state_->StoreRundown);
        g_DriverState = state_;
        createStatus_ = RuleTableInitialize();
        PPOLICY_STORE store = nullptr;
        if (NT_SUCCESS(createStatus_)) createStatus_ = PolicyStoreCreate(&store);
        state_->CurrentStore = store;
        if (withQueue) {
            state_->NotificationQueue = NotificationQueueCreate();
            state_->FilteringActive = 1;
        }
    }

    ~StoreTestState() {
        InterlockedExchange(&state_->FilteringActive, 0);
        InterlockedExchange(&state_->Unloading, 1);
        RuleTableFree();
        PolicyStoreTeardown();
        NotificationQueueDestroy(state_->NotificationQueue);
        g_DriverState = nullptr;
        PoolFree(state_);
    }

    StoreTestState(const StoreTestState&) = delete;
    StoreTestState& operator=(const StoreTestState&) = delete;

    NTSTATUS createStatus() const { return createStatus_; }
    DRIVER_STATE* state() const { return state_; }
    POLICY_STORE* store() const { return state_->CurrentStore; }

    // Events queued so far, oldest first, taken off the queue.
    std::vector<_BLOCK_NOTIFICATION> TakeEvents() {
        std::vector<_BLOCK_NOTIFICATION> events(QVWARDEN_MAX_QUEUED_NOTIFICATIONS);
        PNOTIFICATION_QUEUE queue = state_->NotificationQueue;
        if (queue == nullptr) return {};
        KIRQL oldIrql;
        KeAcquireSpinLock(&queue->Lock, &oldIrql);
        events.resize(DequeueNotifications(queue, events.data(), static_cast<ULONG>(events.size())));
        KeReleaseSpinLock(&queue->Lock, oldIrql);
        return events;
    }

private:
    DRIVER_STATE* state_ = nullptr;
    NTSTATUS createStatus_ = STATUS_SUCCESS;
};

inline NTSTATUS AddPairs(POLICY_SET set, const std::vector<_HASH_ENTRY>& pairs) {
    const std::vector<UCHAR> batch = MakeHashBatch(pairs);
    return AddHashBatch(set, batch.data(), static_cast<ULONG>(batch.size()));
}

// The pair of a normalised domain name.
inline _HASH_ENTRY Domain(std::string_view name) { return QvWardenHashDomain(name.data(), name.size()); }

inline IP_KEY Ipv4Key(uint32_t hostOrderAddress) {
    IP_KEY key = {};
    const QvWardenIpv4Key bytes = QvWardenIpv4KeyBytes(hostOrderAddress);
    std::memcpy(key.Bytes, bytes.Bytes, 4);
    return key;
}

inline IP_KEY Ipv6Key(const UCHAR (&address)[16]) {
    IP_KEY key = {};
    key.IsV6 = 1;
    std::memcpy(key.Bytes, address, 16);
    return key;
}
