// Windows: the system's service manager is always there.
#include "service/update/testing/service_manager_for_test.h"

namespace qvsky::service {

std::shared_ptr<void> ServiceManagerForTest() { return nullptr; }

}  // namespace qvsky::service
