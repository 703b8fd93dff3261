// The driver state a parser fuzz target runs against: the blocklist store with a few listed names (so
// the lookups and block paths run) and an empty QUIC state list. Built once per process. Hosted code.
#pragma once

#include "driver/quic_state.h"
#include "driver/testing/store_test_state.h"

namespace qvwarden_test {

class FuzzDriverState {
public:
    FuzzDriverState() {
        AddPairs(PolicySetDomain, {Domain("example.com"), Domain("a.b"), Domain("x.y.z")});
        DRIVER_STATE* state = store_.state();
        InitializeListHead(&state->QuicStateList);
        KeInitializeSpinLock(&state->QuicStateLock);
        state->QuicStateReady = TRUE;
    }

    ~FuzzDriverState() { QuicStateTeardown(); }

    FuzzDriverState(const FuzzDriverState&) = delete;
    FuzzDriverState& operator=(const FuzzDriverState&) = delete;

    // Frees every QUIC state and makes the list usable again, so inputs do not depend on each other.
    void ResetQuicStates() {
        QuicStateTeardown();
        store_.state()->QuicStateReady = TRUE;
        store_.TakeEvents();
    }

private:
    StoreTestState store_;
};

inline FuzzDriverState& FuzzState() {
    static FuzzDriverState state;
    return state;
}

}  // namespace qvwarden_test
