// Reading the cloud's status reply into a CloudStatusResult: the pause policy with its optional
// pause deadline, and the health acknowledgement. The reply is outside input: every member is
// checked for its type and range before it reaches the result.
#pragma once

#include <string>

#include "service/common/service_log.h"
#include "service/common/settings/cloud_status_result.h"

namespace qvsky::service {

// Parses `body` as JSON (no comments) and fills the pause policy members of `result`; a false
// health acknowledgement writes a warning to `log`. Throws std::exception on a body that is no
// JSON and std::runtime_error on a member of the wrong type or range; `result` may then hold part
// of the reply, so the caller starts again from a fresh one.
void ReadStatusReply(const std::string& body, CloudStatusResult& result, const LogCallback& log);

}  // namespace qvsky::service
