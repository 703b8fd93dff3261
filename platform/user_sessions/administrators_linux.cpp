/*
 * Decides whether a credential counts as an administrator: uid 0 always does; otherwise the group
 * that QVSKY_ADMIN_GROUP names must be the primary group or, asked for last, one of the
 * supplementary groups.
 */
#include "platform/user_sessions/administrators_linux.h"

#include <grp.h>

#include <algorithm>
#include <cstdlib>

namespace qvsky::platform {

bool IsAdministratorCredential(uid_t uid, gid_t gid, const SupplementaryGroups& supplementary) {
    if (uid == 0) return true;
    const char* groupName = std::getenv("QVSKY_ADMIN_GROUP");
    if (groupName == nullptr || *groupName == '\0') return false;
    group entry{};
    group* found = nullptr;
    std::vector<char> text(16384);
    // A failed lookup or an unknown group name means no administrator.
    if (getgrnam_r(groupName, &entry, text.data(), text.size(), &found) != 0 || found == nullptr) return false;
    if (gid == found->gr_gid) return true;
    const std::optional<std::vector<gid_t>> groups = supplementary();
    return groups && std::find(groups->begin(), groups->end(), found->gr_gid) != groups->end();
}

}  // namespace qvsky::platform
