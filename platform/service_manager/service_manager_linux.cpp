// The stand-in service manager: one thread per control request, one per service program connection
// and one per child process; every service's state lives under one mutex, and a condition variable
// carries its changes to the requests that wait for them.
#include "platform/service_manager/service_manager_linux.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/delete_at_restart/delete_at_restart_linux.h"
#include "platform/driver_device/driver_device.h"
#include "platform/driver_device/nt_status_linux.h"
#include "platform/handles/fd_linux.h"
#include "platform/runtime_dirs/runtime_dirs_linux.h"
#include "platform/service_control/service_control.h"
#include "platform/service_control/service_control_protocol_linux.h"
#include "platform/service_host/service_host_protocol.h"

extern char** environ;

namespace qvsky::platform {
namespace {

namespace control_protocol = service_control_protocol;
namespace host_protocol = service_protocol;
using namespace std::chrono_literals;

constexpr uint32_t kErrorInvalidName = 123;
constexpr uint32_t kErrorInvalidServiceControl = 1052;
constexpr uint32_t kErrorServiceCannotAcceptControl = 1061;
constexpr const char* kHostSocketFileName = "service_host.sock";
// How long a start waits for the program to connect (or the driver host to serve its device), and a
// control for its handler's answer, as the Windows manager's default service time-out.
constexpr auto kStartPatience = 30s;
constexpr auto kControlPatience = 30s;
constexpr auto kShutdownPatience = 10s;
constexpr size_t kStandardErrorKept = 4096;

struct Service {
    std::string name;
    std::string displayName;
    uint32_t type = kServiceWin32OwnProcess;
    uint32_t startType = kServiceDemandStart;
    std::string binaryPath;
    uint32_t errorControl = kServiceErrorNormal;
    std::vector<std::string> dependencies;
    bool markedForDelete = false;

    ServiceStatusProcess status;
    pid_t pid = 0;
    std::vector<std::string> startArguments;  // for the program's Hello, first the service name
    int connection = -1;                      // the own-process program's control connection
    std::optional<uint32_t> controlReply;
    std::mutex controlMutex;  // one control in flight per service
    std::string standardError;  // the tail of a driver host's standard error
    bool standardErrorEnded = false;
    uint64_t run = 0;  // counts starts, so that a late reader of an earlier run changes nothing
};

void Log(const std::string& text) { std::fprintf(stderr, "ServiceManager: %s\n", text.c_str()); }

std::string U32(uint32_t value) {
    std::string bytes;
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
    return bytes;
}

std::optional<uint32_t> ReadU32(std::string_view message, size_t offset) {
    if (message.size() < offset + 4) return std::nullopt;
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value |= static_cast<uint32_t>(static_cast<uint8_t>(message[offset + i])) << (8 * i);
    return value;
}

bool SendAll(int socket, const std::string& message) {
    return send(socket, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
}

std::optional<std::string> Receive(int socket, int timeoutMs) {
    pollfd watched{socket, POLLIN, 0};
    int ready;
    do {
        ready = poll(&watched, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready != 1) return std::nullopt;
    std::string buffer(control_protocol::kMaxMessageBytes, '\0');
    ssize_t length;
    do {
        length = recv(socket, buffer.data(), buffer.size(), 0);
    } while (length < 0 && errno == EINTR);
    if (length <= 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(length));
    return buffer;
}

UniqueFd Listen(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return UniqueFd();
    std::memcpy(address.sun_path, path.data(), path.size());
    unlink(path.c_str());
    UniqueFd listener(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!listener || bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener.get(), 64) != 0) {
        return UniqueFd();
    }
    return listener;
}

bool CanConnect(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    const UniqueFd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    return probe && connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

// The command line as Windows splits a service's binary path: white space separates, double quotes
// group (and are dropped).
std::vector<std::string> SplitCommandLine(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    bool any = false;
    for (const char c : line) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (any) words.push_back(word);
            word.clear();
            any = false;
        } else {
            word.push_back(c);
            any = true;
        }
    }
    if (any) words.push_back(word);
    return words;
}

bool ValidName(const std::string& name) {
    return !name.empty() && name.size() <= 256 && name.find_first_of("/\\\n=") == std::string::npos &&
           name != "." && name != "..";
}

// Dependencies are service names, kept in the record joined by "/" (which no name holds).
std::string JoinDependencies(const std::vector<std::string>& dependencies) {
    std::string joined;
    for (const std::string& name : dependencies) joined += (joined.empty() ? "" : "/") + name;
    return joined;
}

std::vector<std::string> SplitDependencies(const std::string& joined) {
    std::vector<std::string> names;
    for (size_t begin = 0; begin < joined.size();) {
        const size_t end = std::min(joined.find('/', begin), joined.size());
        names.push_back(joined.substr(begin, end - begin));
        begin = end + 1;
    }
    return names;
}

bool ValidStartType(uint32_t type, uint32_t startType) {
    return startType <= kServiceDisabled && (type == kServiceKernelDriver || startType >= kServiceAutoStart);
}

// The driver host writes "... status 0x%08X" to standard error when DriverEntry failed.
std::optional<uint32_t> DriverEntryStatus(const std::string& text) {
    const size_t at = text.rfind("status 0x");
    if (at == std::string::npos) return std::nullopt;
    uint32_t status = 0;
    size_t i = at + 9;
    for (size_t digits = 0; digits < 8; ++digits, ++i) {
        if (i >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
        const int c = std::tolower(static_cast<unsigned char>(text[i]));
        status = status * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return status;
}

// Error control 0 to 3 (ignore, normal, severe, critical); dependencies are valid names.
bool ValidConfiguration(const Service& service) {
    if (service.errorControl > 3) return false;
    for (const std::string& name : service.dependencies) {
        if (!ValidName(name)) return false;
    }
    return true;
}

class Manager {
public:
    Manager()
        : runtime_(RuntimeDirectory()), records_(StateDirectory() + "/services") {}

    int Run(const sigset_t& stopSignals) {
        std::error_code ignored;
        std::filesystem::create_directories(records_, ignored);
        RunDeletesAtRestart();
        LoadRecords();
        controlListener_ = Listen(runtime_ + "/" + control_protocol::kSocketFileName);
        hostListener_ = Listen(HostSocketPath());
        if (!controlListener_ || !hostListener_) {
            Log("cannot serve the sockets in " + runtime_ + ": " + std::strerror(errno));
            return 2;
        }
        Log("serving in " + runtime_);
        std::thread controlAcceptor([this] { AcceptLoop(controlListener_.get(), true); });
        std::thread hostAcceptor([this] { AcceptLoop(hostListener_.get(), false); });
        StartAutomaticServices();

        int signal = 0;
        while (sigwait(&stopSignals, &signal) != 0) {
        }
        Log("stopping");
        StopEverything();
        shutdown(controlListener_.get(), SHUT_RDWR);
        shutdown(hostListener_.get(), SHUT_RDWR);
        controlAcceptor.join();
        hostAcceptor.join();
        JoinWorkers();
        unlink((runtime_ + "/" + control_protocol::kSocketFileName).c_str());
        unlink(HostSocketPath().c_str());
        return 0;
    }

private:
    std::string HostSocketPath() const { return runtime_ + "/" + kHostSocketFileName; }
    std::string DeviceSocketPath(const std::string& name) const { return runtime_ + "/" + name + ".device"; }
    std::string RecordPath(const std::string& name) const { return records_ + "/" + name; }

    // --- records ---

    void LoadRecords() {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(records_, error)) {
            std::ifstream in(entry.path());
            auto service = std::make_shared<Service>();
            service->name = entry.path().filename().string();
            std::string line;
            while (std::getline(in, line)) {
                const size_t equals = line.find('=');
                if (equals == std::string::npos) continue;
                const std::string key = line.substr(0, equals);
                const std::string value = line.substr(equals + 1);
                if (key == "display") service->displayName = value;
                if (key == "type") service->type = control_protocol::ParseNumber(value).value_or(0);
                if (key == "start") service->startType = control_protocol::ParseNumber(value).value_or(99);
                if (key == "command") service->binaryPath = value;
                if (key == "error") service->errorControl = control_protocol::ParseNumber(value).value_or(99);
                if (key == "depends") service->dependencies = SplitDependencies(value);
            }
            if (!ValidName(service->name) || (service->type != kServiceKernelDriver &&
                                              service->type != kServiceWin32OwnProcess) ||
                !ValidStartType(service->type, service->startType) || service->binaryPath.empty() ||
                !ValidConfiguration(*service)) {
                Log("ignoring the unreadable record " + entry.path().string());
                continue;
            }
            ResetStatus(*service);
            services_[service->name] = std::move(service);
        }
    }

    // Written beside the record and renamed over it, so that a crash leaves the old or the new one.
    bool SaveRecord(const Service& service) {
        const std::string path = RecordPath(service.name);
        const std::string temporary = path + ".tmp";
        {
            std::ofstream out(temporary, std::ios::trunc);
            out << "display=" << service.displayName << "\ntype=" << service.type << "\nstart=" << service.startType
                << "\ncommand=" << service.binaryPath << "\nerror=" << service.errorControl
                << "\ndepends=" << JoinDependencies(service.dependencies) << "\n";
            out.flush();
            if (!out) return false;
        }
        return std::rename(temporary.c_str(), path.c_str()) == 0;
    }

    static void ResetStatus(Service& service) {
        service.status = {};
        service.status.serviceType = service.type;
        service.status.currentState = kServiceStopped;
    }

    // --- connections ---

    void AcceptLoop(int listener, bool controlSide) {
        for (;;) {
            const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            const std::lock_guard lock(mutex_);
            if (controlSide) {
                workers_.emplace_back([this, connection] { ServeRequest(UniqueFd(connection)); });
            } else {
                workers_.emplace_back([this, connection] { ServeProgram(UniqueFd(connection)); });
            }
        }
    }

    void JoinWorkers() {
        for (;;) {
            std::vector<std::thread> workers;
            {
                const std::lock_guard lock(mutex_);
                workers.swap(workers_);
            }
            if (workers.empty()) return;
            for (std::thread& worker : workers) worker.join();
        }
    }

    // --- the control side ---

    void ServeRequest(UniqueFd connection) {
        const std::optional<std::string> bytes = Receive(connection.get(), 5000);
        const std::optional<control_protocol::Message> request = bytes ? control_protocol::Decode(*bytes) : std::nullopt;
        if (!request) return;
        control_protocol::Message reply{kErrorInvalidParameter, {}};
        const auto& f = request->fields;
        switch (request->head) {
        case control_protocol::kPing:
            reply.head = 0;
            break;
        case control_protocol::kOpen:
            if (f.size() == 1) reply.head = Open(f[0]);
            break;
        case control_protocol::kCreate:
            if (f.size() == 5) reply.head = Create(f);
            break;
        case control_protocol::kStatus:
            if (f.size() == 1) reply.head = QueryStatus(f[0], reply.fields);
            break;
        case control_protocol::kConfig:
            if (f.size() == 1) reply.head = QueryConfig(f[0], reply.fields);
            break;
        case control_protocol::kStart:
            if (!f.empty()) reply.head = Start(f[0], std::vector<std::string>(f.begin() + 1, f.end()));
            break;
        case control_protocol::kControl:
            if (f.size() == 4) reply.head = Control(f, reply.fields);
            break;
        case control_protocol::kSetStart:
            if (f.size() == 2) reply.head = SetStartType(f[0], f[1]);
            break;
        case control_protocol::kDelete:
            if (f.size() == 1) reply.head = Delete(f[0]);
            break;
        case control_protocol::kCreateConfigured:
            if (f.size() >= 6) reply.head = CreateConfigured(f);
            break;
        case control_protocol::kChangeConfig:
            if (f.size() >= 6) reply.head = ChangeConfig(f);
            break;
        default:
            break;
        }
        SendAll(connection.get(), control_protocol::Encode(reply));
    }

    std::shared_ptr<Service> FindLocked(const std::string& name) {
        const auto found = services_.find(name);
        return found == services_.end() ? nullptr : found->second;
    }

    uint32_t Open(const std::string& name) {
        const std::lock_guard lock(mutex_);
        return FindLocked(name) ? 0 : kErrorServiceDoesNotExist;
    }

    uint32_t Create(const std::vector<std::string>& f) {
        auto service = std::make_shared<Service>();
        service->name = f[0];
        service->displayName = f[1].empty() ? f[0] : f[1];
        const auto type = control_protocol::ParseNumber(f[2]);
        const auto startType = control_protocol::ParseNumber(f[3]);
        service->binaryPath = f[4];
        if (!ValidName(service->name)) return kErrorInvalidName;
        if (!type || (*type != kServiceKernelDriver && *type != kServiceWin32OwnProcess) || !startType ||
            !ValidStartType(*type, *startType) || service->binaryPath.empty() ||
            service->binaryPath.find('\n') != std::string::npos || service->displayName.find('\n') != std::string::npos) {
            return kErrorInvalidParameter;
        }
        service->type = *type;
        service->startType = *startType;
        ResetStatus(*service);
        const std::lock_guard lock(mutex_);
        if (const auto existing = FindLocked(service->name)) {
            return existing->markedForDelete ? kErrorServiceMarkedForDelete : kErrorServiceExists;
        }
        if (!SaveRecord(*service)) return kErrorGenFailureOfRecord;
        Log("created " + service->name);
        services_[service->name] = std::move(service);
        return 0;
    }

    // CreateConfigured and ChangeConfig: name, display name, type, start type, error control,
    // binary path, dependencies.
    static bool ConfigurationOf(const std::vector<std::string>& f, Service& service) {
        service.name = f[0];
        service.displayName = f[1].empty() ? f[0] : f[1];
        const auto type = control_protocol::ParseNumber(f[2]);
        const auto startType = control_protocol::ParseNumber(f[3]);
        const auto errorControl = control_protocol::ParseNumber(f[4]);
        service.binaryPath = f[5];
        service.dependencies.assign(f.begin() + 6, f.end());
        if (!type || (*type != kServiceKernelDriver && *type != kServiceWin32OwnProcess) || !startType ||
            !ValidStartType(*type, *startType) || !errorControl || service.binaryPath.empty() ||
            service.binaryPath.find('\n') != std::string::npos || service.displayName.find('\n') != std::string::npos) {
            return false;
        }
        service.type = *type;
        service.startType = *startType;
        service.errorControl = *errorControl;
        return ValidConfiguration(service);
    }

    uint32_t CreateConfigured(const std::vector<std::string>& f) {
        if (!ValidName(f[0])) return kErrorInvalidName;
        auto service = std::make_shared<Service>();
        if (!ConfigurationOf(f, *service)) return kErrorInvalidParameter;
        ResetStatus(*service);
        const std::lock_guard lock(mutex_);
        if (const auto existing = FindLocked(service->name)) {
            return existing->markedForDelete ? kErrorServiceMarkedForDelete : kErrorServiceExists;
        }
        if (!SaveRecord(*service)) return kErrorGenFailureOfRecord;
        Log("created " + service->name);
        services_[service->name] = std::move(service);
        return 0;
    }

    uint32_t ChangeConfig(const std::vector<std::string>& f) {
        Service configuration;
        const bool valid = ConfigurationOf(f, configuration);
        const std::lock_guard lock(mutex_);
        const auto service = FindLocked(f[0]);
        if (!service) return kErrorServiceDoesNotExist;
        if (service->markedForDelete) return kErrorServiceMarkedForDelete;
        if (!valid || configuration.type != service->type) return kErrorInvalidParameter;
        Service previous;
        CopyConfiguration(*service, previous);
        CopyConfiguration(configuration, *service);
        if (!SaveRecord(*service)) {
            CopyConfiguration(previous, *service);
            return kErrorGenFailureOfRecord;
        }
        return 0;
    }

    static void CopyConfiguration(const Service& from, Service& to) {
        to.displayName = from.displayName;
        to.type = from.type;
        to.startType = from.startType;
        to.errorControl = from.errorControl;
        to.binaryPath = from.binaryPath;
        to.dependencies = from.dependencies;
    }

    static std::vector<std::string> StatusFields(const ServiceStatusProcess& s) {
        std::vector<std::string> fields;
        for (const uint32_t value : {s.serviceType, s.currentState, s.controlsAccepted, s.win32ExitCode,
                                     s.serviceSpecificExitCode, s.checkPoint, s.waitHint, s.processId,
                                     s.serviceFlags}) {
            fields.push_back(std::to_string(value));
        }
        return fields;
    }

    uint32_t QueryStatus(const std::string& name, std::vector<std::string>& fields) {
        const std::lock_guard lock(mutex_);
        const auto service = FindLocked(name);
        if (!service) return kErrorServiceDoesNotExist;
        fields = StatusFields(service->status);
        return 0;
    }

    uint32_t QueryConfig(const std::string& name, std::vector<std::string>& fields) {
        const std::lock_guard lock(mutex_);
        const auto service = FindLocked(name);
        if (!service) return kErrorServiceDoesNotExist;
        fields = {std::to_string(service->type), std::to_string(service->startType),
                  std::to_string(service->errorControl), service->binaryPath, service->displayName};
        fields.insert(fields.end(), service->dependencies.begin(), service->dependencies.end());
        return 0;
    }

    uint32_t SetStartType(const std::string& name, const std::string& value) {
        const std::lock_guard lock(mutex_);
        const auto service = FindLocked(name);
        if (!service) return kErrorServiceDoesNotExist;
        if (service->markedForDelete) return kErrorServiceMarkedForDelete;
        const auto startType = control_protocol::ParseNumber(value);
        if (!startType || !ValidStartType(service->type, *startType)) return kErrorInvalidParameter;
        const uint32_t previous = service->startType;
        service->startType = *startType;
        if (!SaveRecord(*service)) {
            service->startType = previous;
            return kErrorGenFailureOfRecord;
        }
        return 0;
    }

    uint32_t Delete(const std::string& name) {
        const std::lock_guard lock(mutex_);
        const auto service = FindLocked(name);
        if (!service) return kErrorServiceDoesNotExist;
        if (service->markedForDelete) return kErrorServiceMarkedForDelete;
        service->markedForDelete = true;
        std::remove(RecordPath(name).c_str());
        if (service->status.currentState == kServiceStopped && service->pid == 0) services_.erase(name);
        Log("deleted " + name);
        return 0;
    }

    // A stopped service marked for deletion goes now.
    void ForgetIfDeletedLocked(const std::shared_ptr<Service>& service) {
        if (service->markedForDelete && service->status.currentState == kServiceStopped && service->pid == 0 &&
            FindLocked(service->name) == service) {
            services_.erase(service->name);
        }
    }

    // --- start ---

    uint32_t Start(const std::string& name, const std::vector<std::string>& arguments) {
        std::unique_lock lock(mutex_);
        const auto service = FindLocked(name);
        if (!service) return kErrorServiceDoesNotExist;
        if (service->markedForDelete) return kErrorServiceMarkedForDelete;
        if (service->startType == kServiceDisabled) return kErrorServiceDisabled;
        if (service->status.currentState != kServiceStopped || service->pid != 0) return kErrorServiceAlreadyRunning;
        if (stopping_) return kErrorServiceCannotAcceptControl;

        const bool driver = service->type == kServiceKernelDriver;
        ResetStatus(*service);
        service->status.currentState = kServiceStartPending;
        service->standardError.clear();
        service->standardErrorEnded = !driver;
        const uint64_t run = ++service->run;
        service->controlReply.reset();
        service->startArguments = {name};
        service->startArguments.insert(service->startArguments.end(), arguments.begin(), arguments.end());
        if (driver) unlink(DeviceSocketPath(name).c_str());  // a dead host's file must not pass for a live one

        UniqueFd errorRead;
        const pid_t pid = Spawn(*service, driver ? &errorRead : nullptr);
        if (pid <= 0) {
            ResetStatus(*service);
            return static_cast<uint32_t>(-pid);
        }
        service->pid = pid;
        service->status.processId = static_cast<uint32_t>(pid);
        Log("started " + name + " as process " + std::to_string(pid));
        workers_.emplace_back([this, service, pid] { WatchProcess(service, pid); });
        if (driver) {
            workers_.emplace_back([this, service, run, fd = std::make_shared<UniqueFd>(std::move(errorRead))] {
                CollectStandardError(service, run, fd->get());
            });
            return AwaitDriverEntry(lock, service, pid);
        }
        return AwaitProgram(lock, service, pid);
    }

    // Negative Windows error on failure.
    pid_t Spawn(const Service& service, UniqueFd* errorRead) {
        const std::vector<std::string> words = SplitCommandLine(service.binaryPath);
        if (words.empty()) return -static_cast<pid_t>(kErrorInvalidParameter);
        std::vector<char*> argv;
        for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);

        std::vector<std::string> environment;
        for (char** variable = environ; *variable != nullptr; ++variable) {
            if (std::strncmp(*variable, host_protocol::kControlSocketVariable,
                             std::strlen(host_protocol::kControlSocketVariable)) != 0) {
                environment.emplace_back(*variable);
            }
        }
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
            if (pipe2(pipeFds, O_CLOEXEC) != 0) return -static_cast<pid_t>(kErrorGenFailure);
            errorRead->reset(pipeFds[0]);
            posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
        }
        // The child gets a signal mask of its own: the manager blocks its stop signals.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
        pid_t pid = 0;
        const int result = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (pipeFds[1] >= 0) close(pipeFds[1]);
        if (result != 0) {
            Log("cannot start " + words[0] + ": " + std::strerror(result));
            return -static_cast<pid_t>(result == ENOENT ? kErrorFileNotFound : kErrorAccessDenied);
        }
        return pid;
    }

    uint32_t AwaitProgram(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Service>& service, pid_t pid) {
        const bool ended = changed_.wait_for(lock, kStartPatience, [&] {
            return service->pid != pid || service->connection >= 0 || stopping_;
        });
        if (service->pid != pid) return kErrorProcessAborted;
        if (ended && service->connection >= 0) return 0;
        kill(pid, SIGKILL);
        return kErrorServiceRequestTimeout;
    }

    uint32_t AwaitDriverEntry(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Service>& service, pid_t pid) {
        const auto deadline = std::chrono::steady_clock::now() + kStartPatience;
        const std::string device = DeviceSocketPath(service->name);
        for (;;) {
            if (service->pid != pid) {
                // The host ended: its own report names the driver's status, once all of it is read.
                changed_.wait_for(lock, 2s, [&] { return service->standardErrorEnded; });
                const std::optional<uint32_t> status = DriverEntryStatus(service->standardError);
                const uint32_t error = status ? Win32ErrorFromNtStatus(*status) : kErrorProcessAborted;
                Log("the driver of " + service->name + " did not start: error " + std::to_string(error));
                service->status.win32ExitCode = error;
                return error;
            }
            lock.unlock();
            const bool up = CanConnect(device);
            lock.lock();
            if (up && service->pid == pid) {
                service->status.currentState = kServiceRunning;
                service->status.controlsAccepted = kServiceAcceptStop;
                changed_.notify_all();
                return 0;
            }
            if (std::chrono::steady_clock::now() >= deadline || stopping_) {
                kill(pid, SIGKILL);
                return kErrorServiceRequestTimeout;
            }
            changed_.wait_for(lock, 20ms, [&] { return service->pid != pid; });
        }
    }

    void CollectStandardError(const std::shared_ptr<Service>& service, uint64_t run, int fd) {
        char buffer[512];
        for (;;) {
            const ssize_t length = read(fd, buffer, sizeof(buffer));
            if (length < 0 && errno == EINTR) continue;
            if (length <= 0) break;
            std::fwrite(buffer, 1, static_cast<size_t>(length), stderr);
            std::fflush(stderr);
            const std::lock_guard lock(mutex_);
            if (service->run != run) continue;
            service->standardError.append(buffer, static_cast<size_t>(length));
            if (service->standardError.size() > kStandardErrorKept) {
                service->standardError.erase(0, service->standardError.size() - kStandardErrorKept);
            }
        }
        const std::lock_guard lock(mutex_);
        if (service->run == run) service->standardErrorEnded = true;
        changed_.notify_all();
    }

    // The process's end stops the service, whatever it reported.
    void WatchProcess(const std::shared_ptr<Service>& service, pid_t pid) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        const std::lock_guard lock(mutex_);
        if (service->pid != pid) return;
        const bool reportedStop = service->status.currentState == kServiceStopped;
        const bool driver = service->type == kServiceKernelDriver;
        const uint32_t exitCode = service->status.win32ExitCode;
        const uint32_t serviceCode = service->status.serviceSpecificExitCode;
        ResetStatus(*service);
        if (reportedStop) {
            service->status.win32ExitCode = exitCode;
            service->status.serviceSpecificExitCode = serviceCode;
        } else if (!driver) {
            service->status.win32ExitCode = kErrorProcessAborted;
        }
        service->pid = 0;
        if (service->connection >= 0) shutdown(service->connection, SHUT_RDWR);
        Log(service->name + " ended (process " + std::to_string(pid) + ")");
        ForgetIfDeletedLocked(service);
        changed_.notify_all();
    }

    // --- the service programs ---

    void ServeProgram(UniqueFd connection) {
        const std::optional<std::string> hello = Receive(connection.get(), 5000);
        if (!hello || ReadU32(*hello, 0) != host_protocol::kHello) return;
        const std::string name = hello->substr(4);
        ucred peer{};
        socklen_t peerSize = sizeof(peer);
        getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peerSize);

        std::shared_ptr<Service> service;
        std::string start = U32(host_protocol::kStart);
        {
            const std::lock_guard lock(mutex_);
            service = FindLocked(name);
            // Only the process started for the service may connect as it, once.
            if (!service || service->type == kServiceKernelDriver || service->pid != peer.pid ||
                service->connection >= 0 || service->status.currentState != kServiceStartPending) {
                SendAll(connection.get(), U32(host_protocol::kRefuse) + U32(kErrorFailedServiceControllerConnect));
                return;
            }
            for (const std::string& argument : service->startArguments) {
                start += argument;
                start.push_back('\0');
            }
            if (!SendAll(connection.get(), start)) return;
            service->connection = connection.get();
            changed_.notify_all();
        }
        for (;;) {
            const std::optional<std::string> message = Receive(connection.get(), -1);
            if (!message) break;
            const std::lock_guard lock(mutex_);
            const std::optional<uint32_t> kind = ReadU32(*message, 0);
            if (kind == host_protocol::kStatus && message->size() >= 4 + 7 * 4) {
                ServiceStatusProcess& s = service->status;
                uint32_t* const fields[] = {&s.serviceType,   &s.currentState,           &s.controlsAccepted,
                                            &s.win32ExitCode, &s.serviceSpecificExitCode, &s.checkPoint,
                                            &s.waitHint};
                for (size_t i = 0; i < std::size(fields); ++i) *fields[i] = *ReadU32(*message, 4 + 4 * i);
            } else if (kind == host_protocol::kControlReply && message->size() >= 8) {
                service->controlReply = ReadU32(*message, 4);
            }
            changed_.notify_all();
        }
        const std::lock_guard lock(mutex_);
        if (service->connection == connection.get()) service->connection = -1;
        changed_.notify_all();
    }

    // --- controls ---

    uint32_t Control(const std::vector<std::string>& f, std::vector<std::string>& fields) {
        const auto control = control_protocol::ParseNumber(f[1]);
        const auto eventType = control_protocol::ParseNumber(f[2]);
        const auto sessionId = control_protocol::ParseNumber(f[3]);
        if (!control || !eventType || !sessionId) return kErrorInvalidParameter;
        std::shared_ptr<Service> service;
        {
            const std::lock_guard lock(mutex_);
            service = FindLocked(f[0]);
        }
        if (!service) return kErrorServiceDoesNotExist;
        const std::lock_guard serialised(service->controlMutex);
        std::unique_lock lock(mutex_);
        const uint32_t error = DeliverControl(lock, *service, *control, *eventType, *sessionId);
        fields = StatusFields(service->status);
        return error;
    }

    uint32_t DeliverControl(std::unique_lock<std::mutex>& lock, Service& service, uint32_t control,
                            uint32_t eventType, uint32_t sessionId) {
        ServiceStatusProcess& status = service.status;
        if (control == kServiceControlInterrogate) {
            return status.currentState == kServiceStopped ? kErrorServiceNotActive : 0;
        }
        if (status.currentState == kServiceStopped) return kErrorServiceNotActive;
        if (status.currentState != kServiceRunning) return kErrorServiceCannotAcceptControl;
        const uint32_t acceptBit = control == kServiceControlStop           ? kServiceAcceptStop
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
        if (service.connection < 0) return kErrorServiceCannotAcceptControl;
        service.controlReply.reset();
        if (!SendAll(service.connection,
                     U32(host_protocol::kControl) + U32(control) + U32(eventType) + U32(sessionId))) {
            return kErrorServiceCannotAcceptControl;
        }
        if (!changed_.wait_for(lock, kControlPatience, [&] {
                return service.controlReply.has_value() || service.connection < 0;
            })) {
            return kErrorServiceRequestTimeout;
        }
        if (!service.controlReply) return kErrorServiceCannotAcceptControl;
        return *std::exchange(service.controlReply, std::nullopt);
    }

    // --- manager start and stop ---

    void StartAutomaticServices() {
        std::vector<std::string> names;
        {
            const std::lock_guard lock(mutex_);
            for (const auto& [name, service] : services_) {
                if (service->startType <= kServiceAutoStart) names.push_back(name);
            }
        }
        for (const std::string& name : names) {
            const uint32_t error = Start(name, {});
            if (error != 0) Log("automatic start of " + name + " failed: error " + std::to_string(error));
        }
    }

    void StopEverything() {
        std::vector<std::shared_ptr<Service>> running;
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
            changed_.notify_all();
            for (const auto& [name, service] : services_) {
                if (service->pid != 0) running.push_back(service);
            }
        }
        for (const auto& service : running) {
            const std::lock_guard serialised(service->controlMutex);
            std::unique_lock lock(mutex_);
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
        if (!changed_.wait_for(lock, kShutdownPatience, allEnded)) {
            for (const auto& service : running) {
                if (service->pid != 0) kill(service->pid, SIGKILL);
            }
            changed_.wait(lock, allEnded);
        }
    }

    static constexpr uint32_t kErrorGenFailureOfRecord = 1011;  // ERROR_CANTWRITE: the record was not saved
    static constexpr uint32_t kErrorAccessDenied = 5;

    const std::string runtime_;
    const std::string records_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::shared_ptr<Service>> services_;
    std::vector<std::thread> workers_;
    bool stopping_ = false;
    UniqueFd controlListener_;
    UniqueFd hostListener_;
};

}  // namespace

int RunServiceManager() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Before any thread starts, so that only sigwait takes them.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    Manager manager;
    return manager.Run(stopSignals);
}

uint32_t SendSessionChange(const std::string& name, uint32_t eventType, uint32_t sessionId) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = RuntimeDirectory() + "/" + control_protocol::kSocketFileName;
    if (path.size() >= sizeof(address.sun_path)) return kErrorInvalidParameter;
    std::memcpy(address.sun_path, path.data(), path.size());
    const UniqueFd connection(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    constexpr uint32_t kErrorServerUnavailable = 1722;
    if (!connection || connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        !SendAll(connection.get(),
                 control_protocol::Encode({control_protocol::kControl,
                                           {name, std::to_string(kServiceControlSessionChange),
                                            std::to_string(eventType), std::to_string(sessionId)}}))) {
        return kErrorServerUnavailable;
    }
    const std::optional<std::string> reply = Receive(connection.get(), 60'000);
    const std::optional<control_protocol::Message> message = reply ? control_protocol::Decode(*reply) : std::nullopt;
    return message ? message->head : kErrorServerUnavailable;
}

ServiceManagerProcess::ServiceManagerProcess(const std::string& program) {
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("serve"), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return;
    pid_ = pid;
    const std::string socket = RuntimeDirectory() + "/" + control_protocol::kSocketFileName;
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (CanConnect(socket)) return;
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;
        std::this_thread::sleep_for(10ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
}

ServiceManagerProcess::~ServiceManagerProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace qvsky::platform
