// Driver packages for tests: the answers are the test's; an install runs the test's action (which
// usually creates the driver service in a fake service manager).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/driver_package/driver_package.h"

namespace qvsky::platform {

class FakeDriverPackages final : public IDriverPackages {
public:
    uint32_t loadError = 0;
    bool hasInstall = true;
    bool hasUninstall = true;
    uint32_t installError = 0;
    uint32_t uninstallError = 0;
    bool needsReboot = false;
    std::function<void(const std::string& infPath)> onInstall;
    std::vector<std::string> installed;
    std::vector<std::string> uninstalled;

    uint32_t Load() override { return loadError; }
    bool HasInstall() override { return hasInstall; }
    bool HasUninstall() override { return hasUninstall; }
    uint32_t Install(const std::string& infPath, uint32_t, bool& reboot) override {
        if (installError != 0) return installError;
        installed.push_back(infPath);
        if (onInstall) onInstall(infPath);
        reboot = needsReboot;
        return 0;
    }
    uint32_t Uninstall(const std::string& infPath, uint32_t, bool& reboot) override {
        if (uninstallError != 0) return uninstallError;
        uninstalled.push_back(infPath);
        reboot = needsReboot;
        return 0;
    }
};

}  // namespace qvsky::platform
