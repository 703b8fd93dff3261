// User sessions and the processes in them, as the service's desktop launcher needs them: the
// sessions and their signed-in users, a process started as a session's user on that user's
// desktop with the user's environment, the process table, and the caller's own identity.
//
// Windows: WTSEnumerateSessionsW, WTSQuerySessionInformationW (WTSUserName), WTSFreeMemory;
// WTSQueryUserToken, DuplicateTokenEx, CreateEnvironmentBlock, CreateProcessAsUserW on
// "winsta0\default"; the identity from the process token (TokenUser against the LocalSystem SID,
// TokenElevation and membership of the built-in Administrators group), AdjustTokenPrivileges.
// Linux: the sessions are a file in the state directory ("user_sessions", root's and writable by
// root alone), one line per session: user name, state word ("active", "disconnected", ...), and
// optionally the session's X display, its authority file and its Wayland display, separated by
// tabs; a session's id is its user's uid. A start (root only) runs the program as that user (uid,
// gid and groups) with the user's basic environment and the session's display, from the held
// file's sealed copy (program_file.h). LocalSystem is
// effective uid 0; an elevated administrator is root or a member of the group QVSKY_ADMIN_GROUP
// names. Both answer with the same Windows error numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/handles/handles.h"
#include "platform/process/process.h"
#include "platform/program_file/program_file.h"

namespace qvsky::platform {

// The connection states of a session, numbered as Windows numbers them.
enum class SessionState : uint32_t {
    Active = 0,
    Connected = 1,
    ConnectQuery = 2,
    Shadow = 3,
    Disconnected = 4,
    Idle = 5,
    Listen = 6,
    Reset = 7,
    Down = 8,
    Init = 9,
};

struct SessionInfo {
    uint32_t id = 0;
    SessionState state = SessionState::Down;
};

// The seam for the launcher and its tests: the system's answers, or a fake's where Wine cannot
// show them (its session list is always empty and it has no LocalSystem).
class IUserSessions {
public:
    virtual ~IUserSessions() = default;

    // The caller's identity.
    virtual bool IsLocalSystem() = 0;
    // Elevated and a member of the built-in Administrators group.
    virtual bool IsElevatedAdministrator() = 0;
    // Enables the debug privilege in the process token; failures are not reported.
    virtual void EnableDebugPrivilege() = 0;

    // 0 with the local server's sessions, or the error.
    virtual uint32_t EnumerateSessions(std::vector<SessionInfo>& sessions) = 0;
    // The session's user name (UTF-8): nothing when the query fails or answers fewer than three
    // bytes; empty when no user is signed in.
    virtual std::optional<std::string> SessionUserName(uint32_t sessionId) = 0;
    // Starts the held `program` with `arguments` as the session's user, in `currentDirectory`: the
    // file that was opened and checked runs, whatever its path names now (program_file.h). 0 with
    // the process handle (close it with CloseProcess), or the error of the step that failed (6 when
    // the program is not open; on Linux 5 when its location is not root's alone). The program may
    // be closed once this has returned.
    virtual uint32_t StartInSession(uint32_t sessionId, const ProgramFile& program,
                                    const std::vector<std::string>& arguments, const std::string& currentDirectory,
                                    NativeHandle& process) = 0;

    // The process facility's calls (process.h), through the seam.
    virtual uint32_t ListProcesses(std::vector<ProcessEntry>& processes) = 0;
    virtual std::optional<uint32_t> ProcessSessionId(uint32_t processId) = 0;
    virtual std::optional<std::string> ProcessImagePath(uint32_t processId) = 0;
    virtual NativeHandle OpenProcessForTermination(uint32_t processId, uint32_t& error) = 0;
    virtual uint32_t TerminateProcess(NativeHandle process, uint32_t exitCode) = 0;
    virtual ProcessWait WaitForProcess(NativeHandle process, uint32_t timeoutMs) = 0;
    virtual std::optional<uint32_t> ProcessExitCode(NativeHandle process) = 0;
    virtual void CloseProcess(NativeHandle process) = 0;
};

// The machine's sessions and processes: the backend described above. One shared object without state.
IUserSessions& SystemUserSessions();

// The running process is an elevated administrator by its own token alone, as the update
// transaction's modes judge their caller: on Windows the same answer as IsElevatedAdministrator; on
// Linux effective uid 0 only, since a group membership elevates nothing there.
bool IsElevatedAdministratorByToken();

}  // namespace qvsky::platform
