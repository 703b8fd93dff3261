// Linux only: what a forked child does before it runs a program. The parent may have threads, so
// between fork and exec only async-signal-safe calls, as these are.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <cstddef>

namespace qvsky::platform {

// Puts the child in a process group of its own, so that it and what it starts are one job to end;
// its standard streams become `nullDevice` and every other descriptor closes at the exec. False,
// with errno set, when a step fails.
bool DetachChild(int nullDevice);

// Makes the process user `uid` with primary group `gid` and the `count` supplementary `groups` alone.
// False, with errno set, when it cannot.
bool TakeCredentials(uid_t uid, gid_t gid, const gid_t* groups, size_t count);

// The attributes of a posix_spawn child that starts with no signal blocked, whatever its parent
// blocks; with `ownGroup`, in a process group of its own too.
class SpawnAttributes {
public:
    explicit SpawnAttributes(bool ownGroup);
    ~SpawnAttributes();
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

}  // namespace qvsky::platform
