// Interrupt time and system time, real or virtual, and the timed wait every dispatcher wait uses.
// Real interrupt time is the monotonic clock (it leaves out suspend, like the unbiased time).
#include "driver/kernel/host_control.h"
#include "driver/kernel/host_internal.h"

namespace qvsky::kernel {
namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr LONGLONG kUnixEpochIn1601 = 116444736000000000LL;
// Real time a virtual-clock wait leaves other threads to satisfy it before it times out.
constexpr auto kVirtualGrace = std::chrono::milliseconds(10);

using Ticks = std::chrono::duration<LONGLONG, std::ratio<1, 10000000>>;

// Guards the three virtual-clock fields below. Code holding the dispatcher lock takes it second
// (MoveVirtualClockTo), so the setters release it before WakeWaiters takes the dispatcher lock.
std::mutex g_clockLock;
bool g_virtual = false;
ULONGLONG g_virtualInterrupt = 0;
LONGLONG g_virtualSystem = 0;

ULONGLONG RealInterruptTime() {
    return (ULONGLONG)std::chrono::duration_cast<Ticks>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

LONGLONG RealSystemTime() {
    return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count() +
           kUnixEpochIn1601;
}

struct ClockReading {
    bool isVirtual;
    ULONGLONG interrupt;
    LONGLONG system;
};

ClockReading ReadClock() {
    std::lock_guard guard(g_clockLock);
    if (g_virtual) {
        return {true, g_virtualInterrupt, g_virtualSystem};
    }
    return {false, RealInterruptTime(), RealSystemTime()};
}

// Moves the virtual clock forward to `deadline` (never back); the caller holds the dispatcher lock.
void MoveVirtualClockTo(ULONGLONG deadline) {
    std::lock_guard guard(g_clockLock);
    if (g_virtual && g_virtualInterrupt < deadline) {
        g_virtualSystem += (LONGLONG)(deadline - g_virtualInterrupt);
        g_virtualInterrupt = deadline;
    }
}

// Notifying under the dispatcher lock means a waiter that has just checked its condition, and not
// yet slept, still sees the wake.
void WakeWaiters() {
    std::lock_guard guard(DispatcherLock());
    DispatcherCondition().notify_all();
}

}  // namespace

ULONGLONG DeadlineOf(LONGLONG timeout) {
    const ClockReading now = ReadClock();
    if (timeout < 0) {
        // Written as -(timeout + 1) + 1 so that the most negative LONGLONG does not overflow: -100
        // gives 99 + 1 = 100 ticks.
        const ULONGLONG interval = (ULONGLONG)(-(timeout + 1)) + 1;
        // Saturates at kNoDeadline - 1, so a huge finite timeout never turns into an endless wait.
        return interval >= kNoDeadline - now.interrupt ? kNoDeadline - 1 : now.interrupt + interval;
    }
    // Zero and absolute times already past are due now.
    return timeout > now.system ? now.interrupt + (ULONGLONG)(timeout - now.system) : now.interrupt;
}

// Returns whether `ready` held, with `lock` held on the dispatcher lock. A virtual wait first
// gives other threads kVirtualGrace of real time, then jumps the clock to its own deadline and
// wakes the rest, whose deadlines may now have passed too.
bool WaitUntil(std::unique_lock<std::mutex>& lock, ULONGLONG deadline, const std::function<bool()>& ready) {
    const auto graceEnd = std::chrono::steady_clock::now() + kVirtualGrace;
    while (!ready()) {
        if (deadline == kNoDeadline) {
            DispatcherCondition().wait(lock);
            continue;
        }
        const ClockReading now = ReadClock();
        if (now.interrupt >= deadline) {
            return false;
        }
        if (now.isVirtual) {
            if (std::chrono::steady_clock::now() >= graceEnd) {
                MoveVirtualClockTo(deadline);
                DispatcherCondition().notify_all();
                return ready();
            }
            DispatcherCondition().wait_until(lock, graceEnd);
        } else {
            // The loop re-checks after each wake, since wait_for may return early or spuriously.
            DispatcherCondition().wait_for(lock, Ticks((LONGLONG)(deadline - now.interrupt)));
        }
    }
    return true;
}

void UseVirtualClock(ULONGLONG interruptTime, LONGLONG systemTime) {
    {
        std::lock_guard guard(g_clockLock);
        g_virtual = true;
        g_virtualInterrupt = interruptTime;
        g_virtualSystem = systemTime;
    }
    WakeWaiters();
}

void AdvanceClock(ULONGLONG interval) {
    {
        std::lock_guard guard(g_clockLock);
        if (!g_virtual) {
            KernelFault("AdvanceClock needs the virtual clock");
        }
        g_virtualInterrupt += interval;
        g_virtualSystem += (LONGLONG)interval;
    }
    WakeWaiters();
}

void SetSystemTime(LONGLONG systemTime) {
    {
        std::lock_guard guard(g_clockLock);
        if (!g_virtual) {
            KernelFault("SetSystemTime needs the virtual clock");
        }
        // Only system time changes; deadlines already held in interrupt time stay where they were.
        g_virtualSystem = systemTime;
    }
    WakeWaiters();
}

void ResetClockControls() {
    {
        std::lock_guard guard(g_clockLock);
        // The stored virtual values stay but go unread until UseVirtualClock sets them again.
        g_virtual = false;
    }
    WakeWaiters();
}

}  // namespace qvsky::kernel

extern "C" {

ULONGLONG NTAPI KeQueryUnbiasedInterruptTime(VOID) { return qvsky::kernel::ReadClock().interrupt; }

VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime) { CurrentTime->QuadPart = qvsky::kernel::ReadClock().system; }

// Reads the same clock as KeQuerySystemTime; the layer has no finer reading.
VOID NTAPI KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime) {
    CurrentTime->QuadPart = qvsky::kernel::ReadClock().system;
}

}  // extern "C"
