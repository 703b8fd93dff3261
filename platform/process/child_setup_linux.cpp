/*
 * Prepares Linux child processes: a forked child detaches and drops privileges before exec, and
 * posix_spawn children get their attributes from an owning wrapper.
 */
#include "platform/process/child_setup_linux.h"

#include <grp.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qvsky::platform {

bool DetachChild(int nullDevice) {
    // The && chain stops at the first failure, leaving its errno; CLOEXEC marks descriptors 3 and
    // up instead of closing them.
    return setpgid(0, 0) == 0 && dup2(nullDevice, 0) >= 0 && dup2(nullDevice, 1) >= 0 && dup2(nullDevice, 2) >= 0 &&
           syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0;
}

bool TakeCredentials(uid_t uid, gid_t gid, const gid_t* groups, size_t count) {
    // Groups and gid change first, while the process still may; after setresuid they could not.
    return setgroups(count, groups) == 0 && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
}

SpawnAttributes::SpawnAttributes(bool ownGroup) {
    posix_spawnattr_init(&attributes_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes_, &none);
    short flags = POSIX_SPAWN_SETSIGMASK;
    if (ownGroup) {
        posix_spawnattr_setpgroup(&attributes_, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes_, flags);
}

SpawnAttributes::~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }

}  // namespace qvsky::platform
