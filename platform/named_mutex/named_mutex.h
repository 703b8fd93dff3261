// Named mutexes shared by every process that uses the same name.
//
// Contract (both backends): a mutex is created not owned; a wait acquires it or times out; when
// the owning process ends without releasing, the next wait acquires it and reports Abandoned.
// Release only by the owner. Windows: CreateMutexW/OpenMutexW/WaitForSingleObject/ReleaseMutex.
// Linux: flock on a lock file; a holder that dies is seen as abandoned. To a creator the mutex
// existed when a live process holds a handle of it (each handle keeps a shared lock on the file),
// as a Windows mutex lives while a handle is open. The lock files of "Global\" names are root's
// (0600 in a 0700 folder of the runtime directory that must be root's); every other name belongs
// to the user's session ("Local\X" and "X" are one mutex, as on Windows): its lock file lies in the
// user's own runtime folder (UserRuntimeDirectory), never in the machine's.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/handles/handles.h"

namespace qvsky::platform {

enum class MutexWaitResult { Acquired, Abandoned, Timeout, Failed };

// Opens an existing named mutex (synchronise and modify-state access); null when it does not exist
// or cannot be opened.
NativeHandle OpenNamedMutex(std::string_view name);

// Creates (or opens, when it exists) a named mutex that is not initially owned; null on failure.
NativeHandle CreateNamedMutex(std::string_view name);

// The same, and tells whether the mutex existed already: another handle of it was open (Windows:
// CreateMutexW answering ERROR_ALREADY_EXISTS). Set only when a handle is returned.
NativeHandle CreateNamedMutex(std::string_view name, bool& existed);

MutexWaitResult WaitForNamedMutex(NativeHandle mutex, uint32_t timeoutMs);

bool ReleaseNamedMutex(NativeHandle mutex);

// The error number of the calling thread's last failed open, create or wait (the system's last error).
uint32_t LastNamedMutexError();

}  // namespace qvsky::platform
