// The test cloud's host and control paths, and the time-outs the transport's tests use against it.
#pragma once

#include "service/cloud/https_transport.h"
#include "service/common/testing/test_cloud_client.h"

namespace qvsky::service::testing {

inline constexpr HttpTimeouts kTestTimeouts{5000, 5000, 5000, 5000};

}  // namespace qvsky::service::testing
