// The configuration document: its member names, how each member is read and validated, and the
// two members of older versions that are dropped whenever the document is read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/common/settings/pause_policy.h"
#include "service/common/settings/rdp_settings.h"

namespace qvsky::service {

inline constexpr std::string_view kConfigFileName = "qvskyapi_config.json";

namespace config_keys {
inline constexpr const char* kClientCredential = "clientCredential";
inline constexpr const char* kLanguageCode = "languageCode";
inline constexpr const char* kDebugMode = "debugMode";
inline constexpr const char* kVerboseMode = "verboseMode";
inline constexpr const char* kShowBlockNotifications = "showBlockNotifications";
inline constexpr const char* kLocalPausedUntil = "localProtectionPausedUntilUnixSeconds";
inline constexpr const char* kCloudPausedUntil = "cloudProtectionPausedUntilUnixSeconds";
inline constexpr const char* kPausePolicy = "protectionPausePolicy";
inline constexpr const char* kRdpProtection = "rdpBruteForceProtection";
inline constexpr const char* kRdpEnabled = "enabled";
inline constexpr const char* kRdpAllowlist = "allowlistedRemoteAddresses";
// Left by older versions; nothing reads them any more.
inline constexpr const char* kRemovedTopLevel = "cloudApiHost";
inline constexpr const char* kRemovedRdpMember = "eventPollSeconds";
}  // namespace config_keys

// Every value the service takes from the document.
struct ConfigValues {
    std::string clientCredential;
    std::string languageCode = "en_GB";
    bool debugMode = false;
    bool verboseMode = false;
    bool showBlockNotifications = true;
    int64_t localProtectionPausedUntilUnixSeconds = 0;
    int64_t cloudProtectionPausedUntilUnixSeconds = 0;
    ProtectionPausePolicy pausePolicy;
    RdpBruteForceProtectionSettings rdpSettings;
};

// Parses the file's bytes; throws the JSON library's parse error, also for nesting deeper than
// the service ever writes (a hostile file must not exhaust the stack when written back).
nlohmann::json ParseConfigDocument(std::string_view bytes);

// Reads and validates every member with its default; throws std::exception with the error text.
ConfigValues ReadConfigValues(const nlohmann::json& document);

ProtectionPausePolicy ReadProtectionPausePolicy(const nlohmann::json& document);
RdpBruteForceProtectionSettings ReadRdpBruteForceProtection(const nlohmann::json& document);

// Each returns whether it erased its member. Throws a type error when the root is not an object.
bool PruneRdpSectionMember(nlohmann::json& document);
bool PruneTopLevelMember(nlohmann::json& document);

nlohmann::json BuildProtectionPausePolicyObject(const ProtectionPausePolicy& policy);

// Four-space indent, sorted keys, UTF-8 as is, LF line ends.
std::string SerializeConfigDocument(const nlohmann::json& document);

// Negative deadlines all mean "until resumed".
inline int64_t ClampStoredDeadline(int64_t deadline) { return deadline < 0 ? -1 : deadline; }

}  // namespace qvsky::service
