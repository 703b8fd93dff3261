// The manager's run: its two sockets, the threads that serve their connections, and its stop.
#include "tools/service_manager/service_manager.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/delete_at_restart/delete_at_restart_linux.h"
#include "platform/runtime_dirs/runtime_dirs_linux.h"
#include "platform/service_manager/service_manager_linux.h"

namespace qvsky::service_manager {
namespace {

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

}  // namespace

void Log(const std::string& text) { std::fprintf(stderr, "ServiceManager: %s\n", text.c_str()); }

ServiceManager::ServiceManager() : runtime_(RuntimeDirectory()), records_(ServiceRecordsFolder()) {}

int ServiceManager::Run(const sigset_t& stopSignals, bool boot) {
    std::error_code ignored;
    std::filesystem::create_directories(records_, ignored);
    // As at a Windows start, files scheduled for deletion go before any service runs.
    if (boot) platform::RunDeletesAtRestart();
    services_ = LoadRecords(records_);
    controlListener_ = Listen(runtime_ + "/" + control_protocol::kSocketFileName);
    // Every user may connect to ask; the request check keeps the changes to root.
    if (controlListener_) chmod((runtime_ + "/" + control_protocol::kSocketFileName).c_str(), 0666);
    hostListener_ = Listen(HostSocketPath());
    if (!controlListener_ || !hostListener_) {
        Log("cannot serve the sockets in " + runtime_ + ": " + std::strerror(errno));
        return 2;
    }
    Log("serving in " + runtime_);
    std::thread controlAcceptor([this] { AcceptLoop(controlListener_.get(), true); });
    std::thread hostAcceptor([this] { AcceptLoop(hostListener_.get(), false); });
    if (boot) StartAutomaticServices();
    tasks_.Start(boot);

    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    Log("stopping");
    tasks_.Stop();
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

void ServiceManager::AcceptLoop(int listener, bool controlSide) {
    for (;;) {
        const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        if (controlSide) {
            // A request thread that waits takes it; a new thread only when all of them are busy. A new
            // thread is the last to run on a busy computer, which made every request wait for that.
            bool startThread = false;
            {
                const std::lock_guard lock(requestMutex_);
                requests_.emplace_back(connection);
                startThread = requests_.size() > idleRequestThreads_;
            }
            requestWaiting_.notify_one();
            if (!startThread) continue;
        }
        const std::lock_guard lock(mutex_);
        if (controlSide) {
            workers_.emplace_back([this] { ServeRequests(); });
        } else {
            workers_.emplace_back([this, connection] { ServeProgram(UniqueFd(connection)); });
        }
    }
}

void ServiceManager::ServeRequests() {
    std::unique_lock lock(requestMutex_);
    for (;;) {
        ++idleRequestThreads_;
        requestWaiting_.wait(lock, [this] { return !requests_.empty() || requestsClosed_; });
        --idleRequestThreads_;
        if (requests_.empty()) return;
        UniqueFd connection = std::move(requests_.front());
        requests_.pop_front();
        lock.unlock();
        ServeRequest(std::move(connection));
        lock.lock();
    }
}

void ServiceManager::JoinWorkers() {
    {
        // The requests still queued are answered; then the request threads end.
        const std::lock_guard lock(requestMutex_);
        requestsClosed_ = true;
    }
    requestWaiting_.notify_all();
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

std::shared_ptr<Service> ServiceManager::FindLocked(const std::string& name) {
    const auto found = services_.find(name);
    return found == services_.end() ? nullptr : found->second;
}

int RunServiceManager(bool boot) {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Before any thread starts, so that only sigwait takes them.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ServiceManager manager;
    return manager.Run(stopSignals, boot);
}

}  // namespace qvsky::service_manager
