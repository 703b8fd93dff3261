// What must run before a test can register a service: the stand-in service manager on Linux, with
// runtime and state directories of the test's own; nothing on Windows. It ends with the object.
#pragma once

#include <memory>

namespace qvsky::platform::test {

std::shared_ptr<void> ServiceManagerForTest();

}  // namespace qvsky::platform::test
