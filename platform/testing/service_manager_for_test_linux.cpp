// Linux: a stand-in service manager of the test's own, with directories of its own.
#include "platform/testing/service_manager_for_test.h"

#include <cstdlib>

#include "platform/service_manager/service_manager_linux.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform::test {
namespace {

// Points the runtime and state variables at subfolders of its own folder before it starts the
// service manager process, so the process sees them. On destruction it stops the process before
// unsetting them.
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
    // Declared before process_, so the folder is removed only after the process has ended.
    TempFolder folder_;
    std::unique_ptr<ServiceManagerProcess> process_;
};

}  // namespace

std::shared_ptr<void> ServiceManagerForTest() { return std::make_shared<TestServiceManager>(); }

}  // namespace qvsky::platform::test
