// How long IOCTL_ADD_IP_RULES holds the rule spin lock, which every connection check also takes: 256
// new rules into a table of 3,840, by the driver's RuleTableAdd and beside it by the straightforward
// form (each rule's id looked for over every slot, then the lowest free slot looked for from the
// start). The time is measured from the lock's acquisition to its release (the link wraps the two
// spin-lock calls), not over the checks made before the lock. Both forms must leave the same table;
// the set-up checks that before anything is timed.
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

struct Fixture {
    StoreTestState driver{false};
    std::vector<RULE_SLOT> filled;  // the table with 3,840 live rules
    std::vector<UCHAR> request;     // 256 new rules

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

        Restore();
        if (RuleTableAdd(request.data(), static_cast<ULONG>(request.size())) != STATUS_SUCCESS) Fail("driver add");
        const std::vector<RULE_SLOT> driverResult(g_DriverState->RuleTable,
                                                  g_DriverState->RuleTable + g_DriverState->RuleCapacity);
        Restore();
        if (PlainRuleTableAdd(request) != STATUS_SUCCESS) Fail("plain add");
        if (std::memcmp(driverResult.data(), g_DriverState->RuleTable, sizeof(RULE_SLOT) * driverResult.size()) != 0)
            Fail("the two forms left different tables");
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

Fixture& TheFixture() {
    static Fixture* fixture = new Fixture;
    return *fixture;
}

template <bool Plain>
void BM_AddLockHold(benchmark::State& state) {
    Fixture& f = TheFixture();
    for (auto _ : state) {
        f.Restore();
        g_held = {};
        const NTSTATUS status = Plain ? PlainRuleTableAdd(f.request)
                                      : RuleTableAdd(f.request.data(), static_cast<ULONG>(f.request.size()));
        if (status != STATUS_SUCCESS) state.SkipWithError("add failed");
        state.SetIterationTime(std::chrono::duration<double>(g_held).count());
    }
}
BENCHMARK(BM_AddLockHold<false>)->Name("AddLockHold/driver")->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddLockHold<true>)->Name("AddLockHold/plain")->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
