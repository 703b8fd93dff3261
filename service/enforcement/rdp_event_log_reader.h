// Reads failed Remote Desktop logons from the Security event log: every failed logon (4625) newer
// than its bookmark, of logon type 10 with an address, or of type 3 with an address and port 0 when
// a Remote Desktop connection (131) from that address lies within 5 s of it. Owned by the monitor
// thread alone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/event_log/event_log.h"
#include "service/common/service_log.h"
#include "service/enforcement/rdp_logon_failure.h"

namespace qvsky::service {

inline constexpr const char* kSecurityChannel = "Security";
inline constexpr const char* kFailedLogonQuery = "*[System[(EventID=4625)]]";
inline constexpr const char* kRdpCoreChannel = "Microsoft-Windows-RemoteDesktopServices-RdpCoreTS/Operational";
inline constexpr const char* kRdpConnectionQuery = "*[System[(EventID=131)]]";

class RdpEventLogReader {
public:
    // `now`: the system clock in 100-ns units since 1970, for events without a creation time.
    RdpEventLogReader(platform::IEventLog& eventLog, LogCallback log, std::function<int64_t()> now);

    // The bookmark becomes the newest failed logon in the log.
    void Initialize();
    // The qualifying failures newer than the bookmark, oldest first; advances the bookmark.
    std::vector<RdpLogonFailure> ReadFailures();
    bool HasRdpConnectionNear(int64_t failureTime, const std::string& address);

    uint64_t LastRecordId() const { return lastRecordId_; }
    int64_t LastEventTime() const { return lastEventTime_; }

private:
    struct SystemProperties {
        uint64_t recordId = 0;
        int64_t time = 0;
    };
    // Nothing when rendering fails or fewer than ten properties come back.
    std::optional<SystemProperties> RenderSystem(platform::IEventRecord& event,
                                                 const platform::IEventRenderContext& context);
    void Log(const std::string& text) const;

    platform::IEventLog& eventLog_;
    LogCallback log_;
    std::function<int64_t()> now_;
    uint64_t lastRecordId_ = 0;
    int64_t lastEventTime_ = 0;
};

}  // namespace qvsky::service
