// The host name of the cloud API: a fixed setting of the service program. Tests and the demo point
// it at the test cloud through QVSKY_CLOUD_HOST.
#pragma once

#include <string>

namespace qvsky::service {

inline constexpr char kDefaultCloudApiHost[] = "api.qvsky.example";

std::u16string CloudApiHost();

}  // namespace qvsky::service
