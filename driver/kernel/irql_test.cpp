// The layer's kernel-rule checks: each broken rule must stop the process with its reason, and spin
// locks must exclude each other across threads.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "driver/kernel/host_control.h"

namespace qvsky::kernel {
namespace {

struct RuleCase {
    const char* name;
    void (*breakRule)();
    const char* message;
};

// Plain globals because `breakRule` is a plain function pointer, so the capture-free lambdas below
// can only reach shared objects this way; being zero-initialised, both spin locks start free.
KEVENT g_event;
KSPIN_LOCK g_lockA;
KSPIN_LOCK g_lockB;
EX_RUNDOWN_REF g_rundown;

// The death-test style set below runs each case in a fresh child process, so whatever a case
// leaves in these globals is gone before the next case.
const RuleCase kRuleCases[] = {
    {"WaitAtDispatchLevel",
     [] {
         KeInitializeEvent(&g_event, NotificationEvent, FALSE);
         RunAtDispatchLevel([] {
             // A negative value is a relative time in 100 ns units, so -10000 is 1 ms: if the IRQL
             // check were missing the wait would end instead of hanging.
             LARGE_INTEGER timeout{.QuadPart = -10000};
             KeWaitForSingleObject(&g_event, Executive, KernelMode, FALSE, &timeout);
         });
     },
     "KeWaitForSingleObject \\(waiting\\) called at IRQL 2"},
    {"WaitWithoutTimeoutHoldingSpinLock",
     [] {
         // The event starts signalled, so without the check the wait would return at once; only
         // the level raised by the spin lock can make this case stop.
         KeInitializeEvent(&g_event, NotificationEvent, TRUE);
         KIRQL old;
         KeAcquireSpinLock(&g_lockA, &old);
         KeWaitForSingleObject(&g_event, Executive, KernelMode, FALSE, NULL);
     },
     "KeWaitForSingleObject \\(waiting\\) called at IRQL 2"},
    {"DelayAtDispatchLevel",
     [] {
         RunAtDispatchLevel([] {
             LARGE_INTEGER interval{.QuadPart = -10000};
             KeDelayExecutionThread(KernelMode, FALSE, &interval);
         });
     },
     "KeDelayExecutionThread called at IRQL 2"},
    {"RundownWaitAtDispatchLevel",
     [] {
         ExInitializeRundownProtection(&g_rundown);
         RunAtDispatchLevel([] { ExWaitForRundownProtectionRelease(&g_rundown); });
     },
     "ExWaitForRundownProtectionRelease called at IRQL 2"},
    {"PagedPoolAtDispatchLevel", [] { RunAtDispatchLevel([] { ExAllocatePoolWithTag(PagedPool, 16, 'tseT'); }); },
     "ExAllocatePoolWithTag called at IRQL 2"},
    {"PagedCodeAtDispatchLevel", [] { RunAtDispatchLevel([] { PAGED_CODE(); }); },
     "pageable code entered above APC_LEVEL"},
    {"ReleaseSpinLockNotHeld", [] { RunAtDispatchLevel([] { KeReleaseSpinLockFromDpcLevel(&g_lockA); }); },
     "spin lock .* is not held by this thread"},
    {"ReleaseSpinLockOfAnotherThread",
     [] {
         // Static so that the capture-free thread lambda can name it and it outlives this lambda's
         // frame.
         static KIRQL old;
         std::thread([] {
             KeAcquireSpinLock(&g_lockA, &old);
             // The thread never releases the lock and never ends; ending would trip its own
             // thread-state check ("thread ended at IRQL 2") and stop the process with a different
             // message.
             for (;;) {
                 std::this_thread::sleep_for(std::chrono::seconds(1));
             }
         }).detach();
         // Wait until the other thread's token is in the lock word, so the release below meets a
         // lock owned by another thread rather than a free one.
         while (__atomic_load_n(&g_lockA, __ATOMIC_ACQUIRE) == 0) {
             std::this_thread::yield();
         }
         RunAtDispatchLevel([] { KeReleaseSpinLockFromDpcLevel(&g_lockA); });
     },
     "spin lock .* is not held by this thread"},
    {"AcquireSpinLockTwice",
     [] {
         KIRQL old;
         KeAcquireSpinLock(&g_lockA, &old);
         // KeAcquireSpinLock left the thread at DISPATCH_LEVEL, so this call passes its level
         // check; the lock's owner is then this thread's token, and TakeSpinLock faults instead of
         // spinning forever.
         KeAcquireSpinLockAtDpcLevel(&g_lockA);
     },
     "already held by this thread"},
    {"LowerBelowDispatchHoldingSpinLock",
     [] {
         // Releasing the outer lock first hands back PASSIVE_LEVEL while the inner one is held.
         KIRQL outer, inner;
         KeAcquireSpinLock(&g_lockA, &outer);
         KeAcquireSpinLock(&g_lockB, &inner);
         // Trace: outer is 0 and inner is 2; releasing A drops A and then lowers to 0 while B is
         // still counted as held, so KeLowerIrql stops with "holding 1".
         KeReleaseSpinLock(&g_lockA, outer);
     },
     "IRQL lowered to 0 while holding 1 spin locks"},
    {"AcquireAtDpcLevelFromPassive", [] { KeAcquireSpinLockAtDpcLevel(&g_lockA); },
     "KeAcquireSpinLockAtDpcLevel called at IRQL 0, not DISPATCH_LEVEL"},
    {"LowerIrqlUpwards", [] { KeLowerIrql(DISPATCH_LEVEL); }, "KeLowerIrql to 2 from the lower IRQL 0"},
    {"RaiseIrqlDownwards",
     [] {
         RunAtDispatchLevel([] {
             KIRQL old;
             // The current level is 2, and KeRaiseIrql rejects any new level below it.
             KeRaiseIrql(PASSIVE_LEVEL, &old);
         });
     },
     "KeRaiseIrql to 0 from the higher IRQL 2"},
    {"ThreadEndsAtDispatchLevel",
     [] {
         // The thread exits at level 2, so its per-thread state faults as it is destroyed; join
         // keeps the parent waiting for that.
         std::thread([] {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
         }).join();
     },
     "thread ended at IRQL 2"},
    {"WaitOnUninitialisedEvent",
     [] {
         // All zero, so this object never went through KeInitializeEvent; the zero timeout means
         // the call could not block even if the check were missing.
         KEVENT zeroed{};
         LARGE_INTEGER timeout{.QuadPart = 0};
         KeWaitForSingleObject(&zeroed, Executive, KernelMode, FALSE, &timeout);
     },
     "is not an initialised event or mutex"},
    {"ReleaseMutexNotOwned",
     [] {
         static KMUTEX mutex;
         KeInitializeMutex(&mutex, 0);
         // The mutex is initialised but never acquired, so no thread owns it when it is released.
         KeReleaseMutex(&mutex, FALSE);
     },
     "mutex .* is not owned by this thread"},
    {"RemoveListEntryTwice",
     [] {
         LIST_ENTRY head, a, b;
         InitializeListHead(&head);
         InsertTailList(&head, &a);
         InsertTailList(&head, &b);
         RemoveEntryList(&a);
         // After the first removal a still points at head and b, but b->Blink now points at head,
         // so RemoveEntryList's neighbour check fails and the process stops with the
         // corrupt-list-entry bug check.
         RemoveEntryList(&a);
     },
     "bug check 0x139 \\(corrupt list entry\\)"},
};

class KernelRuleTest : public testing::TestWithParam<RuleCase> {};

TEST_P(KernelRuleTest, StopsWithItsReason) {
    // Fork-only death tests are unsafe once a process has threads and several cases start threads;
    // "threadsafe" re-runs the test binary for each death test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(GetParam().breakRule(), GetParam().message);
}

// Each case's own name becomes the test name, so a failure shows which rule.
INSTANTIATE_TEST_SUITE_P(Cases, KernelRuleTest, testing::ValuesIn(kRuleCases),
                         [](const testing::TestParamInfo<RuleCase>& param) { return std::string(param.param.name); });

// Four threads of 10000 increments reach 40000 only if the lock excludes them; any lost update
// leaves the count short.
TEST(SpinLockTest, ExcludesOtherThreadsAndRestoresTheLevel) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                KIRQL old;
                KeAcquireSpinLock(&lock, &old);
                EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
                // Reading and writing in two steps widens the window in which an unguarded
                // increment would be lost.
                const long seen = counter;
                counter = seen + 1;
                KeReleaseSpinLock(&lock, old);
                ASSERT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, 40000);
}

TEST(SpinLockTest, NestedLocksReleasedInReverseOrderRestoreEachLevel) {
    KSPIN_LOCK outerLock = 0, innerLock = 0;
    KIRQL outer, inner;
    KeAcquireSpinLock(&outerLock, &outer);
    KeAcquireSpinLock(&innerLock, &inner);
    // The outer acquisition already raised the thread to DISPATCH_LEVEL, so the inner one records
    // 2, and releasing it lowers only to 2.
    EXPECT_EQ(inner, DISPATCH_LEVEL);
    KeReleaseSpinLock(&innerLock, inner);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseSpinLock(&outerLock, outer);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

}  // namespace
}  // namespace qvsky::kernel
