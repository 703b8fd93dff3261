// Load, serve, stop, unload: the order keeps the driver's own rules, since an unload may only come
// once no handle of its device is open any more.
#include "driver/host/driver_host.h"

#include <cstdio>

#include "driver/driver_state.h"
#include "driver/host/injection_socket.h"
#include "driver/include/device_socket_protocol.h"
#include "driver/kernel/device_socket_server.h"
#include "driver/kernel/host_control.h"
#include "platform/runtime_dirs/runtime_dirs_linux.h"

namespace qvsky::driver_host {

std::string DefaultSocketPath() { return platform::RuntimeDirectory() + "/" + kernel::device_socket::kSocketFileName; }

int RunDriverHost(const std::string& socketPath, const std::function<void()>& waitForStop) {
    PDRIVER_OBJECT driver = nullptr;
    const NTSTATUS status = kernel::LoadDriver(DriverEntry, &driver);
    if (!NT_SUCCESS(status)) {
        std::fprintf(stderr, "QVWardenHost: DriverEntry failed with status 0x%08X\n", static_cast<unsigned>(status));
        return 1;
    }
    std::string error;
    auto server = kernel::DeviceServer::Start(socketPath, kDeviceLinkName, &error);
    if (!server) {
        std::fprintf(stderr, "QVWardenHost: %s\n", error.c_str());
        kernel::UnloadDriver(driver);
        return 2;
    }
    const size_t slash = socketPath.rfind('/');
    const std::string injectionPath =
        (slash == std::string::npos ? std::string() : socketPath.substr(0, slash + 1)) + kInjectionSocketFileName;
    auto injection = StartInjectionServer(injectionPath, &error);
    if (!injection) {
        std::fprintf(stderr, "QVWardenHost: %s\n", error.c_str());
        server->Stop();
        kernel::UnloadDriver(driver);
        return 2;
    }
    waitForStop();
    injection->Stop();
    // Every handle is cleaned up and closed first: their pending reads end cancelled.
    server->Stop();
    kernel::UnloadDriver(driver);
    return 0;
}

}  // namespace qvsky::driver_host
