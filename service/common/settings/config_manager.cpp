/*
 * Loads the configuration file into the manager's cached fields, and saves a change by reading the
 * whole current document, dropping the two legacy members, applying one edit, validating the
 * result with ReadConfigValues, writing it through a protected temporary file and a replacing
 * move, and only then publishing the values with Store. fileMutex serialises every load and save,
 * so read-modify-write cycles never interleave. Separate mutexes guard the text, policy and RDP
 * fields so getters do not wait on file work, while flags and deadlines are atomics. A failure
 * leaves the cached values as they were and is reported through the log callbacks.
 */
#include "service/common/settings/config_manager.h"

#include <stdexcept>

#include "contract/ascii_whitespace.h"
#include "contract/normalizers.h"
#include "platform/file/file.h"
#include "platform/file_write/file_write.h"
#include "platform/process/process.h"

namespace qvsky::service {
namespace {

using nlohmann::json;

// Shared by every manager in the process; together with the process id it makes each temporary
// name unique, also between saves running at the same time.
std::atomic<uint64_t> temporaryFileCounter{0};

// Appends the platform error code; for example ("failed to flush temporary config", 5) throws
// "failed to flush temporary config (error 5)".
[[noreturn]] void FailWithError(const std::string& message, uint32_t error) {
    throw std::runtime_error(message + " (error " + std::to_string(error) + ")");
}

}  // namespace

ConfigManager::ConfigManager(LogCallback log, ConfigFileProtection protection, LogCallback alwaysLog)
    : log_(std::move(log)), protection_(std::move(protection)), alwaysLog_(std::move(alwaysLog)) {}

void ConfigManager::Log(const std::string& text) const {
    if (log_) log_("ConfigManager: " + text);
}

// Lines that must appear whatever the debug mode go to alwaysLog_ when it is set, otherwise
// through Log like any other line.
void ConfigManager::Alert(const std::string& text) const {
    if (alwaysLog_) {
        alwaysLog_("ConfigManager: " + text);
    } else {
        Log(text);
    }
}

bool ConfigManager::LoadConfig(const std::string& path) {
    const std::lock_guard lock(fileMutex);
    const std::optional<std::string> bytes = platform::ReadWholeFile(path);
    // Any read failure is reported as not found; nothing is stored, so the values from the last
    // good load stay in place.
    if (!bytes) {
        Alert("Config file not found at " + path);
        return false;
    }
    json document;
    try {
        document = ParseConfigDocument(*bytes);
    } catch (const std::exception& error) {
        Alert(std::string("Failed to parse config file - ") + error.what());
        Alert("Malformed configuration was left unchanged at " + path);
        return false;
    }
    // Pruning runs before validation, so a legacy member with any content, such as a string
    // eventPollSeconds, never fails the load. Only the removal of the top-level member triggers a
    // write-back; a pruned RDP-section member alone leaves the file as it is. The write comes
    // before Store, so a failed write leaves the cached values unchanged.
    try {
        PruneRdpSectionMember(document);
        const bool pruned = PruneTopLevelMember(document);
        const ConfigValues values = ReadConfigValues(document);
        if (pruned) WriteConfigAtomically(path, document);
        Store(values);
    } catch (const std::exception& error) {
        Alert(std::string("Error reading config file - ") + error.what());
        return false;
    }
    Log("Configuration loaded successfully");
    // Checked on the trimmed credential, so one made only of whitespace counts as missing.
    if (GetConfiguredText().empty()) {
        Alert("No client credential is configured: the policy is not synchronised and blocks are not recorded");
    }
    return true;
}

json ConfigManager::ReadConfigDocumentForUpdate(const std::string& path) const {
    const std::optional<std::string> bytes = platform::ReadWholeFile(path);
    if (!bytes) {
        // Anything but a definite "does not exist" throws, so a file that is there but cannot be
        // read is never replaced by a fresh document.
        if (platform::PathExists(path) != false) throw std::runtime_error("failed to open existing config file");
        return json::object();
    }
    json document = ParseConfigDocument(*bytes);
    // A non-object root fails here with its own message, before pruning would fail with the
    // library's type error.
    if (!document.is_object()) throw std::runtime_error("config root must be an object");
    return document;
}

bool ConfigManager::SaveWith(const std::string& path, const std::function<void(json&)>& change,
                             const std::string& successLine, const std::string& failurePrefix) {
    const std::lock_guard lock(fileMutex);
    try {
        json document = ReadConfigDocumentForUpdate(path);
        PruneRdpSectionMember(document);
        PruneTopLevelMember(document);
        // The whole edited document is validated, not just the members the change wrote, so an
        // invalid member elsewhere, such as failureThreshold 0, fails every save until it is
        // corrected; Store runs only after the file has been replaced.
        change(document);
        const ConfigValues values = ReadConfigValues(document);
        WriteConfigAtomically(path, document);
        Store(values);
    } catch (const std::exception& error) {
        Log(failurePrefix + error.what());
        return false;
    }
    Log(successLine);
    return true;
}

bool ConfigManager::SaveConfig(const std::string& path, const agent_contract::AgentConfiguration& configuration) {
    return SaveWith(
        path,
        [&](json& document) {
            // The credential and the cloud members are not written here; whatever the file holds
            // for them is kept.
            document[config_keys::kDebugMode] = configuration.debugMode;
            document[config_keys::kVerboseMode] = configuration.verboseMode;
            document[config_keys::kShowBlockNotifications] = configuration.showBlockNotifications;
            // Negative deadlines collapse to -1, for example -9 is stored as -1.
            document[config_keys::kLocalPausedUntil] =
                ClampStoredDeadline(configuration.localProtectionPausedUntilUnixSeconds);
            document[config_keys::kLanguageCode] = agent_contract::NormalizeLanguageTag(configuration.languageCode);
        },
        "Configuration saved successfully", "Failed to save config file - ");
}

bool ConfigManager::SaveDesktopDisplayPreferences(const std::string& path,
                                                  const agent_contract::DesktopDisplayPreferences& preferences) {
    return SaveWith(
        path,
        [&](json& document) {
            document[config_keys::kLanguageCode] = agent_contract::NormalizeLanguageTag(preferences.languageCode);
            document[config_keys::kShowBlockNotifications] = preferences.showBlockNotifications;
        },
        "Desktop display preferences saved successfully", "Failed to save desktop display preferences - ");
}

bool ConfigManager::SaveCloudPausePolicy(const std::string& path, const std::optional<ProtectionPausePolicy>& policy,
                                         const std::optional<int64_t>& cloudDeadline) {
    return SaveWith(
        path,
        [&](json& document) {
            // Each part is written only when given; std::nullopt leaves the member already in the
            // file as it is.
            if (policy) document[config_keys::kPausePolicy] = BuildProtectionPausePolicyObject(*policy);
            if (cloudDeadline) document[config_keys::kCloudPausedUntil] = ClampStoredDeadline(*cloudDeadline);
        },
        "Cloud pause policy saved successfully", "Failed to save cloud pause policy - ");
}

void ConfigManager::Store(const ConfigValues& values) {
    {
        const std::lock_guard lock(textMutex);
        clientCredentialText = values.clientCredential;
        languageCode = values.languageCode;
    }
    // The values are published one at a time under different locks, so a reader on another thread
    // may briefly see new flags with old text, or the reverse.
    debugMode.exchange(values.debugMode);
    verboseMode.exchange(values.verboseMode);
    showBlockNotifications.exchange(values.showBlockNotifications);
    localProtectionPausedUntilUnixSeconds.store(values.localProtectionPausedUntilUnixSeconds);
    cloudProtectionPausedUntilUnixSeconds.store(values.cloudProtectionPausedUntilUnixSeconds);
    {
        const std::lock_guard lock(pausePolicyMutex);
        pausePolicy = values.pausePolicy;
    }
    const std::lock_guard lock(rdpSettingsMutex);
    rdpSettings = values.rdpSettings;
}

std::string ConfigManager::MakeTemporaryConfigPath(const std::string& path) {
    // fetch_add returns the old value, so the first name in a process ends in ".1"; for example
    // process 4242's first save of c.json uses c.json.tmp.4242.1.
    const uint64_t counter = temporaryFileCounter.fetch_add(1) + 1;
    return path + ".tmp." + std::to_string(platform::CurrentProcessId()) + "." + std::to_string(counter);
}

void ConfigManager::WriteConfigAtomically(const std::string& path, const json& document) {
    const std::string temporary = MakeTemporaryConfigPath(path);
    // Serialised first: a document that cannot be written must not leave a temporary file.
    const std::string content = SerializeConfigDocument(document);
    try {
        platform::OutputFile file;
        // Create returns zero on success.
        if (file.Create(temporary) != 0) throw std::runtime_error("failed to create temporary configuration file");
        // Protection is applied while the file is still empty, so the content is never present
        // under default access; an unset callback skips this step.
        if (protection_ && !protection_(temporary)) {
            Log("Failed to apply configured file protection to " + temporary);
            file.Close();
            throw std::runtime_error("failed to protect temporary configuration file");
        }
        // Each early exit closes the handle first, so the catch block below can delete the
        // temporary file.
        if (!file.Write(content)) {
            file.Close();
            throw std::runtime_error("failed to write complete temporary configuration file");
        }
        if (!file.Close()) throw std::runtime_error("failed to close temporary configuration file");
        // The temporary file is flushed to disk before the move, so the name that replaces the old
        // file never points at content that has not reached the disk.
        const platform::FlushOutcome flushed = platform::FlushFileToDisk(temporary);
        if (!flushed.opened) FailWithError("failed to reopen temporary config for flushing", flushed.error);
        if (flushed.error != 0) FailWithError("failed to flush temporary config", flushed.error);
        // MoveFileReplacing returns zero on success; any other value is the platform error.
        const uint32_t moved = platform::MoveFileReplacing(temporary, path);
        if (moved != 0) FailWithError("failed to replace configuration atomically", moved);
    } catch (...) {
        platform::DeleteFileAt(temporary);
        throw;
    }
}

std::string ConfigManager::GetConfiguredText() const {
    const std::lock_guard lock(textMutex);
    // Trimmed on every read, so " key-1 \n" in the file returns "key-1".
    return TrimAsciiWhitespace(clientCredentialText);
}

std::string ConfigManager::GetLanguageCode() const {
    const std::lock_guard lock(textMutex);
    return agent_contract::NormalizeLanguageTag(languageCode);
}

ProtectionPausePolicy ConfigManager::GetProtectionPausePolicy() const {
    const std::lock_guard lock(pausePolicyMutex);
    // Normalised on every read; in the tests a policy with userPauseAllowed false and
    // maxPauseSeconds 3600 comes back with maxPauseSeconds 0.
    return NormalizePausePolicy(pausePolicy);
}

RdpBruteForceProtectionSettings ConfigManager::GetRdpBruteForceSettings() const {
    const std::lock_guard lock(rdpSettingsMutex);
    return rdpSettings;
}

}  // namespace qvsky::service
