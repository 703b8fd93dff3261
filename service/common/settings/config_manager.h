// The service's only reader and writer of its configuration file. It keeps the last loaded values
// for the rest of the service and saves every change as a read-modify-write of the whole document
// followed by an atomic replace, so unknown members survive and a crash never leaves half a file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "contract/records.h"
#include "service/common/service_log.h"
#include "service/common/settings/config_document.h"
#include "service/common/settings/pause_policy.h"
#include "service/common/settings/rdp_settings.h"

namespace qvsky::service {

// Restricts a freshly created file before anything is written into it; false refuses the save.
using ConfigFileProtection = std::function<bool(const std::string& path)>;

class ConfigManager {
public:
    // `alwaysLog` takes the lines that must be written whatever the debug mode (which the file
    // itself sets): why the file could not be used, and a missing credential. Without it they go to
    // `log` as every other line.
    ConfigManager(LogCallback log, ConfigFileProtection protection, LogCallback alwaysLog = nullptr);

    bool LoadConfig(const std::string& path);
    bool SaveConfig(const std::string& path, const agent_contract::AgentConfiguration& configuration);
    bool SaveDesktopDisplayPreferences(const std::string& path,
                                       const agent_contract::DesktopDisplayPreferences& preferences);
    bool SaveCloudPausePolicy(const std::string& path, const std::optional<ProtectionPausePolicy>& policy,
                              const std::optional<int64_t>& cloudDeadline);

    std::string GetConfiguredText() const;
    std::string GetLanguageCode() const;
    ProtectionPausePolicy GetProtectionPausePolicy() const;
    RdpBruteForceProtectionSettings GetRdpBruteForceSettings() const;

    std::atomic<bool> debugMode{false};
    std::atomic<bool> verboseMode{false};
    std::atomic<bool> showBlockNotifications{true};
    std::atomic<int64_t> localProtectionPausedUntilUnixSeconds{0};
    std::atomic<int64_t> cloudProtectionPausedUntilUnixSeconds{0};

private:
    void Log(const std::string& text) const;
    void Alert(const std::string& text) const;
    // Reads the document for a save: an empty object when there is no file yet.
    nlohmann::json ReadConfigDocumentForUpdate(const std::string& path) const;
    // Shared body of the three saves; `change` edits the document.
    bool SaveWith(const std::string& path, const std::function<void(nlohmann::json&)>& change,
                  const std::string& successLine, const std::string& failurePrefix);
    void Store(const ConfigValues& values);
    void WriteConfigAtomically(const std::string& path, const nlohmann::json& document);
    static std::string MakeTemporaryConfigPath(const std::string& path);

    std::mutex fileMutex;
    mutable std::mutex textMutex;
    std::string clientCredentialText;
    std::string languageCode;
    mutable std::mutex rdpSettingsMutex;
    RdpBruteForceProtectionSettings rdpSettings;
    mutable std::mutex pausePolicyMutex;
    ProtectionPausePolicy pausePolicy;
    LogCallback log_;
    ConfigFileProtection protection_;
    LogCallback alwaysLog_;
};

}  // namespace qvsky::service
