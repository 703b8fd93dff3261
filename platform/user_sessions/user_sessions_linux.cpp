// The Linux stand-in for user sessions: a root-owned file of sessions in the state directory, a
// start as the session's user from a forked child that runs the held program file's descriptor,
// and the caller's identity from its user ids.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/file/errno_linux.h"
#include "platform/handles/fd_linux.h"
#include "platform/process/child_setup_linux.h"
#include "platform/process/process_object_linux.h"
#include "platform/program_file/program_file_linux.h"
#include "platform/runtime_dirs/runtime_dirs_linux.h"
#include "platform/user_sessions/administrators_linux.h"
#include "platform/user_sessions/system_user_sessions.h"

namespace qvsky::platform {
namespace {

constexpr char kSessionsFileName[] = "user_sessions";

struct SessionRecord {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string user;
    std::string home;
    std::string shell;
    SessionState state = SessionState::Down;
    std::string display;
    std::string xauthority;
    std::string waylandDisplay;
};

std::optional<SessionState> ParseState(const std::string& word) {
    static constexpr const char* kWords[] = {"active", "connected", "connectquery", "shadow", "disconnected",
                                             "idle",   "listen",    "reset",        "down",   "init"};
    for (uint32_t i = 0; i < std::size(kWords); ++i) {
        if (word == kWords[i]) return static_cast<SessionState>(i);
    }
    return std::nullopt;
}

bool LookUpUser(const std::string& name, SessionRecord& record) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> text(16384);
    if (getpwnam_r(name.c_str(), &entry, text.data(), text.size(), &found) != 0 || found == nullptr) return false;
    record.uid = found->pw_uid;
    record.gid = found->pw_gid;
    record.home = found->pw_dir;
    record.shell = found->pw_shell;
    return true;
}

// 0 with the records of users that exist (the first line of a user wins), or the error. A store
// that is not root's, or that others may write, is refused: it decides who root starts programs as.
uint32_t ReadSessions(std::vector<SessionRecord>& records) {
    records.clear();
    std::string text;
    const uint32_t error = ReadProtectedStateFile(StateDirectory() + "/" + kSessionsFileName, false, text);
    if (error != 0) return error == kErrorFileNotFound ? 0 : error;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
        if (fields.size() < 2 || fields.size() > 5) continue;
        fields.resize(5);
        SessionRecord record;
        const std::optional<SessionState> state = ParseState(fields[1]);
        if (!state || !LookUpUser(fields[0], record)) continue;
        bool seen = false;
        for (const SessionRecord& earlier : records) seen = seen || earlier.uid == record.uid;
        if (seen) continue;
        record.user = fields[0];
        record.state = *state;
        record.display = fields[2];
        record.xauthority = fields[3];
        record.waylandDisplay = fields[4];
        records.push_back(std::move(record));
    }
    return 0;
}

// The groups of this process besides its effective one.
std::optional<std::vector<gid_t>> OwnSupplementaryGroups() {
    std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
    const int count = getgroups(static_cast<int>(groups.size()), groups.data());
    groups.resize(static_cast<size_t>(std::max(count, 0)));
    return groups;
}

// The environment a signed-in user's program starts with: the user's own basics and the session's
// display. The platform's runtime and state locations are machine-wide settings (on Windows the
// pipes' names are global), so they are passed on too.
std::vector<std::string> UserEnvironment(const SessionRecord& record) {
    std::vector<std::string> variables = {"HOME=" + record.home, "USER=" + record.user, "LOGNAME=" + record.user,
                                          "SHELL=" + record.shell, "PATH=/usr/local/bin:/usr/bin:/bin"};
    if (!record.display.empty()) variables.push_back("DISPLAY=" + record.display);
    if (!record.xauthority.empty()) variables.push_back("XAUTHORITY=" + record.xauthority);
    if (!record.waylandDisplay.empty()) variables.push_back("WAYLAND_DISPLAY=" + record.waylandDisplay);
    const std::string runtime = "/run/user/" + std::to_string(record.uid);
    if (access(runtime.c_str(), F_OK) == 0) variables.push_back("XDG_RUNTIME_DIR=" + runtime);
    for (const char* name : {"QVSKY_RUNTIME_DIR", "QVSKY_STATE_DIR"}) {
        if (const char* value = std::getenv(name)) variables.push_back(std::string(name) + "=" + value);
    }
    return variables;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

class LinuxUserSessions final : public SystemUserSessionsBase {
public:
    bool IsLocalSystem() override { return geteuid() == 0; }

    bool IsElevatedAdministrator() override {
        return IsAdministratorCredential(geteuid(), getegid(), OwnSupplementaryGroups);
    }

    // Root needs no privilege to end another user's process.
    void EnableDebugPrivilege() override {}

    uint32_t EnumerateSessions(std::vector<SessionInfo>& sessions) override {
        sessions.clear();
        std::vector<SessionRecord> records;
        if (const uint32_t error = ReadSessions(records)) return error;
        for (const SessionRecord& record : records) sessions.push_back({record.uid, record.state});
        return 0;
    }

    std::optional<std::string> SessionUserName(uint32_t sessionId) override {
        std::vector<SessionRecord> records;
        if (ReadSessions(records) != 0) return std::nullopt;
        for (const SessionRecord& record : records) {
            if (record.uid == sessionId) return record.user;
        }
        return std::nullopt;
    }

    uint32_t StartInSession(uint32_t sessionId, const ProgramFile& program, const std::vector<std::string>& arguments,
                            const std::string& currentDirectory, NativeHandle& process) override {
        process = nullptr;
        if (!program.IsOpen()) return kErrorInvalidHandle;
        // Only the service (root) may take a session's user, as only LocalSystem may on Windows.
        if (geteuid() != 0) return kErrorPrivilegeNotHeld;
        std::vector<SessionRecord> records;
        if (const uint32_t error = ReadSessions(records)) return error;
        const SessionRecord* record = nullptr;
        for (const SessionRecord& candidate : records) {
            if (candidate.uid == sessionId) record = &candidate;
        }
        if (record == nullptr) return kErrorNoToken;
        if (const uint32_t error = RequireRootOnlyLocation(program)) return error;

        // Everything the child needs is built before the fork: between fork and exec only
        // async-signal-safe calls, since the caller may have threads.
        int groupCount = 64;
        std::vector<gid_t> groups(static_cast<size_t>(groupCount));
        while (getgrouplist(record->user.c_str(), record->gid, groups.data(), &groupCount) < 0) {
            groups.resize(static_cast<size_t>(groupCount));
        }
        groups.resize(static_cast<size_t>(groupCount));
        std::vector<std::string> argumentTexts{program.Path()};
        argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
        std::vector<std::string> environmentTexts = UserEnvironment(*record);
        std::vector<char*> argv = Pointers(argumentTexts);
        std::vector<char*> envp = Pointers(environmentTexts);
        // The child writes its errno here when it cannot run the program; an exec closes it unread.
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0) return WindowsErrorFromErrno(errno);
        UniqueFd reader(report[0]);
        UniqueFd writer(report[1]);
        UniqueFd nullDevice(open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!nullDevice) return WindowsErrorFromErrno(errno);
        const uid_t uid = record->uid;
        const gid_t gid = record->gid;
        const int programFd = static_cast<int>(program.NativeFile());

        const pid_t child = fork();
        if (child < 0) return WindowsErrorFromErrno(errno);
        if (child == 0) {
            // No handles are inherited: the standard streams are the null device, all else closes.
            if (!DetachChild(nullDevice.get()) || !TakeCredentials(uid, gid, groups.data(), groups.size()) ||
                chdir(currentDirectory.c_str()) != 0) {
                const int error = errno;
                (void)!write(writer.get(), &error, sizeof error);
                _exit(127);
            }
            // The checked file itself, not whatever its path names by now.
            fexecve(programFd, argv.data(), envp.data());
            const int error = errno;
            (void)!write(writer.get(), &error, sizeof error);
            _exit(127);
        }
        writer.reset();
        NativeHandle started = ProcessObject::ForChild(child);
        int childError = 0;
        ssize_t got;
        while ((got = read(reader.get(), &childError, sizeof childError)) < 0 && errno == EINTR) {
        }
        if (got > 0) {
            WaitForProcess(started, kInfiniteWait);
            CloseNativeHandle(started);
            return WindowsErrorFromErrno(childError, program.Path());
        }
        process = started;
        return 0;
    }
};

}  // namespace

IUserSessions& SystemUserSessions() {
    static LinuxUserSessions sessions;
    return sessions;
}

bool IsElevatedAdministratorByToken() { return geteuid() == 0; }

}  // namespace qvsky::platform
