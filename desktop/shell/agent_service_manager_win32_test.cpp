// Windows: the system's service manager is always there.
#include "desktop/shell/agent_client_service_test.h"

namespace qvsky::agent_contract::test {

std::shared_ptr<void> ServiceManagerForTest() { return nullptr; }

}  // namespace qvsky::agent_contract::test
