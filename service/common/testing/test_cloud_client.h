// What tests need to reach the test cloud (tools/test_cloud) from either build: its host and its
// control paths. The control exchanges go straight through the platform's HTTPS layer, past the
// cloud transport's request registry, so a test can still read the counters after it cancelled
// every cloud request.
#pragma once

#include <optional>
#include <string>

namespace qvsky::service::testing {

// QVSKY_TEST_CLOUD (the host, "localhost") when the run provides a test cloud; else nothing, and
// the tests that need one skip.
std::optional<std::u16string> TestCloudHost();

// POSTs `body` to "/test/control/" + command; true on status 200. The reply body goes to `reply`.
bool TestCloudCommand(const std::string& command, const std::string& body = {}, std::string* reply = nullptr);

// Every endpoint back to its start-up replies and the request counters to zero.
bool TestCloudReset();

// How often `path` was requested since the last reset; -1 when the counters cannot be read.
int TestCloudRequestCount(const std::string& path);

}  // namespace qvsky::service::testing
