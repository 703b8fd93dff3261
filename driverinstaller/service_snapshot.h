// The installed driver service as it was before the installer touched it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvsky::driverinstaller {

struct ServiceSnapshot {
    std::string displayName;
    uint32_t serviceType = 0;
    uint32_t startType = 0;
    uint32_t errorControl = 0;
    std::vector<std::string> dependencies;
    std::string binaryPathName;
    bool wasRunning = false;
};

}  // namespace qvsky::driverinstaller
