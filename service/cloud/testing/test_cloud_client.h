// What the tests need to reach the test cloud (tools/test_cloud) from either build: its host, and
// its control paths over the transport itself.
#pragma once

#include <optional>
#include <string>

#include "service/cloud/https_transport.h"

namespace qvsky::service::testing {

// QVSKY_TEST_CLOUD (the host, "localhost") when the run provides a test cloud; else nothing, and
// the tests that need one skip.
std::optional<std::u16string> TestCloudHost();

// POSTs to "/test/control/" + command; true on status 200. The reply body goes to `reply`.
bool TestCloudCommand(const std::string& command, const std::string& body = {}, std::string* reply = nullptr);

inline constexpr HttpTimeouts kTestTimeouts{5000, 5000, 5000, 5000};

}  // namespace qvsky::service::testing
