// The two services of the product as an update transaction handles them: their state, a start and
// a stop with bounded waits, the program file a service is configured to run, and the check that
// the installed driver file is the one of the install directory's driver package.
//
// Every wait and sleep goes through the given clock. The calls return a Windows error number (0 on
// success) or a bool and never throw.
#pragma once

#include <cstdint>
#include <string>

#include "platform/clock/clock.h"
#include "platform/service_control/service_control.h"
#include "service/common/service_names.h"

namespace qvsky::service {

// The manager, the service and the clock the calls use; the system's by default.
struct UpdateServiceSystem {
    platform::IServiceControl& control = platform::SystemServiceControl();
    platform::IClock& clock = platform::SystemClock();
};

// The service's current state (1 stopped, 3 stop pending, 4 running, ...) and, when asked for, its
// process id. False when the manager or the service cannot be opened or the query fails.
bool QueryServiceState(const std::string& name, uint32_t& state, uint32_t* processId = nullptr,
                       const UpdateServiceSystem& system = {});

// Starts the service unless it runs and waits until it runs: 0 then; 1062 when it stopped again
// after this call started it; 1460 after 120,000 ms; otherwise the failing call's error (a start
// that finds the service running already counts as started).
uint32_t StartServiceAndWait(const std::string& name, const UpdateServiceSystem& system = {});

// Stops the agent service and waits until it stopped: 0 then, and when it is not installed. A
// service that has not stopped after 60,000 ms has its process ended with exit code 1067 and
// gets 15,000 ms to go (1460 when it does not, or when no process is known); otherwise the
// failing call's error.
uint32_t StopServiceProgram(const UpdateServiceSystem& system = {});

// The existing regular file that the service is configured to run, as its final path: its
// configured program path trimmed, unquoted (a quoted path must be all there is), expanded, without
// a "\??\" or "\\?\" prefix, with "\SystemRoot\" and a leading "System32\" taken below the Windows
// directory, and absolute.
bool ResolveServiceImagePath(const std::string& name, std::string& path, const UpdateServiceSystem& system = {});

// The driver file of the package below the install directory for a processor architecture
// (GetNativeSystemInfo's numbers): x86-64 and x86 have one, any other none (empty).
std::string DriverPackagePath(const std::string& installDirectory, uint32_t architecture);
// For the machine's native architecture.
std::string DriverPackagePath(const std::string& installDirectory);

// The driver service's program file has the same SHA-256 as the package's driver file for the
// architecture (where the driver file lies does not matter, its content does).
bool VerifyInstalledDriverFile(const std::string& installDirectory, uint32_t architecture,
                               const UpdateServiceSystem& system = {});
// For the machine's native architecture.
bool VerifyInstalledDriverFile(const std::string& installDirectory, const UpdateServiceSystem& system = {});

}  // namespace qvsky::service
