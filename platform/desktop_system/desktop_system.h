// What the desktop program asks of the system at its start, for its one instance per session and
// for a restart with administrator rights: the instance mutex and the session's id, the wait for a
// previous copy, the foreground right for the copy already running, the restart after an update,
// the administrator check and the elevated start.
//
// Windows: CreateMutexW (ERROR_ALREADY_EXISTS); ProcessIdToSessionId; OpenProcess (SYNCHRONIZE) and
// WaitForSingleObject; GetNamedPipeServerProcessId and AllowSetForegroundWindow;
// RegisterApplicationRestart; AllocateAndInitializeSid, CheckTokenMembership and FreeSid (the
// built-in Administrators alias 544, in the caller's own token); ShellExecuteExW with "runas".
// Linux: the named mutex and process stand-ins (a session is the real user id, root's is 0; the
// session's objects live in the user's own runtime folder); the peer of a local socket from its
// credentials; no foreground lock and no restart manager, so both succeed doing nothing; an
// administrator as the pipes judge one (root, or a member of the group QVSKY_ADMIN_GROUP names);
// no elevation, so the start answers 50 (ERROR_NOT_SUPPORTED). Both answer with the same Windows
// error numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/handles/handles.h"
#include "platform/process/process.h"

namespace qvsky::platform {

// The seam for the desktop's start-up logic and its tests: the system's answers, or a fake's where
// Wine cannot show them (it has no foreground lock or restart manager to speak of, and every
// process is an administrator there).
class IDesktopSystem {
public:
    virtual ~IDesktopSystem() = default;

    // Creates or opens the named mutex, not owned. The handle with `existed` (another handle of it
    // was open), or null with `error`. Close it with CloseObject.
    virtual NativeHandle CreateInstanceMutex(std::string_view name, bool& existed, uint32_t& error) = 0;
    // 0 with the session of the calling process, or the error.
    virtual uint32_t CurrentSessionId(uint32_t& sessionId) = 0;
    // 0 with the name a local socket server of the caller's session listens on for `name`:
    // Windows: `name` itself (a pipe in the session's namespace); Linux: its path in the user's own
    // runtime folder, never in a folder other users share. Or the error.
    virtual uint32_t LocalServerName(std::string_view name, std::string& serverName) = 0;

    // Opens a process to wait for it: null with `error`, 87 when it has ended and is gone. Close it
    // with CloseObject.
    virtual NativeHandle OpenProcessForWait(uint32_t processId, uint32_t& error) = 0;
    virtual ProcessWait WaitForProcess(NativeHandle process, uint32_t timeoutMs) = 0;

    // The id of the process at the other end of a connected local socket, given by its native
    // descriptor (Windows: the pipe handle, whose server process is asked for); nothing when unknown.
    virtual std::optional<uint32_t> LocalSocketPeerProcessId(intptr_t descriptor) = 0;
    // Lets `processId` bring its window to the front.
    virtual bool AllowForeground(uint32_t processId) = 0;
    // Registers the program to be started again with `commandLine` after the system's restart
    // manager ended it, except where `flags` say not to. The status: negative on failure.
    virtual int32_t RegisterRestart(std::string_view commandLine, uint32_t flags) = 0;
    // The caller is a member of the built-in Administrators group.
    virtual bool IsAdministrator() = 0;
    // StartProcessElevated of the process facility.
    virtual NativeHandle StartElevated(const std::string& program, const std::string& parameters, uint32_t& error) = 0;

    virtual void CloseObject(NativeHandle handle) = 0;
};

// The machine's answers: the backend described above. One shared object without state.
IDesktopSystem& SystemDesktop();

}  // namespace qvsky::platform
