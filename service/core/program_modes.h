// The service program's modes as this build has them: the service itself, the two desktop modes,
// the update transaction's modes over the machine's operations, and the update monitor, which
// answers ERROR_CALL_NOT_IMPLEMENTED until its component is part of it.
#pragma once

#include "service/core/command_line.h"

namespace qvsky::service {

class ServiceProgramModes final : public IProgramModes {
public:
    // The desktop modes write their messages through `writeErrorLine`.
    explicit ServiceProgramModes(ErrorLineWriter writeErrorLine) : writeErrorLine_(std::move(writeErrorLine)) {}

    uint32_t StopDesktopInUserSessions(const std::u16string& desktopPath) override;
    uint32_t RunDesktopLaunchMode(const std::u16string& desktopPath) override;
    uint32_t RunUpdateMonitor(const std::u16string& setupProgramPath) override;
    uint32_t ArmUpdateTransaction(const std::filesystem::path& installDirectory, bool serviceWasRunning,
                                  bool driverWasRunning) override;
    uint32_t ValidateUpdateTransaction(const std::filesystem::path& installDirectory) override;
    uint32_t ValidateUpdateDriver(const std::filesystem::path& installDirectory) override;
    uint32_t RecoverUpdateTransaction(const std::filesystem::path& installDirectory, bool rollback) override;
    uint32_t EnsureDormantUpdateRecovery(const std::filesystem::path& installDirectory) override;
    uint32_t RemoveUpdateRecovery(const std::filesystem::path& installDirectory) override;
    bool RunService(const std::u16string& serviceName, uint32_t& lastError) override;

private:
    ErrorLineWriter writeErrorLine_;
};

}  // namespace qvsky::service
