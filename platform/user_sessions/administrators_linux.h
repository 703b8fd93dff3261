// Linux only: who stands in for a member of Administrators: root, or a member of the group that
// QVSKY_ADMIN_GROUP names. The caller's own identity and a pipe's peer are judged alike.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <vector>

namespace qvsky::platform {

// The supplementary groups of a credential, or nothing when they cannot be read.
using SupplementaryGroups = std::function<std::optional<std::vector<gid_t>>()>;

// Whether the credential of user `uid` with primary group `gid` is an administrator's.
// `supplementary` is asked only when neither its user nor its primary group decides; nothing from it
// counts as no member.
bool IsAdministratorCredential(uid_t uid, gid_t gid, const SupplementaryGroups& supplementary);

}  // namespace qvsky::platform
