// The service programs: started as Windows starts them (own-process programs connect back and report
// their status; a driver service runs a driver host until its device is served), watched until they
// end, sent their controls, and stopped with the manager.
#include "tools/service_manager/service_manager.h"

#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>

#include "platform/driver_device/nt_status_linux.h"
#include "platform/handles/seqpacket_socket_linux.h"
#include "platform/process/child_setup_linux.h"
#include "platform/service_manager/manager_socket_linux.h"
#include "tools/service_manager/command_line.h"

extern char** environ;

namespace qvsky::service_manager {
namespace {

using platform::manager_socket::Receive;
using platform::manager_socket::SendAll;

// Four bytes, lowest first: 0x01020304 becomes the bytes 04 03 02 01. ReadU32 reverses this.
std::string U32(uint32_t value) {
    std::string bytes;
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
    return bytes;
}

std::optional<uint32_t> ReadU32(std::string_view message, size_t offset) {
    // Answers nothing when fewer than four bytes follow the offset, so short messages are never
    // read past their end.
    if (message.size() < offset + 4) return std::nullopt;
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value |= static_cast<uint32_t>(static_cast<uint8_t>(message[offset + i])) << (8 * i);
    return value;
}

// The exit code of an ended process: its own, or 128 and the number of the signal that ended it (as
// a shell reports it), never 0 for a process that was killed.
uint32_t ProcessExitCode(int waitStatus) {
    if (WIFEXITED(waitStatus)) return static_cast<uint32_t>(WEXITSTATUS(waitStatus));
    // A process ended by SIGKILL (9) reports 137.
    if (WIFSIGNALED(waitStatus)) return 128 + static_cast<uint32_t>(WTERMSIG(waitStatus));
    return 0;
}

// The driver host writes "... status 0x%08X" to standard error when DriverEntry failed.
std::optional<uint32_t> DriverEntryStatus(const std::string& text) {
    // The last occurrence is used, so an earlier line of the host's output cannot shadow the final
    // report.
    const size_t at = text.rfind("status 0x");
    if (at == std::string::npos) return std::nullopt;
    uint32_t status = 0;
    // Skips the nine characters of "status 0x"; exactly eight hex digits must follow, so "status
    // 0x0000002A" gives 42 and "status 0x2A" gives nothing.
    size_t i = at + 9;
    for (size_t digits = 0; digits < 8; ++digits, ++i) {
        if (i >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
        const int c = std::tolower(static_cast<unsigned char>(text[i]));
        status = status * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return status;
}

}  // namespace

// Every check and every change to the service is made under mutex_, which the await helpers later
// release while they wait; the lock is passed on to them.
uint32_t ServiceManager::Start(const std::string& name, const std::vector<std::string>& arguments) {
    std::unique_lock lock(mutex_);
    const auto service = FindLocked(name);
    if (!service) return kErrorServiceDoesNotExist;
    if (service->markedForDelete) return kErrorServiceMarkedForDelete;
    if (service->startType == kServiceDisabled) return kErrorServiceDisabled;
    // A process that has not been reaped yet (pid still set) blocks a new start even after the
    // service reported stopped.
    if (service->status.currentState != kServiceStopped || service->pid != 0) return kErrorServiceAlreadyRunning;
    // A manager that is shutting down starts nothing.
    if (stopping_) return kErrorServiceCannotAcceptCtrl;

    const bool driver = service->type == kServiceKernelDriver;
    ResetStatus(*service);
    service->status.currentState = kServiceStartPending;
    service->standardError.clear();
    // Only a driver gets a standard error collector; other services are marked as already drained,
    // so nothing waits on them.
    service->standardErrorEnded = !driver;
    // The run number lets a collector from an earlier run recognise that its output no longer
    // belongs to the service.
    const uint64_t run = ++service->run;
    service->controlReply.reset();
    // The service's name comes first, then the caller's arguments; ServeProgram sends them to the
    // program in this order.
    service->startArguments = {name};
    service->startArguments.insert(service->startArguments.end(), arguments.begin(), arguments.end());
    if (driver) unlink(DeviceSocketPath(name).c_str());  // a dead host's file must not pass for a live one

    UniqueFd errorRead;
    const pid_t pid = Spawn(*service, driver ? &errorRead : nullptr);
    // Spawn answers the Windows error negated, so a failure is turned back into that error and the
    // status is cleared again.
    if (pid <= 0) {
        ResetStatus(*service);
        return static_cast<uint32_t>(-pid);
    }
    service->pid = pid;
    service->status.processId = static_cast<uint32_t>(pid);
    Log("started " + name + " as process " + std::to_string(pid));
    // Each started process gets its own watcher, which is what ends the service when the process
    // ends.
    workers_.emplace_back([this, service, pid] { WatchProcess(service, pid); });
    if (driver) {
        // The pipe's read end moves into the collector, which owns it from here on.
        workers_.emplace_back([this, service, run, fd = std::make_shared<UniqueFd>(std::move(errorRead))] {
            CollectStandardError(service, run, fd->get());
        });
        return AwaitDriverEntry(lock, service, pid);
    }
    return AwaitProgram(lock, service, pid);
}

// Negative Windows error on failure.
pid_t ServiceManager::Spawn(const Service& service, UniqueFd* errorRead) {
    // posix_spawn does not search PATH, so the first word must be the program's path.
    const std::vector<std::string> words = SplitCommandLine(service.binaryPath);
    if (words.empty()) return -static_cast<pid_t>(kErrorInvalidParameter);
    std::vector<char*> argv;
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> environment;
    // Inherited variables that begin with the control socket name are dropped, so a program never
    // sees a stale value.
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (std::strncmp(*variable, host_protocol::kControlSocketVariable,
                         std::strlen(host_protocol::kControlSocketVariable)) != 0) {
            environment.emplace_back(*variable);
        }
    }
    // Only own-process programs are told where to connect; a driver host reports through its
    // device socket and standard error instead.
    if (service.type != kServiceKernelDriver) {
        environment.push_back(std::string(host_protocol::kControlSocketVariable) + "=" + HostSocketPath());
    }
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipeFds[2] = {-1, -1};
    if (errorRead != nullptr) {
        // O_CLOEXEC keeps the manager's pipe ends out of every other child; the dup2 into standard
        // error is what the spawned host keeps.
        if (pipe2(pipeFds, O_CLOEXEC) != 0) return -static_cast<pid_t>(kErrorGenFailure);
        errorRead->reset(pipeFds[0]);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    }
    // The child gets a signal mask of its own: the manager blocks its stop signals.
    const platform::SpawnAttributes attributes(false);
    pid_t pid = 0;
    const int result = posix_spawn(&pid, argv[0], &actions, attributes.get(), argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The manager closes its write end, so the collector reaches end of file once the host and its
    // children have closed theirs.
    if (pipeFds[1] >= 0) close(pipeFds[1]);
    if (result != 0) {
        Log("cannot start " + words[0] + ": " + std::strerror(result));
        // Only a missing program gets its own error; every other spawn failure is reported as
        // access denied.
        return -static_cast<pid_t>(result == ENOENT ? kErrorFileNotFound : kErrorAccessDenied);
    }
    return pid;
}

uint32_t ServiceManager::AwaitProgram(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Service>& service,
                                      pid_t pid) {
    // Returns when the process ends, when it connects back, or when the manager starts stopping,
    // and otherwise after kStartPatience.
    const bool ended = changed_.wait_for(lock, kStartPatience,
                                         [&] { return service->pid != pid || service->connection >= 0 || stopping_; });
    // WatchProcess has cleared the pid, so the process ended before it connected.
    if (service->pid != pid) return kErrorProcessAborted;
    // Connecting is enough for the start to succeed; the state stays start pending until the
    // program reports otherwise.
    if (ended && service->connection >= 0) return 0;
    // A program that never connected, or is still starting when the manager stops, is killed, and
    // the start times out.
    kill(pid, SIGKILL);
    return kErrorServiceRequestTimeout;
}

uint32_t ServiceManager::AwaitDriverEntry(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Service>& service,
                                          pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + kStartPatience;
    const std::string device = DeviceSocketPath(service->name);
    // Polls the driver's device socket about every 20 ms until it accepts a connection, the host
    // ends, or time runs out.
    for (;;) {
        if (service->pid != pid) {
            // The host ended: its own report names the driver's status, once all of it is read.
            changed_.wait_for(lock, 2s, [&] { return service->standardErrorEnded; });
            const std::optional<uint32_t> status = DriverEntryStatus(service->standardError);
            // When no status line is found, the start is reported as an aborted process.
            const uint32_t error = status ? Win32ErrorFromNtStatus(*status) : kErrorProcessAborted;
            Log("the driver of " + service->name + " did not start: error " + std::to_string(error));
            service->status.win32ExitCode = error;
            return error;
        }
        // The connect runs without the lock, so the watcher and the collector can update the
        // service meanwhile.
        lock.unlock();
        const bool up = static_cast<bool>(platform::ConnectSeqPacket(device));
        lock.lock();
        // The pid is checked again because the host may have ended while the lock was released.
        if (up && service->pid == pid) {
            service->status.currentState = kServiceRunning;
            // A driver accepts only the stop control.
            service->status.controlsAccepted = kServiceAcceptStop;
            changed_.notify_all();
            return 0;
        }
        if (std::chrono::steady_clock::now() >= deadline || stopping_) {
            kill(pid, SIGKILL);
            return kErrorServiceRequestTimeout;
        }
        // Wakes early when the host ends, so its failure is reported without waiting out the
        // interval.
        changed_.wait_for(lock, 20ms, [&] { return service->pid != pid; });
    }
}

// Echoes the host's standard error to the manager's own and keeps its last kStandardErrorKept
// bytes for DriverEntryStatus.
void ServiceManager::CollectStandardError(const std::shared_ptr<Service>& service, uint64_t run, int fd) {
    char buffer[512];
    for (;;) {
        const ssize_t length = read(fd, buffer, sizeof(buffer));
        if (length < 0 && errno == EINTR) continue;
        // End of file or a read error ends collection; EINTR only retries.
        if (length <= 0) break;
        std::fwrite(buffer, 1, static_cast<size_t>(length), stderr);
        std::fflush(stderr);
        const std::lock_guard lock(mutex_);
        // Output from a replaced run is still drained and echoed, but never mixed into the new
        // run's buffer.
        if (service->run != run) continue;
        service->standardError.append(buffer, static_cast<size_t>(length));
        if (service->standardError.size() > kStandardErrorKept) {
            // Drops the oldest bytes, so the status line near the end is kept.
            service->standardError.erase(0, service->standardError.size() - kStandardErrorKept);
        }
    }
    const std::lock_guard lock(mutex_);
    // Only the collector of the current run marks the output complete; AwaitDriverEntry waits for
    // this.
    if (service->run == run) service->standardErrorEnded = true;
    changed_.notify_all();
}

// The process's end stops the service, whatever it reported; for an own-process service it may be
// a failure, which takes its failure action.
void ServiceManager::WatchProcess(const std::shared_ptr<Service>& service, pid_t pid) {
    int status = 0;
    // waitpid is retried when a signal interrupts it, so the process is always reaped.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::unique_lock lock(mutex_);
    // The service now belongs to another process, so this end changes nothing.
    if (service->pid != pid) return;
    // A status the program sent just before it ended may still be unread: the connection is read to
    // its end before the end is judged (bounded, since a child of the program may hold it open).
    changed_.wait_for(lock, kReportDrainPatience, [&] { return service->connection < 0 || service->pid != pid; });
    if (service->pid != pid) return;
    // What the program reported is read before ResetStatus clears it.
    const bool reportedStop = service->status.currentState == kServiceStopped;
    const bool driver = service->type == kServiceKernelDriver;
    const uint32_t exitCode = service->status.win32ExitCode;
    const uint32_t serviceCode = service->status.serviceSpecificExitCode;
    ResetStatus(*service);
    // A reported stop keeps the codes the program sent; an own-process service that just vanished
    // gets the aborted-process error, and a driver keeps the reset values.
    if (reportedStop) {
        service->status.win32ExitCode = exitCode;
        service->status.serviceSpecificExitCode = serviceCode;
    } else if (!driver) {
        service->status.win32ExitCode = kErrorProcessAborted;
    }
    // A pid of 0 is what lets Start run the service again.
    service->pid = 0;
    // Shutting the socket down wakes ServeProgram's blocking Receive, so the connection thread
    // ends too.
    if (service->connection >= 0) shutdown(service->connection, SHUT_RDWR);
    Log(service->name + " ended (process " + std::to_string(pid) + ", exit code " +
        std::to_string(ProcessExitCode(status)) + ")");
    // Failure actions are skipped for drivers, for services marked for delete, and while the
    // manager is stopping.
    if (!driver && !service->markedForDelete && !stopping_ &&
        IsFailure(reportedStop, exitCode, service->failureActionsOnNonCrash)) {
        TakeFailureActionLocked(service);
    }
    ForgetIfDeletedLocked(service);
    changed_.notify_all();
}

void ServiceManager::TakeFailureActionLocked(const std::shared_ptr<Service>& service) {
    // Every failure is counted, including those whose action is none, so the log shows the running
    // count.
    const ServiceFailureAction action =
        CountFailure(service->failureActions, service->failures, std::chrono::steady_clock::now());
    const std::string counted = service->name + " failed (failure " + std::to_string(service->failures.count) + ")";
    switch (action.type) {
        case kScActionNone:
            Log(counted + ": no action");
            return;
        case kScActionRestart:
            Log(counted + ": restart in " + std::to_string(action.delayMs) + " ms");
            // The restart waits on a worker of its own, so the watcher returns and releases the
            // lock at once.
            workers_.emplace_back([this, service, delay = action.delayMs] { RestartAfter(service, delay); });
            return;
        default:
            // A reboot or a command is never configured by this system; the stand-in only says so.
            Log(counted + ": action " + std::to_string(action.type) + " is not taken here");
            return;
    }
}

// Starts the service once the delay has passed, unless the manager stops first. A service started,
// deleted or replaced meanwhile is left alone.
void ServiceManager::RestartAfter(const std::shared_ptr<Service>& service, uint32_t delayMs) {
    {
        std::unique_lock lock(mutex_);
        // The predicate makes wait_for answer true when the manager starts stopping, which ends
        // the restart.
        if (changed_.wait_for(lock, std::chrono::milliseconds(delayMs), [&] { return stopping_; })) return;
        if (FindLocked(service->name) != service || service->markedForDelete ||
            service->status.currentState != kServiceStopped || service->pid != 0) {
            return;
        }
    }
    // Start is called only after the lock is released, because it locks mutex_ itself and a
    // std::mutex cannot be locked twice by one thread.
    const uint32_t error = Start(service->name, {});
    Log("restart of " + service->name + (error == 0 ? " done" : " failed: error " + std::to_string(error)));
}

void ServiceManager::ServeProgram(UniqueFd connection) {
    // The first message must arrive within a bounded wait; it holds the hello kind in four bytes,
    // followed by the service's name.
    const std::optional<std::string> hello = Receive(connection.get(), 5000);
    if (!hello || ReadU32(*hello, 0) != host_protocol::kHello) return;
    const std::string name = hello->substr(4);
    ucred peer{};
    socklen_t peerSize = sizeof(peer);
    // SO_PEERCRED gives the pid of the process on the other end, which is compared with the pid
    // Start spawned.
    getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peerSize);

    std::shared_ptr<Service> service;
    // The start message is the kind, then each start argument ending in a NUL byte: name "Svc"
    // with argument "-x" adds "Svc\0-x\0".
    std::string start = U32(host_protocol::kStart);
    {
        const std::lock_guard lock(mutex_);
        service = FindLocked(name);
        // Only the process started for the service may connect as it, once.
        if (!service || service->type == kServiceKernelDriver || service->pid != peer.pid || service->connection >= 0 ||
            service->status.currentState != kServiceStartPending) {
            SendAll(connection.get(), U32(host_protocol::kRefuse) + U32(kErrorFailedServiceControllerConnect));
            return;
        }
        for (const std::string& argument : service->startArguments) {
            start += argument;
            start.push_back('\0');
        }
        if (!SendAll(connection.get(), start)) return;
        // Only the descriptor is stored; this thread's UniqueFd keeps owning it until the loop
        // below ends.
        service->connection = connection.get();
        changed_.notify_all();
    }
    for (;;) {
        // No timeout: the program may stay connected for as long as it runs.
        const std::optional<std::string> message = Receive(connection.get(), -1);
        if (!message) break;
        const std::lock_guard lock(mutex_);
        const std::optional<uint32_t> kind = ReadU32(*message, 0);
        // A status message is the kind followed by seven fields, 32 bytes in all, in the order
        // listed; shorter messages are ignored.
        if (kind == host_protocol::kStatus && message->size() >= 4 + 7 * 4) {
            ServiceStatusProcess& s = service->status;
            uint32_t* const fields[] = {
                &s.serviceType, &s.currentState, &s.controlsAccepted, &s.win32ExitCode, &s.serviceSpecificExitCode,
                &s.checkPoint,  &s.waitHint};
            for (size_t i = 0; i < std::size(fields); ++i) *fields[i] = *ReadU32(*message, 4 + 4 * i);
        } else if (kind == host_protocol::kControlReply && message->size() >= 8) {
            // DeliverControl waits for this reply.
            service->controlReply = ReadU32(*message, 4);
        }
        changed_.notify_all();
    }
    const std::lock_guard lock(mutex_);
    // The stored descriptor is cleared only if it is still this connection's, and the watcher and
    // any waiting control are woken.
    if (service->connection == connection.get()) service->connection = -1;
    changed_.notify_all();
}

uint32_t ServiceManager::DeliverControl(std::unique_lock<std::mutex>& lock, Service& service, uint32_t control,
                                        uint32_t eventType, uint32_t sessionId) {
    ServiceStatusProcess& status = service.status;
    // An interrogation is answered from the stored status and never reaches the program.
    if (control == kServiceControlInterrogate) {
        return status.currentState == kServiceStopped ? kErrorServiceNotActive : 0;
    }
    if (status.currentState == kServiceStopped) return kErrorServiceNotActive;
    // A service still start or stop pending refuses every other control.
    if (status.currentState != kServiceRunning) return kErrorServiceCannotAcceptCtrl;
    // Only stop and session change are mapped to an accept bit; any other control is refused as
    // invalid.
    const uint32_t acceptBit = control == kServiceControlStop            ? kServiceAcceptStop
                               : control == kServiceControlSessionChange ? kServiceAcceptSessionChange
                                                                         : 0;
    if (acceptBit == 0 || (status.controlsAccepted & acceptBit) == 0) return kErrorInvalidServiceControl;

    if (service.type == kServiceKernelDriver) {
        // The host unloads the driver on SIGTERM; the stop stays pending until it has ended.
        kill(service.pid, SIGTERM);
        status.currentState = kServiceStopPending;
        status.controlsAccepted = 0;
        return 0;
    }
    if (service.connection < 0) return kErrorServiceCannotAcceptCtrl;
    // Any earlier reply is dropped first, so that only an answer to this control ends the wait.
    service.controlReply.reset();
    if (!SendAll(service.connection, U32(host_protocol::kControl) + U32(control) + U32(eventType) + U32(sessionId))) {
        return kErrorServiceCannotAcceptCtrl;
    }
    // The wait releases the lock, so ServeProgram can store the reply; it also ends if the program
    // disconnects.
    if (!changed_.wait_for(lock, kControlPatience,
                           [&] { return service.controlReply.has_value() || service.connection < 0; })) {
        return kErrorServiceRequestTimeout;
    }
    if (!service.controlReply) return kErrorServiceCannotAcceptCtrl;
    // The reply is taken out, so the next control starts empty.
    return *std::exchange(service.controlReply, std::nullopt);
}

// Drivers first, as Windows loads them before it starts the services.
void ServiceManager::StartAutomaticServices() {
    std::vector<std::string> names;
    {
        const std::lock_guard lock(mutex_);
        // Two passes, drivers first; start types at or below automatic are included, so a driver
        // listed after the services by name is still started first.
        for (const bool drivers : {true, false}) {
            for (const auto& [name, service] : services_) {
                if (service->startType <= kServiceAutoStart && (service->type == kServiceKernelDriver) == drivers) {
                    names.push_back(name);
                }
            }
        }
    }
    // Each start happens outside the lock, because Start takes it; one failure is logged and does
    // not stop the rest.
    for (const std::string& name : names) {
        const uint32_t error = Start(name, {});
        if (error != 0) Log("automatic start of " + name + " failed: error " + std::to_string(error));
    }
}

void ServiceManager::StopEverything() {
    std::vector<std::shared_ptr<Service>> running;
    {
        const std::lock_guard lock(mutex_);
        // Setting stopping_ first makes Start refuse new starts and lets any pending start or
        // restart wait give up.
        stopping_ = true;
        changed_.notify_all();
        for (const auto& [name, service] : services_) {
            // Only services that have a process at this moment are stopped and waited for.
            if (service->pid != 0) running.push_back(service);
        }
    }
    for (const auto& service : running) {
        // controlMutex keeps this stop from overlapping another control sent to the same service.
        const std::lock_guard serialised(service->controlMutex);
        std::unique_lock lock(mutex_);
        // A running service is asked to stop; if it is not running or refuses, it gets SIGTERM.
        if (service->status.currentState == kServiceRunning &&
            DeliverControl(lock, *service, kServiceControlStop, 0, 0) == 0) {
            continue;
        }
        if (service->pid != 0) kill(service->pid, SIGTERM);
    }
    std::unique_lock lock(mutex_);
    const auto allEnded = [&] {
        for (const auto& service : running) {
            if (service->pid != 0) return false;
        }
        return true;
    };
    // After kShutdownPatience, the remaining processes are killed, and the wait then lasts until
    // every watcher has cleared its pid.
    if (!changed_.wait_for(lock, kShutdownPatience, allEnded)) {
        for (const auto& service : running) {
            if (service->pid != 0) kill(service->pid, SIGKILL);
        }
        changed_.wait(lock, allEnded);
    }
}

}  // namespace qvsky::service_manager
