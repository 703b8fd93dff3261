// Gives the configuration file the service-only access list before the service trusts it, and
// is the protection that every temporary configuration file gets before its content is written.
#pragma once

#include <string>

#include "platform/file_protection/file_protection.h"
#include "service/common/service_log.h"

namespace qvsky::service {

// The configuration file as the service starts: others may hold it open already, so a file they
// could write is replaced by a protected copy. A link is refused, never followed. True when the
// file is protected or does not exist yet; every message goes to `log` when set.
bool HardenConfigFileAcl(const std::string& path, const LogCallback& log,
                         platform::IFileProtection& protection = platform::SystemFileProtection());

// A temporary configuration file this process has just created: protected in place.
bool ProtectNewConfigFile(const std::string& path, const LogCallback& log,
                          platform::IFileProtection& protection = platform::SystemFileProtection());

}  // namespace qvsky::service
