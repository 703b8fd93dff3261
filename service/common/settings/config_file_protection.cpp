/*
 * Turns the outcome of a platform file-protection call into a yes/no answer and at most one log
 * line, for two entry points that differ only in which IFileProtection method they call:
 * SecureForService for the configuration file at start, RestrictToService for a temporary file
 * just created. Harden refuses an empty path before it reaches the platform object. Protected,
 * Replaced and Missing count as success; every other status fails with its own message.
 */
#include "service/common/settings/config_file_protection.h"

namespace qvsky::service {
namespace {

using Protect = platform::FileProtectionResult (platform::IFileProtection::*)(const std::string&);

bool Harden(const std::string& path, const LogCallback& log, platform::IFileProtection& protection, Protect protect) {
    const auto say = [&](const std::string& message) {
        if (log) log(message);
    };
    // Checked before the call, so the protection object is never asked about an empty path and
    // nothing is recorded for it.
    if (path.empty()) {
        say("Refusing to harden empty config path");
        return false;
    }
    const platform::FileProtectionResult result = (protection.*protect)(path);
    switch (result.status) {
        case platform::FileProtectionStatus::Protected:
            return true;
        case platform::FileProtectionStatus::Replaced:
            say("Replaced the config file by a new service-only copy, so that no handle opened before reaches it: " +
                path);
            return true;
        // Missing returns true so that a file not created yet passes, as the header promises for
        // this function.
        case platform::FileProtectionStatus::Missing:
            say("Skipping config ACL hardening because file does not exist: " + path);
            return true;
        case platform::FileProtectionStatus::IsFolder:
            say("Refusing to harden config path because it is a directory: " + path);
            return false;
        case platform::FileProtectionStatus::IsLink:
            say("Refusing to harden config path because it is a link: " + path);
            return false;
        case platform::FileProtectionStatus::DescriptorFailed:
            say("Failed to build config file security descriptor: " + std::to_string(result.error));
            return false;
        case platform::FileProtectionStatus::DescriptorWithoutAcl:
            say("Config file security descriptor did not contain a DACL");
            return false;
        // IsFile and ApplyFailed leave the switch and share the generic failure line with the
        // platform error code; for example ApplyFailed with error 5 logs "Failed to harden config
        // file ACL: 5".
        case platform::FileProtectionStatus::IsFile:  // only a folder's protection answers this
        case platform::FileProtectionStatus::ApplyFailed:
            break;
    }
    say("Failed to harden config file ACL: " + std::to_string(result.error));
    return false;
}

}  // namespace

bool HardenConfigFileAcl(const std::string& path, const LogCallback& log, platform::IFileProtection& protection) {
    return Harden(path, log, protection, &platform::IFileProtection::SecureForService);
}

bool ProtectNewConfigFile(const std::string& path, const LogCallback& log, platform::IFileProtection& protection) {
    return Harden(path, log, protection, &platform::IFileProtection::RestrictToService);
}

}  // namespace qvsky::service
