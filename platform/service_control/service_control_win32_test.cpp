// Windows: the system's own service control manager needs nothing started; the test service is the
// program built beside this one.
#include <memory>
#include <string>

#include "platform/testing/test_support.h"

namespace qvsky::platform {

std::shared_ptr<void> ServiceManagerForTest() { return nullptr; }

std::string TestServiceCommandLine(const std::string& name) {
    return "\"" + test::ProgramBesideThisOne(QVSKY_TEST_SERVICE_NAME) + "\" " + name;
}

}  // namespace qvsky::platform
