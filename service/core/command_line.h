// The service program's command line: one UTF-16 text, matched against the option table in a fixed
// order; the first matching option runs its mode, and no match runs the service.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/win_error.h"

namespace qvsky::service {

// The modes the command line can run. Each returns a Windows error number, the exit code.
class IProgramModes {
public:
    virtual ~IProgramModes() = default;
    virtual uint32_t StopDesktopInUserSessions(const std::u16string& desktopPath) = 0;
    virtual uint32_t RunDesktopLaunchMode(const std::u16string& desktopPath) = 0;
    virtual uint32_t RunUpdateMonitor(const std::u16string& setupProgramPath) = 0;
    virtual uint32_t ArmUpdateTransaction(const std::filesystem::path& transactionPath, bool serviceWasRunning,
                                          bool driverWasRunning) = 0;
    virtual uint32_t ValidateUpdateTransaction(const std::filesystem::path& transactionDirectory) = 0;
    virtual uint32_t ValidateUpdateDriver(const std::filesystem::path& transactionDirectory) = 0;
    virtual uint32_t RecoverUpdateTransaction(const std::filesystem::path& transactionDirectory, bool rollback) = 0;
    virtual uint32_t EnsureDormantUpdateRecovery(const std::filesystem::path& transactionDirectory) = 0;
    virtual uint32_t RemoveUpdateRecovery(const std::filesystem::path& transactionDirectory) = 0;

    // Runs the service under the service manager until it stops. False when the dispatcher could not
    // be started; `lastError` then holds the thread's last error number.
    virtual bool RunService(const std::u16string& serviceName, uint32_t& lastError) = 0;
};

using ErrorLineWriter = std::function<void(std::string_view line)>;

// Runs the one mode that the command line selects and returns its exit code. A null command line
// counts as empty.
uint32_t CommandLineDispatcher(const char16_t* commandLine, IProgramModes& modes,
                               const ErrorLineWriter& writeErrorLine);

std::u16string TrimCommandLineWhitespace(std::u16string_view text);
bool MatchCommandLineOption(std::u16string_view trimmedText, std::u16string_view option);
std::u16string ExtractOptionArgument(std::u16string_view rawCommandLine, std::u16string_view option);
bool ParseArmUpdateTransactionArguments(std::u16string_view rawCommandLine, std::u16string& path, bool& firstFlag,
                                        bool& secondFlag);
bool TakeBinaryFlag(std::u16string& text, bool& value);

}  // namespace qvsky::service
