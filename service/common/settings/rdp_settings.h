// The Remote Desktop brute-force protection settings as the configuration holds them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvsky::service {

// Plain data compared member by member. The defaulted operator== includes the allowlist vector, so
// the same addresses in a different order compare unequal.
struct RdpBruteForceProtectionSettings {
    bool enabled = true;
    uint32_t failureThreshold = 10;
    uint32_t failureWindowSeconds = 300;
    uint32_t banDurationSeconds = 1800;
    uint32_t maxTrackedAddresses = 4096;
    std::vector<std::string> allowlistedRemoteAddresses;

    friend bool operator==(const RdpBruteForceProtectionSettings&, const RdpBruteForceProtectionSettings&) = default;
};

// RuntimeConfigCoordinator uses this named wrapper beside PausePoliciesEqual to set its RDP change
// flag.
inline bool RdpSettingsEqual(const RdpBruteForceProtectionSettings& a, const RdpBruteForceProtectionSettings& b) {
    return a == b;
}

}  // namespace qvsky::service
