// Interlocked singly linked lists. The header's State word is a small lock (bit 0) and the depth; a
// sequenced compare-and-swap of pointer and count would need 16-byte atomics, which buy nothing here.
#include <thread>

#include "driver/kernel/host_internal.h"

namespace qvsky::kernel {
namespace {

class HeaderLock {
public:
    explicit HeaderLock(PSLIST_HEADER header) : state_(&header->State) {
        for (;;) {
            ULONG_PTR expected = __atomic_load_n(state_, __ATOMIC_RELAXED) & ~ULONG_PTR{1};
            if (__atomic_compare_exchange_n(state_, &expected, expected | 1, false, __ATOMIC_ACQUIRE,
                                            __ATOMIC_RELAXED)) {
                return;
            }
            std::this_thread::yield();
        }
    }
    ~HeaderLock() { __atomic_fetch_and(state_, ~ULONG_PTR{1}, __ATOMIC_RELEASE); }
    HeaderLock(const HeaderLock&) = delete;
    HeaderLock& operator=(const HeaderLock&) = delete;

    // The depth lives above the lock bit; both change only while the lock is held.
    void AddDepth(LONG delta) { __atomic_fetch_add(state_, (ULONG_PTR)(LONG_PTR)delta << 1, __ATOMIC_RELAXED); }

private:
    ULONG_PTR* state_;
};

}  // namespace

USHORT SListDepth(PSLIST_HEADER header) { return (USHORT)(__atomic_load_n(&header->State, __ATOMIC_RELAXED) >> 1); }

}  // namespace qvsky::kernel

using namespace qvsky::kernel;

extern "C" {

PSLIST_ENTRY NTAPI InterlockedPushEntrySList(PSLIST_HEADER ListHead, PSLIST_ENTRY ListEntry) {
    if (reinterpret_cast<ULONG_PTR>(ListEntry) % alignof(SLIST_ENTRY) != 0) {
        KernelFault("InterlockedPushEntrySList: entry %p is not %u-byte aligned", (void*)ListEntry,
                    (unsigned)alignof(SLIST_ENTRY));
    }
    HeaderLock lock(ListHead);
    auto* first = reinterpret_cast<PSLIST_ENTRY>(ListHead->First);
    ListEntry->Next = first;
    ListHead->First = reinterpret_cast<ULONG_PTR>(ListEntry);
    lock.AddDepth(1);
    return first;
}

PSLIST_ENTRY NTAPI InterlockedPopEntrySList(PSLIST_HEADER ListHead) {
    HeaderLock lock(ListHead);
    auto* first = reinterpret_cast<PSLIST_ENTRY>(ListHead->First);
    if (first != NULL) {
        ListHead->First = reinterpret_cast<ULONG_PTR>(first->Next);
        lock.AddDepth(-1);
    }
    return first;
}

}  // extern "C"
