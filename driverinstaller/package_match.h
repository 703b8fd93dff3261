// Whether the installed driver service already runs exactly the given signed package from the
// driver store: equal service configuration, the image in the store's file repository, and
// byte-identical INF, catalog and driver binary.
#pragma once

#include <string>

#include "driverinstaller/installer_platform.h"
#include "driverinstaller/service_snapshot.h"

namespace qvsky::driverinstaller {

// The binary path of an installed driver service as a full path; empty when it cannot be resolved.
std::string NormalizeImagePath(const InstallerPlatform& platform, const std::string& imagePath);

bool FilesAreIdentical(const std::string& pathA, const std::string& pathB);

bool InstalledPackageMatches(const InstallerPlatform& platform, const std::string& infPath,
                             const ServiceSnapshot& snapshot);

}  // namespace qvsky::driverinstaller
