// QVWardenHost: runs the filter driver in a Linux process and serves its device on the socket
// "QVWarden.device" in the runtime directory, and injected connections on "QVWarden.inject" beside
// it, until SIGTERM (or SIGINT) unloads it.
#include "driver/host/driver_host.h"
#include "driver/kernel/host_control.h"

int main() {
    // Before any thread starts, so that only the wait for the stop ever takes the stop signals.
    qvsky::kernel::BlockStopSignals();
    return qvsky::driver_host::RunDriverHost(qvsky::driver_host::DefaultSocketPath(), qvsky::kernel::WaitForStopSignal);
}
