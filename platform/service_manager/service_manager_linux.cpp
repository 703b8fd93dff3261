// The client side of the stand-in service manager: session changes sent as controls, and the manager
// program started as a child.
#include "platform/service_manager/service_manager_linux.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/driver_device/driver_device.h"
#include "platform/handles/seqpacket_socket_linux.h"
#include "platform/runtime_dirs/runtime_dirs_linux.h"
#include "platform/service_control/service_control.h"
#include "platform/service_manager/manager_socket_linux.h"
#include "platform/win_error.h"

// posix_spawn takes the environment explicitly; passing environ gives the child this process's
// variables.
extern char** environ;

namespace qvsky::platform {
namespace {

namespace control_protocol = service_control_protocol;
using manager_socket::Receive;
using manager_socket::SendAll;
using namespace std::chrono_literals;

}  // namespace

std::string ServiceRecordsFolder() { return StateDirectory() + "/services"; }

// Connects to the manager's control socket, sends one encoded control message carrying the name
// and three decimal numbers, and returns the head of the decoded reply. Any failure to connect,
// send, get a reply within 60 s, or decode it gives kRpcServerUnavailable.
uint32_t SendSessionChange(const std::string& name, uint32_t eventType, uint32_t sessionId) {
    const std::string path = RuntimeDirectory() + "/" + control_protocol::kSocketFileName;
    // A path that cannot fit in a socket address is rejected before any connection is tried.
    if (!FitsSocketAddress(path)) return kErrorInvalidParameter;
    const UniqueFd connection = ConnectSeqPacket(path);
    if (!connection || !SendAll(connection.get(),
                                control_protocol::Encode({control_protocol::kControl,
                                                          {name, std::to_string(kServiceControlSessionChange),
                                                           std::to_string(eventType), std::to_string(sessionId)}}))) {
        return kRpcServerUnavailable;
    }
    const std::optional<std::string> reply = Receive(connection.get(), 60'000);
    const std::optional<control_protocol::Message> message = reply ? control_protocol::Decode(*reply) : std::nullopt;
    return message ? message->head : kRpcServerUnavailable;
}

// Spawns the manager program with one argument, then waits for its control socket to accept
// connections.
ServiceManagerProcess::ServiceManagerProcess(const std::string& program, const std::string& command) {
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(command.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return;
    // pid_ is set only after a successful spawn, so a failed spawn leaves the destructor with
    // nothing to stop.
    pid_ = pid;
    const std::string socket = RuntimeDirectory() + "/" + control_protocol::kSocketFileName;
    // At most 500 tries with 10 ms apart, about 5 s in all. Each test connection is closed as soon
    // as it succeeds.
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (ConnectSeqPacket(socket)) return;
        // A child that has already exited ends the wait early instead of using up every try.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;
        std::this_thread::sleep_for(10ms);
    }
    // If the socket never appeared, the child is killed and reaped, and pid_ is reset to 0 so the
    // destructor skips it.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
}

ServiceManagerProcess::~ServiceManagerProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // waitpid is retried when a signal interrupts it, so the child is always reaped after SIGTERM.
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace qvsky::platform
