// What one status exchange with the cloud yielded; the runtime configuration takes its pause
// policy and pause deadline.
#pragma once

#include <cstdint>
#include <string>

namespace qvsky::service {

struct CloudStatusResult {
    uint32_t outcome = 0;  // 1 a reply was read; 6 the exchange failed
    bool accepted = false;
    std::string errorText;
    bool pausePolicyPresent = false;
    bool userPauseAllowed = true;
    uint32_t maxPauseSeconds = 604800;
    bool indefinitePauseAllowed = true;
    bool cloudPauseDeadlinePresent = false;
    int64_t cloudPauseDeadline = 0;  // -1 until resumed
};

}  // namespace qvsky::service
