// Named mutexes shared by every process that uses the same name.
//
// Contract (both backends): a mutex is created not owned; a wait acquires it or times out; when
// the owning process ends without releasing, the next wait acquires it and reports Abandoned.
// Release only by the owner. Windows: CreateMutexW/OpenMutexW/WaitForSingleObject/ReleaseMutex.
// Linux: flock on a lock file under the runtime directory; a holder that dies is seen as abandoned.
// The lock files of "Global\" names are root's (0600 in a 0700 folder that must be root's).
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

MutexWaitResult WaitForNamedMutex(NativeHandle mutex, uint32_t timeoutMs);

bool ReleaseNamedMutex(NativeHandle mutex);

// The error number of the calling thread's last failed open, create or wait (the system's last error).
uint32_t LastNamedMutexError();

}  // namespace qvsky::platform
