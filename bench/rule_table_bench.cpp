// How long IOCTL_ADD_IP_RULES and IOCTL_REMOVE_IP_RULES hold the rule spin lock, which every
// connection check also takes: 256 new rules into a table of 3,840, and 256 of the 3,840 rules
// removed, by the driver's RuleTableAdd and RuleTableRemove and beside them by the straightforward
// forms (each id looked for over every slot; for an add, then the lowest free slot looked for from
// the start). The time is measured from the lock's acquisition to its release (the link wraps the
// two spin-lock calls), not over the checks made before the lock. Both forms must leave the same
// table; the set-up checks that before anything is timed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/testing/store_test_state.h"

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point g_acquired;
Clock::duration g_held{};

bool IsRuleLock(PKSPIN_LOCK lock) { return g_DriverState != nullptr && lock == &g_DriverState->RuleLock; }

}  // namespace

extern "C" {
VOID NTAPI __real_KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
VOID NTAPI __real_KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);

VOID NTAPI __wrap_KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
    __real_KeAcquireSpinLock(SpinLock, OldIrql);
    if (IsRuleLock(SpinLock)) g_acquired = Clock::now();
}

VOID NTAPI __wrap_KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    if (IsRuleLock(SpinLock)) g_held += Clock::now() - g_acquired;
    __real_KeReleaseSpinLock(SpinLock, NewIrql);
}
}

namespace {

constexpr ULONG kLiveRules = 3840;
constexpr ULONG kRequestRules = 256;

// --- The straightforward form: for each rule, the table scanned for its id, then for a free slot. ---

PRULE_SLOT PlainFindLiveSlot(DRIVER_STATE* state, ULONG64 id) {
    for (ULONG i = 0; i < state->RuleCapacity; ++i) {
        if (state->RuleTable[i].InUse && state->RuleTable[i].Rule.Id == id) return &state->RuleTable[i];
    }
    return nullptr;
}

PRULE_SLOT PlainFindFreeSlot(DRIVER_STATE* state) {
    for (ULONG i = 0; i < state->RuleCapacity; ++i) {
        if (!state->RuleTable[i].InUse) return &state->RuleTable[i];
    }
    return nullptr;
}

// The request's shape and rules are checked before the lock as the driver checks them; only the part
// under the lock differs.
NTSTATUS PlainRuleTableAdd(const std::vector<UCHAR>& request) {
    DRIVER_STATE* state = g_DriverState;
    const ULONG count = reinterpret_cast<const _IP_RULE_REQUEST*>(request.data())->Count;
    const auto* rules = reinterpret_cast<const IP_RULE*>(request.data() + QVWARDEN_RULE_REQUEST_HEADER_SIZE);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    for (ULONG i = 0; i < count; ++i) {
        if (!ValidateIpRule(&rules[i], now.QuadPart)) return STATUS_INVALID_PARAMETER;
    }
    KIRQL oldIrql;
    KeAcquireSpinLock(&state->RuleLock, &oldIrql);
    NTSTATUS status = STATUS_SUCCESS;
    KeQuerySystemTime(&now);
    PurgeExpiredRules(now.QuadPart);
    ULONG newRules = 0;
    for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i) {
        if (!ValidateIpRule(&rules[i], now.QuadPart)) status = STATUS_INVALID_PARAMETER;
        newRules += PlainFindLiveSlot(state, rules[i].Id) == nullptr;
    }
    if (NT_SUCCESS(status) && static_cast<ULONG>(state->LiveRules) + newRules > state->RuleCapacity) {
        status = STATUS_QUOTA_EXCEEDED;
    }
    for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i) {
        PRULE_SLOT slot = PlainFindLiveSlot(state, rules[i].Id);
        if (slot == nullptr) slot = PlainFindFreeSlot(state);
        if (slot == nullptr) break;
        std::memcpy(&slot->Rule, &rules[i], sizeof(_IP_RULE));
        slot->InUse = 1;
    }
    if (NT_SUCCESS(status)) RecountRules(nullptr);
    KeReleaseSpinLock(&state->RuleLock, oldIrql);
    return status;
}

NTSTATUS PlainRuleTableRemove(const std::vector<UCHAR>& request) {
    DRIVER_STATE* state = g_DriverState;
    const ULONG count = reinterpret_cast<const _IP_RULE_REQUEST*>(request.data())->Count;
    const UCHAR* ids = request.data() + QVWARDEN_RULE_REQUEST_HEADER_SIZE;
    KIRQL oldIrql;
    KeAcquireSpinLock(&state->RuleLock, &oldIrql);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    PurgeExpiredRules(now.QuadPart);
    for (ULONG i = 0; i < count; ++i) {
        uint64_t id;
        std::memcpy(&id, ids + sizeof(id) * i, sizeof(id));
        if (PRULE_SLOT slot = PlainFindLiveSlot(state, id)) std::memset(slot, 0, sizeof(*slot));
    }
    RecountRules(nullptr);
    KeReleaseSpinLock(&state->RuleLock, oldIrql);
    return STATUS_SUCCESS;
}

// The table with 3,840 live rules, the two requests, and each request as the driver makes it and as
// the straightforward form makes it.
struct Fixture {
    StoreTestState driver{false};
    std::vector<RULE_SLOT> filled;  // the table with 3,840 live rules
    std::vector<UCHAR> request;     // 256 new rules
    std::vector<UCHAR> removal;     // 256 of the rules held, spread over the table

    Fixture() {
        for (uint64_t first = 1; first <= kLiveRules; first += kRequestRules) {
            std::vector<IP_RULE> rules;
            for (uint64_t id = first; id < first + kRequestRules; ++id) rules.push_back(QuarantineRule(id * 7));
            const std::vector<UCHAR> bytes = RuleRequest(rules);
            if (RuleTableAdd(bytes.data(), static_cast<ULONG>(bytes.size())) != STATUS_SUCCESS) Fail("filling");
        }
        filled.assign(g_DriverState->RuleTable, g_DriverState->RuleTable + g_DriverState->RuleCapacity);
        std::vector<IP_RULE> rules;
        for (uint64_t i = 0; i < kRequestRules; ++i) rules.push_back(QuarantineRule(100000 - i * 3));
        request = RuleRequest(rules);
        std::vector<uint64_t> held;
        for (ULONG slot = kLiveRules - 1; held.size() < kRequestRules; slot -= kLiveRules / kRequestRules) {
            const uint64_t id = filled[slot].Rule.Id;  // a packed field: copied, not referred to
            held.push_back(id);
        }
        removal = RemoveRequest(held);
    }

    void Restore() {
        std::memcpy(g_DriverState->RuleTable, filled.data(), sizeof(RULE_SLOT) * filled.size());
        RecountRules(nullptr);
    }

    [[noreturn]] static void Fail(const char* what) {
        std::fprintf(stderr, "rule_table_bench: %s failed\n", what);
        std::abort();
    }
};

using Operation = NTSTATUS (*)(const Fixture&);

NTSTATUS DriverAdd(const Fixture& f) { return RuleTableAdd(f.request.data(), static_cast<ULONG>(f.request.size())); }
NTSTATUS PlainAdd(const Fixture& f) { return PlainRuleTableAdd(f.request); }
NTSTATUS DriverRemove(const Fixture& f) {
    return RuleTableRemove(f.removal.data(), static_cast<ULONG>(f.removal.size()));
}
NTSTATUS PlainRemove(const Fixture& f) { return PlainRuleTableRemove(f.removal); }

// The table `operation` leaves, from the filled one.
std::vector<RULE_SLOT> TableAfter(Fixture& f, Operation operation) {
    f.Restore();
    if (operation(f) != STATUS_SUCCESS) Fixture::Fail("a request");
    return {g_DriverState->RuleTable, g_DriverState->RuleTable + g_DriverState->RuleCapacity};
}

Fixture& TheFixture() {
    static Fixture* fixture = [] {
        auto* made = new Fixture;
        struct Forms {
            Operation driver;
            Operation plain;
            ULONG liveAfter;
        };
        for (const Forms& forms : {Forms{DriverAdd, PlainAdd, kLiveRules + kRequestRules},
                                   Forms{DriverRemove, PlainRemove, kLiveRules - kRequestRules}}) {
            const std::vector<RULE_SLOT> driverTable = TableAfter(*made, forms.driver);
            if (static_cast<ULONG>(g_DriverState->LiveRules) != forms.liveAfter) Fixture::Fail("the live count");
            const std::vector<RULE_SLOT> plainTable = TableAfter(*made, forms.plain);
            if (std::memcmp(driverTable.data(), plainTable.data(), sizeof(RULE_SLOT) * driverTable.size()) != 0)
                Fixture::Fail("the two forms left different tables, so the comparison");
        }
        return made;
    }();
    return *fixture;
}

template <Operation operation>
void BM_LockHold(benchmark::State& state) {
    Fixture& f = TheFixture();
    for (auto _ : state) {
        f.Restore();
        g_held = {};
        if (operation(f) != STATUS_SUCCESS) state.SkipWithError("the request failed");
        state.SetIterationTime(std::chrono::duration<double>(g_held).count());
    }
}
BENCHMARK(BM_LockHold<DriverAdd>)->Name("AddLockHold/driver")->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LockHold<PlainAdd>)->Name("AddLockHold/plain")->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LockHold<DriverRemove>)->Name("RemoveLockHold/driver")->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LockHold<PlainRemove>)->Name("RemoveLockHold/plain")->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
