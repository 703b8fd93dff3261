/*
 * Drives the product's services through the IServiceControl and IClock held in
 * UpdateServiceSystem, so tests can put in fakes and virtual time. Each public call opens the
 * manager and then the service with just the rights it needs, and scoped handles close both on
 * every return. Start and stop poll the status through WaitForServiceStatus with a predicate that
 * either gives the final answer or asks for another pause, and a stop that does not finish goes on
 * to ending the service's process. Resolving a service's image turns its configured command into
 * the final path of an existing regular file, which the driver check hashes against the package's
 * driver file.
 */
#include "service/update/update_service_control.h"

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/file_names/file_names.h"
#include "platform/file_tree/file_tree.h"
#include "platform/os_version/os_version.h"
#include "platform/process/process.h"
#include "platform/system_dirs/system_dirs.h"
#include "platform/text/text.h"
#include "service/common/scoped_handles.h"
#include "service/update/program_trust.h"
#include "service/update/update_paths.h"
#include "service/update/update_wait_scale.h"

namespace qvsky::service {
namespace {

using std::chrono::milliseconds;

// The two bounds are in the clock's time. Only the pause between polls goes through
// ScaledUpdateWait, and the bounds do not.
constexpr milliseconds kStartTimeout{120'000};
constexpr milliseconds kStopTimeout{60'000};
constexpr milliseconds kPollInterval{250};
constexpr uint32_t kTerminateWaitMs = 15'000;
// The limit on the expanded path counts UTF-16 units, so a UTF-8 character of two bytes still
// counts once.
constexpr size_t kMaxExpandedCharacters = 32'768;

// These are the same characters as isspace in the C locale, and no locale is involved.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only ASCII letters are folded, so "\SystemRoot\" matches in any case while every other byte must
// be equal.
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (AsciiLower(text[i]) != AsciiLower(prefix[i])) return false;
    }
    return true;
}

// The program path of a configured command: a quoted path must be all there is (white space
// aside); an unquoted one may hold no quote at all.
bool ProgramPathOf(std::string_view command, std::string& program) {
    command = Trimmed(command);
    if (command.empty()) return false;
    // For example, "\"C:\a b\d.sys\"  " gives C:\a b\d.sys while "\"C:\d.sys\" -x" fails. An
    // unquoted command is kept whole, so "C:\d.sys -x" is taken as one path.
    if (command.front() == '"') {
        const size_t close = command.find('"', 1);
        if (close == std::string_view::npos || !Trimmed(command.substr(close + 1)).empty()) return false;
        program = std::string(command.substr(1, close - 1));
    } else {
        if (command.find('"') != std::string_view::npos) return false;
        program = std::string(command);
    }
    // Empty quotes leave an empty program, and that fails here.
    return !program.empty();
}

// A drive path on Windows ("C:\..."); on Linux a path from the root.
bool IsAbsoluteHere(std::string_view path) {
    if (platform::PathSeparator() == '/') return !path.empty() && path.front() == '/';
    const char drive = AsciiLower(path.empty() ? '\0' : path.front());
    // Only drive paths pass on Windows; a UNC path such as "\\server\share\x" or a rooted "\x" is
    // rejected.
    return path.size() >= 3 && drive >= 'a' && drive <= 'z' && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

// The system's names for the Windows directory, written with the platform's separator.
bool BelowWindowsDirectory(std::string& path) {
    const std::string separator(1, platform::PathSeparator());
    const std::string systemRoot = separator + "SystemRoot" + separator;
    const std::string system32 = "System32" + separator;
    const bool fromSystemRoot = StartsWithIgnoringCase(path, systemRoot);
    // A path with neither prefix is left as it is and passes. Failure comes only from an unknown
    // or non-absolute Windows directory.
    if (!fromSystemRoot && !StartsWithIgnoringCase(path, system32)) return true;
    std::string windows;
    if (platform::WindowsDirectory(windows) != 0 || !IsAbsoluteHere(windows)) return false;
    // With Windows directory "C:\Windows", "\SystemRoot\drivers\d.sys" becomes
    // "C:\Windows\drivers\d.sys". "System32\d.sys" becomes "C:\Windows\System32\d.sys" because its
    // System32 element is kept.
    path = JoinUpdatePath(windows, fromSystemRoot ? std::string_view(path).substr(systemRoot.size()) : path);
    return true;
}

}  // namespace

bool QueryServiceState(const std::string& name, uint32_t& state, uint32_t* processId,
                       const UpdateServiceSystem& system) {
    platform::IServiceControl& control = system.control;
    platform::ScopedServiceControlHandle manager(control);
    if (control.OpenManager(platform::kScManagerConnect, manager.Out()) != 0) return false;
    // The service handle is declared after the manager's, so it is closed first on every return.
    platform::ScopedServiceControlHandle service(control);
    if (control.Open(manager.Get(), name, platform::kServiceQueryStatus, service.Out()) != 0) return false;
    platform::ServiceStatusProcess status;
    if (control.QueryStatus(service.Get(), status) != 0) return false;
    state = status.currentState;
    // A null processId just skips the process id.
    if (processId != nullptr) *processId = status.processId;
    return true;
}

uint32_t StartServiceAndWait(const std::string& name, const UpdateServiceSystem& system) {
    platform::IServiceControl& control = system.control;
    platform::ScopedServiceControlHandle manager(control);
    // Errors opening the manager or the service, a service that does not exist among them, are
    // returned unchanged.
    if (const uint32_t error = control.OpenManager(platform::kScManagerConnect, manager.Out()); error != 0) {
        return error;
    }
    platform::ScopedServiceControlHandle service(control);
    if (const uint32_t error =
            control.Open(manager.Get(), name, platform::kServiceStart | platform::kServiceQueryStatus, service.Out());
        error != 0) {
        return error;
    }
    bool startRequested = false;
    // This is called with each polled status: a value ends the wait with that answer, and nullopt
    // asks for another pause. Pending states just wait. The first stopped status issues the start,
    // and a stopped status after that means the service went down again.
    const auto startedOrRunning = [&](const platform::ServiceStatusProcess& status) -> std::optional<uint32_t> {
        if (status.currentState == platform::kServiceRunning) return 0;
        if (status.currentState != platform::kServiceStopped) return std::nullopt;
        // Stopped again after our start: it does not stay up.
        if (startRequested) return platform::kErrorServiceNotActive;
        startRequested = true;
        const uint32_t error = control.Start(service.Get(), {});
        // A start that finds the service already running is not an error, and the next poll
        // decides the answer.
        if (error != 0 && error != platform::kErrorServiceAlreadyRunning) return error;
        return std::nullopt;
    };
    // WaitForServiceStatus gives nullopt once the 120,000 ms bound has passed, and that becomes
    // kErrorTimeout.
    return platform::WaitForServiceStatus(control, system.clock, service.Get(),
                                          {.pause = ScaledUpdateWait(kPollInterval), .limit = kStartTimeout},
                                          startedOrRunning)
        .value_or(platform::kErrorTimeout);
}

uint32_t StopServiceProgram(const UpdateServiceSystem& system) {
    platform::IServiceControl& control = system.control;
    platform::ScopedServiceControlHandle manager(control);
    if (const uint32_t error = control.OpenManager(platform::kScManagerConnect, manager.Out()); error != 0) {
        return error;
    }
    platform::ScopedServiceControlHandle service(control);
    if (const uint32_t error = control.Open(manager.Get(), kAgentServiceName,
                                            platform::kServiceStop | platform::kServiceQueryStatus, service.Out());
        error != 0) {
        // An agent service that is not installed has nothing to stop, so this counts as success.
        return error == platform::kErrorServiceDoesNotExist ? 0 : error;
    }
    platform::ServiceStatusProcess status;
    if (const uint32_t error = control.QueryStatus(service.Get(), status); error != 0) return error;
    if (status.currentState == platform::kServiceStopped) return 0;
    uint32_t processId = status.processId;
    // A service that is already stopping gets no second stop control. kErrorServiceNotActive from
    // the control means it stopped in between, and the wait below still runs.
    if (status.currentState != platform::kServiceStopPending) {
        platform::ServiceStatusProcess after;
        const uint32_t error = control.Control(service.Get(), platform::kServiceControlStop, after);
        if (error != 0 && error != platform::kErrorServiceNotActive) return error;
    }
    const auto stopped = [&processId](const platform::ServiceStatusProcess& current) -> std::optional<uint32_t> {
        if (current.currentState == platform::kServiceStopped) return 0;
        // Keeps the process id of the latest status, so the process ended below is the one the
        // service last reported.
        processId = current.processId;
        return std::nullopt;
    };
    if (const std::optional<uint32_t> answer = platform::WaitForServiceStatus(
            control, system.clock, service.Get(),
            {.pause = ScaledUpdateWait(kPollInterval), .limit = kStopTimeout, .boundAfterQuery = true}, stopped)) {
        return *answer;
    }
    // The service ignores the stop: its process is ended.
    if (processId == 0) return platform::kErrorTimeout;
    uint32_t error = 0;
    const ScopedHandle process(platform::OpenProcessForTermination(processId, error));
    if (process.Get() == nullptr) return error;
    // The process is ended with exit code kErrorProcessAborted and then given kTerminateWaitMs to
    // exit. If it has not exited by then, the answer is kErrorTimeout.
    if (const uint32_t terminated = platform::TerminateProcessHandle(process.Get(), platform::kErrorProcessAborted);
        terminated != 0) {
        return terminated;
    }
    return platform::WaitForProcess(process.Get(), kTerminateWaitMs).outcome == platform::ProcessWaitOutcome::Exited
               ? 0
               : platform::kErrorTimeout;
}

bool ResolveServiceImagePath(const std::string& name, std::string& path, const UpdateServiceSystem& system) {
    platform::IServiceControl& control = system.control;
    platform::ScopedServiceControlHandle manager(control);
    if (control.OpenManager(platform::kScManagerConnect, manager.Out()) != 0) return false;
    platform::ScopedServiceControlHandle service(control);
    if (control.Open(manager.Get(), name, platform::kServiceQueryConfig, service.Out()) != 0) return false;
    platform::ServiceConfig config;
    if (control.QueryConfig(service.Get(), config) != 0) return false;

    std::string program;
    if (!ProgramPathOf(config.binaryPath, program)) return false;
    std::string expanded;
    // The expansion must succeed and give a non-empty path within kMaxExpandedCharacters.
    if (platform::ExpandEnvironment(program, expanded) != 0 || expanded.empty() ||
        platform::Utf8ToUtf16(expanded).size() > kMaxExpandedCharacters) {
        return false;
    }
    for (const std::string_view prefix : {"\\??\\", "\\\\?\\"}) {
        if (StartsWithIgnoringCase(expanded, prefix)) {
            expanded.erase(0, prefix.size());
            break;
        }
    }
    if (!BelowWindowsDirectory(expanded) || !IsAbsoluteHere(expanded)) return false;
    std::string finalPath;
    uint32_t attributes = 0;
    // FinalPathOf gives the path with its links resolved. The attributes of that final path must
    // show neither a folder nor a reparse point, and a missing file is rejected here.
    if (platform::FinalPathOf(expanded, finalPath) != 0 || platform::QueryAttributes(finalPath, attributes) != 0 ||
        (attributes & (platform::kFileAttributeFolder | platform::kFileAttributeReparsePoint)) != 0) {
        return false;
    }
    // The caller gets the final path, not the configured one.
    path = finalPath;
    return true;
}

std::string DriverPackagePath(const std::string& installDirectory, uint32_t architecture) {
    std::string_view platformFolder;
    std::string_view fileName;
    // Only these two architectures have a package. Any other gives an empty path, which
    // VerifyInstalledDriverFile treats as failure.
    switch (architecture) {
        case platform::kProcessorArchitectureAmd64:
            platformFolder = "x64";
            fileName = "QVWarden64.sys";
            break;
        case platform::kProcessorArchitectureIntel:
            platformFolder = "Win32";
            fileName = "QVWarden32.sys";
            break;
        default:
            return {};
    }
    // For example, install "C:\P" with x86-64 gives "C:\P\driver\ReleaseWin10\x64\QVWarden64.sys".
    std::string path = JoinUpdatePath(installDirectory, "driver");
    path = JoinUpdatePath(path, "ReleaseWin10");
    path = JoinUpdatePath(path, platformFolder);
    return JoinUpdatePath(path, fileName);
}

std::string DriverPackagePath(const std::string& installDirectory) {
    return DriverPackagePath(installDirectory, platform::NativeProcessorArchitecture());
}

bool VerifyInstalledDriverFile(const std::string& installDirectory, uint32_t architecture,
                               const UpdateServiceSystem& system) {
    const std::string packageFile = DriverPackagePath(installDirectory, architecture);
    if (packageFile.empty()) return false;
    std::string installedFile;
    if (!ResolveServiceImagePath(kDriverServiceName, installedFile, system)) return false;
    // An empty digest is never accepted, so two files that both give an empty digest do not count
    // as equal.
    const std::string installedDigest = FileSha256Hex(installedFile);
    return !installedDigest.empty() && installedDigest == FileSha256Hex(packageFile);
}

bool VerifyInstalledDriverFile(const std::string& installDirectory, const UpdateServiceSystem& system) {
    return VerifyInstalledDriverFile(installDirectory, platform::NativeProcessorArchitecture(), system);
}

}  // namespace qvsky::service
