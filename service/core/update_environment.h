// The update manager's reach into the cloud, as the service binds it: the cloud API host and the
// cloud transport's GET and download calls, the system's clock and code-signature trust.
#pragma once

#include "service/update/update_manager.h"

namespace qvsky::service {

UpdateManagerEnvironment CloudUpdateEnvironment();

}  // namespace qvsky::service
