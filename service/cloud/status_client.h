// The service's client of the cloud status endpoint: posts the credential, the computer identity,
// the client description and the health report, and reads back the cloud's pause policy, pause
// deadline and health acknowledgement. A result (a failure too) is reused for 30 s for the same
// credential and identity, so the callers of one work-loop pass cause one request.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "platform/clock/clock.h"
#include "service/cloud/client_health_report.h"
#include "service/common/service_log.h"
#include "service/common/settings/cloud_status_result.h"

namespace qvsky::service {

class StatusClient {
public:
    // `host`: the cloud API host (CloudApiHost() in the service); `version`: the program's version
    // text; `clock`: the steady clock of the cache and the retry pauses. Throws
    // std::invalid_argument when `healthReport` is empty.
    StatusClient(LogCallback log, VerboseLogCallback verbose, ClientHealthReportProvider healthReport,
                 std::u16string host, std::string version, platform::IClock& clock);

    // Never throws for network or reply problems: they come back as outcome 6.
    CloudStatusResult QueryStatus(const std::string& credential, const std::string& identity);

    // The next query goes to the cloud whatever was cached (a sync request from the desktop).
    void ResetCache();

private:
    CloudStatusResult SendStatusRequest(const std::string& leadingField, const std::string& credential,
                                        const std::string& identity);
    CloudStatusResult PostStatusForm(const std::string& path, const std::string& body, const std::string& label);
    bool ExchangeStatusOnce(const std::string& path, const std::string& body, const std::string& label,
                            CloudStatusResult& result);
    void StoreCachedResult(const std::string& credential, const std::string& identity, const CloudStatusResult& result);

    LogCallback log_;
    VerboseLogCallback verbose_;
    ClientHealthReportProvider healthReport_;
    const std::u16string host_;
    const std::string version_;
    platform::IClock& clock_;

    std::mutex cacheMutex_;
    std::string cachedCredential_;
    std::string cachedIdentity_;
    CloudStatusResult cachedResult_;
    std::chrono::milliseconds cachedAt_{0};
    bool cacheValid_ = false;
};

}  // namespace qvsky::service
