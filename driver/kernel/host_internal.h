// Shared internals of the user-space kernel layer: fatal faults, the calling thread's identity and
// IRQL checks, the dispatcher lock that all waits share, and the clock as waits see it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "driver/kernel/kernel.h"

namespace qvsky::kernel {

// Prints "kernel layer: " and the message to standard error and aborts: the user-space form of a
// bug check, for code that broke a kernel rule.
[[noreturn]] void KernelFault(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A non-zero value that identifies the calling thread while it lives.
ULONG_PTR CurrentThreadToken();

// Faults unless the calling thread runs at `maximum` or below.
void RequireIrqlAtMost(KIRQL maximum, const char* routine);

// One lock and one condition for every dispatcher object, as the system's dispatcher lock: state
// changes notify all waiters, who re-test their own object.
std::mutex& DispatcherLock();
std::condition_variable& DispatcherCondition();

// Runs `body` on `state` holding `state.lock` and returns its answer: the one shape of the layer's
// test controls, which read or set a knob of a part's shared state.
template <typename State, typename Body>
decltype(auto) Locked(State& state, Body body) {
    std::lock_guard guard(state.lock);
    return body(state);
}

// Deadline in interrupt time of a kernel time-out (negative relative, positive absolute system time).
ULONGLONG DeadlineOf(LONGLONG timeout);
constexpr ULONGLONG kNoDeadline = ~0ULL;
// Blocks (with `lock` on DispatcherLock held) until `ready` answers true or interrupt time reaches
// `deadline` (kNoDeadline: never); returns the last answer of `ready`. Under the virtual clock an
// unsatisfied wait moves the clock to the deadline after a short real-time grace.
bool WaitUntil(std::unique_lock<std::mutex>& lock, ULONGLONG deadline, const std::function<bool()>& ready);

// The text of a counted string (UTF-8), for names in the layer's tables.
std::string TextOf(PCUNICODE_STRING text);

// Entries on an interlocked list.
USHORT SListDepth(PSLIST_HEADER header);

// The routine table's pool-zeroing answer, for the pool's honouring of POOL_ZERO_ALLOCATION.
bool PoolZeroingSupported();

// Defaults of each part, for ResetKernelControls.
void ResetClockControls();
void ResetPoolControls();
void ResetSystemControls();
void ResetIoControls();
void ResetFilteringControls();
void ResetNetBufferControls();

}  // namespace qvsky::kernel
