// Gives the configuration file the service-only access list before the service trusts it, and
// is the protection that every temporary configuration file gets before its content is written.
#pragma once

#include <string>

#include "platform/file_protection/file_protection.h"
#include "service/common/service_log.h"

namespace qvsky::service {

// True when the file is protected or does not exist yet; every message goes to `log` when set.
bool HardenConfigFileAcl(const std::string& path, const LogCallback& log,
                         platform::IFileProtection& protection = platform::SystemFileProtection());

}  // namespace qvsky::service
