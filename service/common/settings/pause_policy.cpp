/*
 * Pure functions over the pause policy and Unix-second deadlines. NormalizePausePolicy gives a
 * forbidding policy one fixed form, so PausePoliciesEqual compares what two policies allow rather
 * than their raw fields. PauseDeadline merges a user deadline, which the policy bounds, with a
 * cloud deadline, which it does not.
 */
#include "service/common/settings/pause_policy.h"

#include <algorithm>

namespace qvsky::service {

ProtectionPausePolicy NormalizePausePolicy(ProtectionPausePolicy policy) {
    if (!policy.userPauseAllowed) {
        policy.maxPauseSeconds = 0;
        policy.indefinitePauseAllowed = false;
    }
    return policy;
}

bool PausePoliciesEqual(const ProtectionPausePolicy& a, const ProtectionPausePolicy& b) {
    const ProtectionPausePolicy x = NormalizePausePolicy(a);
    const ProtectionPausePolicy y = NormalizePausePolicy(b);
    return x.userPauseAllowed == y.userPauseAllowed && x.maxPauseSeconds == y.maxPauseSeconds &&
           x.indefinitePauseAllowed == y.indefinitePauseAllowed;
}

int64_t NormalizePauseDeadline(int64_t deadline, int64_t now) {
    if (deadline < 0) return -1;
    return now >= deadline ? 0 : deadline;
}

int64_t PauseDeadline(const ProtectionPausePolicy& policy, int64_t userDeadline, int64_t cloudDeadline, int64_t now) {
    int64_t user = 0;
    if (userDeadline < 0) {
        user = policy.userPauseAllowed && policy.indefinitePauseAllowed ? -1 : 0;
    } else if (userDeadline > now && policy.userPauseAllowed && policy.maxPauseSeconds != 0) {
        // Example: at now 1,000,000 with a 3600-second limit, a user deadline of 1,010,000 becomes
        // 1,003,600.
        user = std::min(userDeadline, now + static_cast<int64_t>(policy.maxPauseSeconds));
    }
    const int64_t cloud = cloudDeadline < 0 ? -1 : cloudDeadline <= now ? 0 : cloudDeadline;
    // Indefinite from either side is checked before max, because -1 would otherwise lose to any
    // positive deadline.
    if (user == -1 || cloud == -1) return -1;
    return std::max(user, cloud);
}

}  // namespace qvsky::service
