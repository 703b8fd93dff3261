// The protection-pause policy and the effective pause deadline: a pause the user asked for is
// bounded by the policy, one the cloud set is not. Deadlines are Unix seconds; 0 is not paused,
// -1 is paused until resumed.
#pragma once

#include <cstdint>

namespace qvsky::service {

struct ProtectionPausePolicy {
    bool userPauseAllowed = true;
    uint32_t maxPauseSeconds = 604800;  // 0 allows no timed pause
    bool indefinitePauseAllowed = true;
};

// A policy that forbids pausing allows neither a timed nor an indefinite pause.
ProtectionPausePolicy NormalizePausePolicy(ProtectionPausePolicy policy);

bool PausePoliciesEqual(const ProtectionPausePolicy& a, const ProtectionPausePolicy& b);

// -1 for any negative deadline, 0 once `now` has reached it, else the deadline.
int64_t NormalizePauseDeadline(int64_t deadline, int64_t now);

int64_t PauseDeadline(const ProtectionPausePolicy& policy, int64_t userDeadline, int64_t cloudDeadline, int64_t now);

}  // namespace qvsky::service
