// The host process's stop: signals are taken synchronously by the one thread that waits for them, so
// the stop runs as ordinary code rather than in a signal handler.
#include <pthread.h>
#include <signal.h>

#include "driver/kernel/host_control.h"

namespace qvsky::kernel {

namespace {

sigset_t StopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    return signals;
}

}  // namespace

void BlockStopSignals() {
    const sigset_t signals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void WaitForStopSignal() {
    const sigset_t signals = StopSignals();
    int received = 0;
    while (sigwait(&signals, &received) != 0) {
    }
}

}  // namespace qvsky::kernel
