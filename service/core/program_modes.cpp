/*
 * Implements each program mode by building the machine-backed components it needs at the moment of
 * the call, so no state passes from one mode to the next. The desktop modes go through a launcher
 * over the user sessions, code-signature trust and clock, with messages written through the stored
 * writer. The update transaction modes each build a fresh UpdateTransactionModes and take the
 * install directory as UTF-8. The update monitor gets its operations as lambdas plus the
 * configured limits. The service mode runs AgentServiceHost and reports its dispatcher error.
 */
#include "service/core/program_modes.h"

#include "platform/clock/clock.h"
#include "platform/code_signature/code_signature.h"
#include "platform/service_host/service_host.h"
#include "platform/text/text.h"
#include "platform/user_sessions/user_sessions.h"
#include "service/core/agent_service_host.h"
#include "service/core/desktop_session_launcher.h"
#include "service/update/system_update_operations.h"
#include "service/update/update_monitor.h"
#include "service/update/update_service_control.h"
#include "service/update/update_transaction_modes.h"

namespace qvsky::service {

using platform::kErrorCallNotImplemented;

namespace {

// A new launcher on every call, so both desktop modes share nothing but the writer.
DesktopSessionLauncher SystemLauncher(const ErrorLineWriter& writeErrorLine) {
    return DesktopSessionLauncher(platform::SystemUserSessions(), platform::SystemCodeSignatureTrust(),
                                  platform::SystemClock(), writeErrorLine);
}

// The update modes over the machine's operations, with the running program's identity and trust.
UpdateTransactionModes SystemUpdateModes() {
    return UpdateTransactionModes(SystemUpdateModeEnvironment(SystemUpdateTransactionOperations()));
}

// Copies the char8_t bytes one for one into a std::string, because the update modes take UTF-8 in
// std::string. The bytes themselves are not converted.
std::string Utf8Of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace

uint32_t ServiceProgramModes::StopDesktopInUserSessions(const std::u16string& desktopPath) {
    return SystemLauncher(writeErrorLine_).StopDesktopInUserSessions(desktopPath);
}

uint32_t ServiceProgramModes::RunDesktopLaunchMode(const std::u16string& desktopPath) {
    return SystemLauncher(writeErrorLine_).RunDesktopLaunchMode(desktopPath);
}

uint32_t ServiceProgramModes::RunUpdateMonitor(const std::u16string& setupProgramPath) {
    UpdateMonitorEnvironment environment;
    // These lambdas already receive the directory as std::string, so recoverUpdateTransaction
    // reaches the update modes without Utf8Of.
    environment.operations = {
        .startServiceAndWait = [](const std::string& name) { return StartServiceAndWait(name); },
        .recoverUpdateTransaction =
            [](const std::string& installDirectory, bool rollback) {
                return SystemUpdateModes().RecoverUpdateTransaction(installDirectory, rollback);
            },
        .isUpdateTransactionPending =
            [](const std::string& installDirectory) { return IsUpdateTransactionPending(installDirectory); },
        .isRunningAsLocalSystem = [] { return IsRunningAsLocalSystem(); },
    };
    environment.limits = ConfiguredUpdateMonitorLimits();
    // The setup program's UTF-16 path is converted to UTF-8 once, here.
    return service::RunUpdateMonitor(platform::Utf16ToUtf8(setupProgramPath), environment);
}

uint32_t ServiceProgramModes::ArmUpdateTransaction(const std::filesystem::path& installDirectory,
                                                   bool serviceWasRunning, bool driverWasRunning) {
    return SystemUpdateModes().ArmUpdateTransaction(Utf8Of(installDirectory), serviceWasRunning, driverWasRunning);
}

uint32_t ServiceProgramModes::ValidateUpdateTransaction(const std::filesystem::path& installDirectory) {
    return SystemUpdateModes().ValidateUpdateTransaction(Utf8Of(installDirectory));
}

uint32_t ServiceProgramModes::ValidateUpdateDriver(const std::filesystem::path& installDirectory) {
    return SystemUpdateModes().ValidateUpdateDriver(Utf8Of(installDirectory));
}

uint32_t ServiceProgramModes::RecoverUpdateTransaction(const std::filesystem::path& installDirectory, bool rollback) {
    return SystemUpdateModes().RecoverUpdateTransaction(Utf8Of(installDirectory), rollback);
}

uint32_t ServiceProgramModes::EnsureDormantUpdateRecovery(const std::filesystem::path& installDirectory) {
    return SystemUpdateModes().EnsureDormantUpdateRecovery(Utf8Of(installDirectory));
}

uint32_t ServiceProgramModes::RemoveUpdateRecovery(const std::filesystem::path& installDirectory) {
    return SystemUpdateModes().RemoveUpdateRecovery(Utf8Of(installDirectory));
}

// lastError is read only after Run returns, and it is set whether or not the service ran, so the
// caller can report it either way.
bool ServiceProgramModes::RunService(const std::u16string& serviceName, uint32_t& lastError) {
    AgentServiceHost host(serviceName, platform::SystemServiceHost());
    const bool ran = host.Run();
    lastError = host.DispatcherError();
    return ran;
}

}  // namespace qvsky::service
