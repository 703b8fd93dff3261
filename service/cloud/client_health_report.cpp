// Validation and serialisation of the client health report. The checks run in a fixed order, so
// that a record with several faults always names the same one.
#include "service/cloud/client_health_report.h"

#include <array>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace qvsky::service {
namespace {

// A limit in bytes of the UTF-8 string, not in characters.
constexpr size_t kMaxVersionBytes = 32;

// TextOf indexes these by the enum's numeric value, so each text's position must equal the value
// it names.
constexpr std::array kProtectionTexts{"unknown",  "protected", "not_protected", "starting",
                                      "stopping", "degraded",  "paused"};
constexpr std::array kSyncTexts{"idle", "running", "succeeded", "failed"};
constexpr std::array kUpdateTexts{"unknown", "checking", "current", "available", "downloading", "ready", "failed"};

// The cast to uint32_t makes a negative underlying value wrap to a huge index, so it throws like
// any value past the end; with the seven protection texts, 7 and above throw.
template <typename Enum, size_t N>
std::string TextOf(Enum value, const std::array<const char*, N>& texts, const char* what) {
    const auto index = static_cast<uint32_t>(value);
    if (index >= N) throw std::invalid_argument(std::string("Client health ") + what + " is invalid");
    return texts[index];
}

// capturedAt must be above zero, while the four other times also accept zero.
void Validate(const ClientHealthReport& report) {
    if (report.capturedAt <= 0) throw std::invalid_argument("Client health capture time is invalid");
    const std::pair<int64_t, const char*> times[] = {
        {report.lastPolicySyncAt, "policy sync time"},
        {report.lastSuccessfulPolicySyncAt, "successful policy sync time"},
        {report.lastUpdateCheckAt, "update check time"},
        {report.lastSuccessfulUpdateCheckAt, "successful update check time"}};
    for (const auto& [time, name] : times)
        if (time < 0) throw std::invalid_argument(std::string("Client health ") + name + " is invalid");
    // A report where more notifiers run than users are logged on is rejected.
    if (report.runningSessions > report.loggedOnSessions)
        throw std::invalid_argument("Client health notifier session count is invalid");
    if (report.availableUpdateVersion.size() > kMaxVersionBytes)
        throw std::invalid_argument("Client health update version is too long");
}

}  // namespace

// Validation runs first, so a bad report throws before any JSON is built; the three states are
// checked only later, by TextOf, as the document fills.
std::string ClientHealthReportToJson(const ClientHealthReport& report) {
    Validate(report);
    nlohmann::json document = nlohmann::json::object();
    // A fixed schema number written into each report.
    document["schema"] = 1;
    document["captured_at"] = report.capturedAt;
    document["protection"] = TextOf(report.protectionState, kProtectionTexts, "protection state");
    document["enforcement_available"] = report.enforcementAvailable;
    document["policy_sync"] = TextOf(report.policySyncState, kSyncTexts, "policy sync state");
    document["last_policy_sync_at"] = report.lastPolicySyncAt;
    document["last_successful_policy_sync_at"] = report.lastSuccessfulPolicySyncAt;
    document["update"] = TextOf(report.updateState, kUpdateTexts, "update state");
    document["last_update_check_at"] = report.lastUpdateCheckAt;
    document["last_successful_update_check_at"] = report.lastSuccessfulUpdateCheckAt;
    document["available_update_version"] = report.availableUpdateVersion;
    // Each inner pair becomes a key and its value, so notifier is a nested object of three fields.
    document["notifier"] = {{"logged_on_sessions", report.loggedOnSessions},
                            {"running_sessions", report.runningSessions},
                            {"last_error", report.lastError}};
    // Compact; non-ASCII stays UTF-8, and invalid UTF-8 makes dump throw its own error.
    return document.dump();
}

}  // namespace qvsky::service
