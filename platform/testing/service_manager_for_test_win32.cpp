// Windows: the system's service manager is always there.
#include "platform/testing/service_manager_for_test.h"

namespace qvsky::platform::test {

std::shared_ptr<void> ServiceManagerForTest() { return nullptr; }

}  // namespace qvsky::platform::test
