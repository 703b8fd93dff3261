// The policy sync cycle: the data request to the cloud, the classification and parsing of its reply,
// and the cycle that applies it to the cache and the driver and reports the outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "contract/enums.h"
#include "platform/clock/clock.h"
#include "service/cloud/binary_data_operations.h"
#include "service/cloud/enforcement_callbacks.h"
#include "service/cloud/policy_cache_access.h"
#include "service/cloud/policy_cache_coordinator.h"
#include "service/cloud/policy_update_applier.h"
#include "service/common/service_log.h"

namespace qvsky::service {

struct PolicyDataResponse {
    bool responded = false;
    uint32_t statusCode = 0;
    std::string body;
    std::string errorText;
};

enum class PolicyFetchOutcome : uint32_t {
    RequestFailed = 1,
    NoResponse = 2,
    InvalidResponse = 3,
    ProcessingFailed = 4,
    Parsed = 5,
};

struct PolicyFetchResult {
    PolicyFetchOutcome outcome = PolicyFetchOutcome::RequestFailed;
    std::string credential;
    bool responded = false;
    int32_t statusCode = 0;
    std::string body;
    std::string errorText;
    BinaryDataOperations operations;
};

using PolicyDataFetch =
    std::function<PolicyDataResponse(const std::string& credential, const std::string& identity,
                                     const std::string& version, int64_t since, bool hourlyRebuildDue)>;
using BinaryDataProcessor = std::function<bool(const std::string& body, BinaryDataOperations& out)>;
using CredentialSource = std::function<std::string()>;
using SyncStateObserver = std::function<void(agent_contract::SyncState state, const std::string& text)>;

// The request's body: credential, identity, since and the client description, form-encoded.
std::string BuildPolicyDataForm(const std::string& credential, const std::string& identity, int64_t since,
                                const std::string& clientDescription);

class PolicyDataApiClient {
public:
    // `host` is the cloud API host (CloudApiHost() in the service); `clientDescription` builds the
    // description query from the version text.
    PolicyDataApiClient(LogCallback log, VerboseLogCallback verbose, std::u16string host,
                        std::function<std::string(const std::string& version)> clientDescription);

    PolicyDataResponse FetchPolicyData(const std::string& credential, const std::string& identity,
                                       const std::string& version, int64_t since, bool hourlyRebuildDue);
    // Bodies under 10,000 bytes only: as text when all printable, else the first 64 bytes in hex.
    void DumpResponseBody(const PolicyDataResponse& response);

private:
    LogCallback log_;
    VerboseLogCallback verbose_;
    std::u16string host_;
    std::function<std::string(const std::string&)> clientDescription_;
};

class PolicyFetcher {
public:
    PolicyFetcher(CredentialSource credential, PolicyDataFetch fetch, BinaryDataProcessor processor, LogCallback log)
        : credential_(std::move(credential)),
          fetch_(std::move(fetch)),
          processor_(std::move(processor)),
          log_(std::move(log)) {}

    PolicyFetchResult Fetch(const std::string& identity, const std::string& version, int64_t since,
                            bool hourlyRebuildDue);

private:
    CredentialSource credential_;
    PolicyDataFetch fetch_;
    BinaryDataProcessor processor_;
    LogCallback log_;
};

class PolicySynchronizer {
public:
    PolicySynchronizer(PolicyRebuildTracker* tracker, PolicyFetcher* fetcher, PolicyUpdateApplier* applier,
                       LogCallback log, platform::IClock& clock = platform::SystemClock())
        : tracker_(tracker), fetcher_(fetcher), applier_(applier), log_(std::move(log)), clock_(clock) {}

    // Exit when the cycle ended because a stop was requested. The context's cache, times and flags
    // are the work loop's; the apply gets the context unchanged.
    WorkLoopIterationOutcome RunSyncCycle(const std::string& identity, const std::string& version,
                                          const PolicyApplyContext& context, const SyncStateObserver& observer);

private:
    void Log(const std::string& message) const;

    PolicyRebuildTracker* tracker_;
    PolicyFetcher* fetcher_;
    PolicyUpdateApplier* applier_;
    LogCallback log_;
    platform::IClock& clock_;
};

}  // namespace qvsky::service
