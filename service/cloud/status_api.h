// The cloud API's status and statistics exchanges as both sides see them: paths, the status form's
// field names, and the member keys of the replies. The service's clients and the test cloud share
// this header, so the two cannot drift apart.
#pragma once

namespace qvsky::service::status_api {

inline constexpr char kStatusPath[] = "/v4/client/status";
inline constexpr char kStatisticsPath[] = "/v4/client/statistics";

// Status form fields, in the order they are sent; the client description (name, version, os)
// follows the format field, the health field comes last and only when the report could be built.
inline constexpr char kCredentialField[] = "client_credential";
inline constexpr char kIdentityField[] = "agent";
inline constexpr char kFormatField[] = "format";
inline constexpr char kFormatJson[] = "json";
inline constexpr char kHealthField[] = "health";

// Status reply members.
inline constexpr char kPausePolicyKey[] = "protection_pause_policy";
inline constexpr char kUserPauseAllowedKey[] = "user_pause_allowed";
inline constexpr char kMaxPauseSecondsKey[] = "max_pause_seconds";
inline constexpr char kIndefinitePauseAllowedKey[] = "indefinite_pause_allowed";
inline constexpr char kPauseDeadlineKey[] = "paused_until";
inline constexpr char kHealthAcknowledgedKey[] = "health_accepted";

// Statistics reply member.
inline constexpr char kKnownThreatCountKey[] = "known_threat_count";

}  // namespace qvsky::service::status_api
