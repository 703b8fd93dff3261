// The driver host's run: load the driver through the kernel layer, serve its device on a socket until
// asked to stop, then close every handle and unload.
#pragma once

#include <functional>
#include <string>

namespace qvsky::driver_host {

// The device as the host opens it for each connection (the user-visible "\\.\QVWarden").
inline constexpr const char* kDeviceLinkName = "\\DosDevices\\Global\\QVWarden";

// Where the host program serves the device: "QVWarden.device" in the runtime directory.
std::string DefaultSocketPath();

// Serves the device on `socketPath` and the injection socket (injection_socket.h) beside it. Returns
// the process exit code: 0 after an orderly stop, 1 when DriverEntry failed (its status is written to
// standard error), 2 when a socket could not be served. `waitForStop` returns when the host should stop.
int RunDriverHost(const std::string& socketPath, const std::function<void()>& waitForStop);

}  // namespace qvsky::driver_host
