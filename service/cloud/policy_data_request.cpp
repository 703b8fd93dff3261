// The data request, its classification and the sync cycle. The field names of the form are the
// cloud API's; the credential and identity are percent-encoded like every form value.
#include "service/cloud/policy_data_request.h"

#include <cstdio>

#include "contract/ascii_whitespace.h"
#include "service/cloud/https_transport.h"
#include "service/cloud/policy_rebuild_tracker.h"
#include "service/cloud/policy_update_applier.h"
#include "service/common/settings/client_description.h"

namespace qvsky::service {
namespace {

constexpr char kDataPath[] = "/v4/client/data";
// Passed to HttpsPost as the byte limit for the response.
constexpr uint32_t kDataByteLimit = 0x18000000;
constexpr HttpTimeouts kDataTimeouts{30000, 30000, 30000, 300000};
// Bodies of this size or larger are never dumped.
constexpr size_t kDumpLimit = 10000;

}  // namespace

// `since` is written as plain decimal digits. `clientDescription` is appended as given, with no
// separator or encoding, so any fields it adds bring their own '&'. With since 0 and an empty
// description, the form ends in "&changed_at=0&format=binary".
std::string BuildPolicyDataForm(const std::string& credential, const std::string& identity, int64_t since,
                                const std::string& clientDescription) {
    return "client_credential=" + PercentEncode(credential) + "&agent=" + PercentEncode(identity) +
           "&changed_at=" + std::to_string(since) + "&format=binary" + clientDescription;
}

PolicyDataApiClient::PolicyDataApiClient(LogCallback log, VerboseLogCallback verbose, std::u16string host,
                                         std::function<std::string(const std::string& version)> clientDescription)
    : log_(std::move(log)),
      verbose_(std::move(verbose)),
      host_(std::move(host)),
      clientDescription_(std::move(clientDescription)) {}

// The status code and body are copied into the result before the `responded` check, so a failed
// post still carries whatever HttpsPost filled in. The hourly flag changes only the log here; the
// request itself is the same.
PolicyDataResponse PolicyDataApiClient::FetchPolicyData(const std::string& credential, const std::string& identity,
                                                        const std::string& version, int64_t since,
                                                        bool hourlyRebuildDue) {
    const std::string form =
        BuildPolicyDataForm(credential, identity, since, clientDescription_ ? clientDescription_(version) : "");
    if (hourlyRebuildDue && log_) log_("PolicyDataApiClient: Hourly rebuild due, requesting the policy data");
    if (verbose_) {
        verbose_("PolicyDataApiClient: Posting the policy data request to the data endpoint");
        verbose_("PolicyDataApiClient: since " + std::to_string(since));
    }
    const HttpsRequestParameters request{.host = host_,
                                         .port = kCloudPort,
                                         .path = Utf8ToWide(kDataPath),
                                         .headers = {{"User-Agent", "QVSkyAPI/" + version},
                                                     {"Accept", "application/octet-stream, application/json"},
                                                     {"Content-Type", "application/x-www-form-urlencoded"}},
                                         .timeouts = kDataTimeouts};
    PolicyDataResponse result;
    HttpResponse response;
    result.responded = HttpsPost(request, form, kDataByteLimit, response, result.errorText);
    result.statusCode = response.statusCode;
    result.body = std::move(response.body);
    if (!result.responded) {
        if (log_) log_("PolicyDataApiClient: Policy data request failed: " + result.errorText);
        return result;
    }
    // A status of 0 or below is not logged here; Fetch classifies such replies as NoResponse.
    if (result.statusCode > 0 && log_) {
        std::string line = "PolicyDataApiClient: Policy data response status " + std::to_string(result.statusCode) +
                           ", size " + std::to_string(result.body.size()) + " bytes";
        // Whole mebibytes by shift, rounded down. A body of 1,572,864 bytes shows "(1 MiB)".
        if (result.body.size() >= (size_t{1} << 20)) line += " (" + std::to_string(result.body.size() >> 20) + " MiB)";
        log_(line);
    }
    DumpResponseBody(result);
    return result;
}

// With verbose logging and a body under kDumpLimit, a body of only printable ASCII (0x20 to 0x7E)
// is logged whole. An empty body counts as printable. Otherwise up to the first 64 bytes are
// logged as uppercase hex.
void PolicyDataApiClient::DumpResponseBody(const PolicyDataResponse& response) {
    if (!verbose_ || response.body.size() >= kDumpLimit) return;
    bool printable = true;
    for (const unsigned char c : response.body) printable = printable && c >= 0x20 && c <= 0x7E;
    if (printable) {
        verbose_("PolicyDataApiClient: Response body: " + response.body);
        return;
    }
    std::string hex;
    const size_t shown = std::min<size_t>(response.body.size(), 64);
    for (size_t i = 0; i < shown; ++i) {
        // Two hex digits plus the terminating null that snprintf writes.
        char digits[3];
        std::snprintf(digits, sizeof(digits), "%02X", static_cast<unsigned char>(response.body[i]));
        hex += digits;
    }
    verbose_("PolicyDataApiClient: Binary response, " + std::to_string(response.body.size()) +
             " bytes, first bytes: " + hex);
}

// The credential is trimmed of ASCII whitespace before it is sent. Classification runs in order:
// no completed request, then a status of 0 or below, then 200–399 with a non-empty body handed to
// the processor, and anything else is invalid. For example, a 204 with an empty body is
// InvalidResponse, and a missing processor makes a parsable reply ProcessingFailed.
PolicyFetchResult PolicyFetcher::Fetch(const std::string& identity, const std::string& version, int64_t since,
                                       bool hourlyRebuildDue) {
    PolicyFetchResult result;
    result.credential = TrimAsciiWhitespace(credential_ ? credential_() : std::string());
    PolicyDataResponse response;
    if (fetch_) response = fetch_(result.credential, identity, version, since, hourlyRebuildDue);
    result.responded = response.responded;
    // Narrowed to int32_t for the result.
    result.statusCode = static_cast<int32_t>(response.statusCode);
    result.body = std::move(response.body);
    result.errorText = std::move(response.errorText);
    if (!result.responded) {
        result.outcome = PolicyFetchOutcome::RequestFailed;
    } else if (result.statusCode <= 0) {
        result.outcome = PolicyFetchOutcome::NoResponse;
    } else if (result.statusCode >= 200 && result.statusCode < 400 && !result.body.empty()) {
        result.outcome = processor_ && processor_(result.body, result.operations)
                             ? PolicyFetchOutcome::Parsed
                             : PolicyFetchOutcome::ProcessingFailed;
    } else {
        result.outcome = PolicyFetchOutcome::InvalidResponse;
    }
    return result;
}

void PolicySynchronizer::Log(const std::string& message) const {
    if (log_) log_("PolicySynchronizer: " + message);
}

// The snapshot and the stored times are read under `runMutex`. The lock is released before the
// network request, so the fetch never holds it. Without a tracker, `check` keeps its defaults for
// `since` and `due`. Every failure reports Failed and returns Continue, except a request failure
// during a stop, which returns Exit unreported.
WorkLoopIterationOutcome PolicySynchronizer::RunSyncCycle(const std::string& identity, const std::string& version,
                                                          const PolicyApplyContext& context,
                                                          const SyncStateObserver& observer) {
    const StopRequested& stopRequested = context.stopRequested;
    if (stopRequested && stopRequested()) return WorkLoopIterationOutcome::Exit;
    const int64_t now = clock_.UnixSeconds();
    HourlyRebuildCheck check;
    {
        std::lock_guard lock(context.runMutex);
        const EnforcementPolicyCacheSnapshot snapshot = context.cache.snapshot();
        if (tracker_) {
            check = PolicyRebuildTracker::IsHourlyRebuildDue(snapshot, context.times.lastTime,
                                                             context.times.lastRebuild, now);
        }
    }
    PolicyFetchResult fetched;
    if (fetcher_) fetched = fetcher_->Fetch(identity, version, check.since, check.due);

    // Does nothing when no observer was given.
    const auto report = [&](agent_contract::SyncState state, const std::string& text) {
        if (observer) observer(state, text);
    };
    switch (fetched.outcome) {
        case PolicyFetchOutcome::RequestFailed:
            // A request cut short by the service stop is not reported as a sync failure.
            if (stopRequested && stopRequested()) {
                Log("Policy data request ended by the service stop");
                return WorkLoopIterationOutcome::Exit;
            }
            Log("Policy data request did not complete");
            report(agent_contract::SyncState::Failed, "API request interrupted");
            break;
        case PolicyFetchOutcome::NoResponse:
            Log("Policy data request got no response");
            report(agent_contract::SyncState::Failed, "No response from data API");
            break;
        case PolicyFetchOutcome::InvalidResponse:
            Log("Policy data request got an invalid reply (" + std::to_string(fetched.statusCode) + ")");
            report(agent_contract::SyncState::Failed,
                   "Invalid API response (status: " + std::to_string(fetched.statusCode) + ")");
            break;
        case PolicyFetchOutcome::ProcessingFailed:
            Log("Policy data reply could not be processed");
            report(agent_contract::SyncState::Failed, "Failed to process binary data response");
            break;
        case PolicyFetchOutcome::Parsed: {
            PolicyApplyResult applied{WorkLoopIterationOutcome::Continue, true};
            if (applier_) applied = applier_->Apply(fetched.operations, now, check.due, context);
            // An Exit from the applier ends the cycle with no report.
            if (applied.outcome == WorkLoopIterationOutcome::Exit) return WorkLoopIterationOutcome::Exit;
            if (!applied.cacheApplied) {
                // A reply that could not be stored, or whose digest did not match, is no success.
                Log("Policy data reply could not be applied to the cache");
                report(agent_contract::SyncState::Failed, "Failed to process binary data response");
                break;
            }
            report(agent_contract::SyncState::Succeeded, "Sync completed");
            break;
        }
    }
    // Every failure that reaches this point returns Continue, so the caller's next cycle tries
    // again.
    return WorkLoopIterationOutcome::Continue;
}

}  // namespace qvsky::service
