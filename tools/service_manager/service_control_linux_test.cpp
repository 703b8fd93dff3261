// Linux: the control side's contract test (platform/service_control/service_control_test.cpp) against a
// stand-in service manager of the test's own, with its runtime and state directories in a temporary
// folder, and the platform's small test service.
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/service_manager/service_manager_linux.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

class TestServiceManager {
public:
    TestServiceManager() {
        setenv("QVSKY_RUNTIME_DIR", folder_.Utf8("run").c_str(), 1);
        setenv("QVSKY_STATE_DIR", folder_.Utf8("state").c_str(), 1);
        process_ = std::make_unique<ServiceManagerProcess>(QVSKY_SERVICE_MANAGER_PROGRAM);
    }
    ~TestServiceManager() {
        process_.reset();
        unsetenv("QVSKY_RUNTIME_DIR");
        unsetenv("QVSKY_STATE_DIR");
    }

private:
    test::TempFolder folder_;
    std::unique_ptr<ServiceManagerProcess> process_;
};

}  // namespace

std::shared_ptr<void> ServiceManagerForTest() { return std::make_shared<TestServiceManager>(); }

std::string TestServiceCommandLine(const std::string& name) {
    return std::string(QVSKY_TEST_SERVICE_PROGRAM) + " " + name;
}

}  // namespace qvsky::platform
