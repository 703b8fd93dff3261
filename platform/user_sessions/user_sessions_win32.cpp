// User sessions through the Terminal Services API and the user-environment and token calls.
#include <windows.h>
// After windows.h, which they need.
#include <userenv.h>
#include <wtsapi32.h>

#include "platform/process/command_line_win32.h"
#include "platform/text/wide_win32.h"
#include "platform/user_sessions/system_user_sessions.h"

namespace qvsky::platform {
namespace {

// Owns one token or process handle and closes it on destruction or reset; a null field means
// nothing is held, so both paths skip CloseHandle then.
class TokenHandle {
public:
    TokenHandle() = default;
    ~TokenHandle() {
        if (handle_ != nullptr) CloseHandle(handle_);
    }
    // Copying is deleted so that no two objects close the same handle.
    TokenHandle(const TokenHandle&) = delete;
    TokenHandle& operator=(const TokenHandle&) = delete;

    // Hands the field's address to Win32 calls that write a handle into it; meant for an empty
    // object, since a held handle would be overwritten without being closed.
    HANDLE* out() { return &handle_; }
    HANDLE get() const { return handle_; }
    void reset() {
        if (handle_ != nullptr) CloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    HANDLE handle_ = nullptr;
};

// Builds the well-known SID of the given type into a stack buffer of the largest SID size, then
// compares; a failed build counts as not equal.
bool EqualsWellKnownSid(PSID candidate, WELL_KNOWN_SID_TYPE type) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    return CreateWellKnownSid(type, nullptr, sid, &size) && EqualSid(candidate, sid);
}

class WindowsUserSessions final : public SystemUserSessionsBase {
public:
    bool IsLocalSystem() override {
        TokenHandle token;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out())) return false;
        DWORD size = 0;
        // Sizing call: with no buffer it fails but writes the byte count TOKEN_USER needs; a size
        // still zero means the query failed for another reason.
        GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
        if (size == 0) return false;
        std::vector<BYTE> user(size);
        if (!GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) return false;
        // The buffer starts with a TOKEN_USER whose Sid points further into the same buffer, so
        // the vector must stay alive until the comparison ends.
        return EqualsWellKnownSid(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, WinLocalSystemSid);
    }

    bool IsElevatedAdministrator() override {
        TokenHandle token;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, token.out())) return false;
        TOKEN_ELEVATION elevation{};
        DWORD size = 0;
        if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size) ||
            size != sizeof elevation || elevation.TokenIsElevated == 0) {
            return false;
        }
        TokenHandle identification;
        // CheckTokenMembership wants an impersonation token and the process token is primary, so
        // an identification-level copy is made; TOKEN_DUPLICATE above allows it.
        if (!DuplicateToken(token.get(), SecurityIdentification, identification.out())) return false;
        BYTE administrators[SECURITY_MAX_SID_SIZE];
        DWORD sidSize = sizeof administrators;
        if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &sidSize)) return false;
        BOOL member = FALSE;
        return CheckTokenMembership(identification.get(), administrators, &member) && member;
    }

    void EnableDebugPrivilege() override {
        TokenHandle token;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token.out())) return;
        TOKEN_PRIVILEGES privileges{};
        privileges.PrivilegeCount = 1;
        privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        if (!LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &privileges.Privileges[0].Luid)) return;
        // Enables only this one privilege; with FALSE for DisableAllPrivileges the token's other
        // privileges keep their state.
        AdjustTokenPrivileges(token.get(), FALSE, &privileges, sizeof privileges, nullptr, nullptr);
    }

    uint32_t EnumerateSessions(std::vector<SessionInfo>& sessions) override {
        sessions.clear();
        WTS_SESSION_INFOW* list = nullptr;
        DWORD count = 0;
        // Reserved must be 0 and Version 1; on failure the vector stays empty and the last error
        // is returned.
        if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count)) return GetLastError();
        for (DWORD i = 0; i < count; ++i) {
            // The WTS connect-state number is cast directly to SessionState.
            sessions.push_back({list[i].SessionId, static_cast<SessionState>(list[i].State)});
        }
        WTSFreeMemory(list);
        return 0;
    }

    std::optional<std::string> SessionUserName(uint32_t sessionId) override {
        LPWSTR name = nullptr;
        DWORD bytes = 0;
        if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, sessionId, WTSUserName, &name, &bytes)) {
            return std::nullopt;
        }
        std::optional<std::string> result;
        // bytes counts the terminating null, so an empty name gives 2 and yields nothing; for
        // "bob" bytes is 8, wcsnlen is capped at 4 and returns 3.
        if (name != nullptr && bytes >= 3) result = FromWide(std::wstring_view(name, wcsnlen(name, bytes / 2)));
        WTSFreeMemory(name);
        return result;
    }

    // The program's handle stays open, sharing reading only, until the process exists: the file
    // CreateProcessAsUserW maps is the one that was checked.
    uint32_t StartInSession(uint32_t sessionId, const ProgramFile& program, const std::vector<std::string>& arguments,
                            const std::string& currentDirectory, NativeHandle& process) override {
        // Cleared first so that every early return leaves the caller without a handle.
        process = nullptr;
        if (!program.IsOpen()) return ERROR_INVALID_HANDLE;
        TokenHandle sessionToken;
        // WTSQueryUserToken requires the caller to run as LocalSystem; the token belongs to the
        // user logged on in that session.
        if (!WTSQueryUserToken(sessionId, sessionToken.out())) return GetLastError();
        TokenHandle primary;
        const bool duplicated = DuplicateTokenEx(sessionToken.get(), MAXIMUM_ALLOWED, nullptr, SecurityImpersonation,
                                                 TokenPrimary, primary.out());
        // Read before reset, whose CloseHandle could overwrite the last error.
        const DWORD duplicateError = GetLastError();
        sessionToken.reset();
        if (!duplicated) return duplicateError;
        void* environment = nullptr;
        // The environment is built from the user's own profile and not inherited from this process
        // (FALSE); it is freed after CreateProcessAsUserW whatever that returns.
        if (!CreateEnvironmentBlock(&environment, primary.get(), FALSE)) return GetLastError();

        std::wstring commandLine = BuildCommandLine(ToWide(program.Path()), arguments);
        const std::wstring directory = ToWide(currentDirectory);
        // A writable array because lpDesktop is a non-const pointer; it places the process on the
        // default desktop of the interactive window station.
        wchar_t desktop[] = L"winsta0\\default";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.lpDesktop = desktop;
        PROCESS_INFORMATION started{};
        // CREATE_UNICODE_ENVIRONMENT matches the wide block CreateEnvironmentBlock builds, and
        // commandLine is passed writable because CreateProcessW may change it in place.
        const bool created =
            CreateProcessAsUserW(primary.get(), nullptr, commandLine.data(), nullptr, nullptr, FALSE,
                                 CREATE_BREAKAWAY_FROM_JOB | CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP,
                                 environment, directory.c_str(), &startup, &started);
        // Read before DestroyEnvironmentBlock, which could overwrite the last error.
        const DWORD createError = GetLastError();
        DestroyEnvironmentBlock(environment);
        if (!created) return createError;
        // Only the process handle is kept; the caller owns it from here and must close it.
        CloseHandle(started.hThread);
        process = started.hProcess;
        return 0;
    }
};

}  // namespace

// One function-local instance, built on the first call; C++ makes that construction thread-safe.
IUserSessions& SystemUserSessions() {
    static WindowsUserSessions sessions;
    return sessions;
}

bool IsElevatedAdministratorByToken() { return SystemUserSessions().IsElevatedAdministrator(); }

}  // namespace qvsky::platform
