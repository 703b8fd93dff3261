// One failed logon as the event-log reader hands it to the brute-force tracker.
#pragma once

#include <cstdint>
#include <string>

namespace qvsky::service {

inline constexpr uint32_t kRemoteInteractiveLogonType = 10;

struct RdpLogonFailure {
    int64_t time = 0;           // 100-ns units since 1970, whole seconds
    std::string remoteAddress;  // as the event log wrote it, unnormalised
    uint32_t logonType = 0;
};

}  // namespace qvsky::service
