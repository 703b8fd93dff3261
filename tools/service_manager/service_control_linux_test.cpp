// Linux: the control side's contract test (platform/service_control/service_control_test.cpp) against a
// stand-in service manager of the test's own and the platform's small test service.
#include <string>

namespace qvsky::platform {

std::string TestServiceCommandLine(const std::string& name) {
    return std::string(QVSKY_TEST_SERVICE_PROGRAM) + " " + name;
}

}  // namespace qvsky::platform
