// Windows: the test service is the program built beside this one.
#include <string>

#include "platform/testing/test_support.h"

namespace qvsky::platform {

std::string TestServiceCommandLine(const std::string& name) {
    return "\"" + test::ProgramBesideThisOne(QVSKY_TEST_SERVICE_NAME) + "\" " + name;
}

}  // namespace qvsky::platform
