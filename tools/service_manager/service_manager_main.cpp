// QVSkyServiceManager: runs the stand-in service manager ("serve") and, for scripts and the demo,
// drives it as the Windows "sc" tool drives the real one. The exit code is the Windows error number
// (of which a Unix parent sees the low 8 bits); the message on standard error gives all of it.
#include <sys/socket.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/handles/seqpacket_socket_linux.h"
#include "platform/runtime_dirs/runtime_dirs_linux.h"
#include "platform/service_control/service_control.h"
#include "platform/service_manager/manager_socket_linux.h"
#include "platform/service_manager/service_manager_linux.h"
#include "platform/win_error.h"
#include "tools/service_manager/service_manager.h"

namespace {

using namespace qvsky::platform;

// Every malformed command line ends here, with the invalid-parameter error as the exit code.
int Usage() {
    std::fprintf(stderr,
                 "usage: QVSkyServiceManager serve|boot\n"
                 "       QVSkyServiceManager create NAME own|driver auto|demand|disabled PROGRAM [ARGUMENT...]\n"
                 "       QVSkyServiceManager start NAME [ARGUMENT...]\n"
                 "       QVSkyServiceManager stop|query|delete NAME\n"
                 "       QVSkyServiceManager config NAME [auto|demand|disabled]\n"
                 "       QVSkyServiceManager session-change NAME EVENT SESSION\n"
                 "       QVSkyServiceManager run-task NAME\n");
    return static_cast<int>(kErrorInvalidParameter);
}

// A failed step prints the error and ends the command with it.
int Fail(const char* what, uint32_t error) {
    std::fprintf(stderr, "%s failed: error %u\n", what, error);
    // The whole error goes to standard error; as an exit code a parent sees only its low 8 bits.
    return static_cast<int>(error);
}

// Only the three words are known; anything else is refused and leaves startType as it was.
bool StartTypeOf(const std::string& word, uint32_t& startType) {
    if (word == "auto")
        startType = kServiceAutoStart;
    else if (word == "demand")
        startType = kServiceDemandStart;
    else if (word == "disabled")
        startType = kServiceDisabled;
    else
        return false;
    return true;
}

// Every start type other than the three named prints as "boot".
const char* StartTypeName(uint32_t startType) {
    switch (startType) {
        case kServiceAutoStart:
            return "auto";
        case kServiceDemandStart:
            return "demand";
        case kServiceDisabled:
            return "disabled";
        default:
            return "boot";
    }
}

// Only four states have names here; every other value prints as UNKNOWN.
const char* StateName(uint32_t state) {
    switch (state) {
        case kServiceStopped:
            return "STOPPED";
        case kServiceStartPending:
            return "START_PENDING";
        case kServiceStopPending:
            return "STOP_PENDING";
        case kServiceRunning:
            return "RUNNING";
        default:
            return "UNKNOWN";
    }
}

// The binary path as a Windows command line: words with white space in double quotes.
std::string CommandLine(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& word : words) {
        if (!line.empty()) line.push_back(' ');
        // Only a space or tab causes quoting. For example, {"/opt/QV Sky/app", "-x"} gives
        // "/opt/QV Sky/app" in quotes followed by -x.
        line += word.find_first_of(" \t") == std::string::npos ? word : "\"" + word + "\"";
    }
    return line;
}

// Asks the running manager to run a task now; its HRESULT, or RPC_S_SERVER_UNAVAILABLE's when the
// manager does not answer.
uint32_t RunTask(const std::string& name) {
    namespace protocol = qvsky::platform::service_control_protocol;
    constexpr uint32_t kUnavailable = 0x800706BA;
    // This command talks to the manager's socket directly, sending the manager's own run-task
    // request with the task name as the single field, which ServeRequest requires.
    const UniqueFd connection = ConnectSeqPacket(RuntimeDirectory() + "/" + protocol::kSocketFileName);
    if (!connection || !manager_socket::SendAll(connection.get(),
                                                protocol::Encode({qvsky::service_manager::kRunTaskRequest, {name}}))) {
        return kUnavailable;
    }
    const std::optional<std::string> reply = manager_socket::Receive(connection.get(), 60'000);
    const std::optional<protocol::Message> message = reply ? protocol::Decode(*reply) : std::nullopt;
    // A reply that never arrives or does not decode is also reported as unavailable.
    return message ? message->head : kUnavailable;
}

int Run(const std::vector<std::string>& args) {
    if (args.empty()) return Usage();
    const std::string& command = args[0];
    // The serve and boot commands take no further words; every other command needs a name in
    // args[1].
    if (command == "serve" || command == "boot") {
        return args.size() == 1 ? qvsky::service_manager::RunServiceManager(command == "boot") : Usage();
    }
    if (args.size() < 2) return Usage();
    const std::string& name = args[1];
    if (command == "session-change") {
        unsigned eventType = 0;
        unsigned sessionId = 0;
        // The %u conversion accepts a number followed by other text, so "5x" reads as 5.
        if (args.size() != 4 || std::sscanf(args[2].c_str(), "%u", &eventType) != 1 ||
            std::sscanf(args[3].c_str(), "%u", &sessionId) != 1) {
            return Usage();
        }
        if (const uint32_t error = SendSessionChange(name, eventType, sessionId)) return Fail("session-change", error);
        return 0;
    }
    if (command == "run-task") {
        if (args.size() != 2) return Usage();
        const uint32_t status = RunTask(name);
        if (status == 0) return 0;
        std::fprintf(stderr, "run-task: 0x%08X\n", status);
        // The low byte of its code (2 for a missing task), never 0.
        const int code = static_cast<int>(status & 0xFF);
        return code != 0 ? code : 1;
    }
    // All the remaining commands go through the platform's control interface. The manager is
    // opened with full access first, and the handles are scoped.
    IServiceControl& control = SystemServiceControl();
    ScopedServiceControlHandle manager(control);
    if (const uint32_t error = control.OpenManager(kScManagerAllAccess, manager.Out())) {
        return Fail("open the manager", error);
    }
    ScopedServiceControlHandle service(control);

    if (command == "create") {
        uint32_t startType = 0;
        // The create command needs at least one program word after the type and start words. Every
        // word from args[4] on joins the command line, and the name also serves as the display
        // name.
        if (args.size() < 5 || (args[2] != "own" && args[2] != "driver") || !StartTypeOf(args[3], startType)) {
            return Usage();
        }
        const uint32_t type = args[2] == "driver" ? kServiceKernelDriver : kServiceWin32OwnProcess;
        const std::string binaryPath = CommandLine(std::vector<std::string>(args.begin() + 4, args.end()));
        if (const uint32_t error = control.Create(manager.Get(), name, name, kServiceAllAccess, type, startType,
                                                  binaryPath, service.Out())) {
            return Fail("create", error);
        }
        return 0;
    }
    // Every command below opens the service first, so a missing service fails here, before the
    // word count is checked.
    if (const uint32_t error = control.Open(manager.Get(), name, kServiceAllAccess, service.Out())) {
        return Fail("open the service", error);
    }
    if (command == "start") {
        if (const uint32_t error =
                control.Start(service.Get(), std::vector<std::string>(args.begin() + 2, args.end()))) {
            return Fail("start", error);
        }
        return 0;
    }
    // Only config takes a third word; stop, query and delete take exactly the name.
    if (args.size() > 3 || (args.size() == 3 && command != "config")) return Usage();
    if (command == "stop") {
        ServiceStatusProcess status;
        if (const uint32_t error = control.Control(service.Get(), kServiceControlStop, status))
            return Fail("stop", error);
        // The printed state is the one in the stop reply, which may still be pending.
        std::printf("%s\n", StateName(status.currentState));
        return 0;
    }
    if (command == "query") {
        ServiceStatusProcess status;
        if (const uint32_t error = control.QueryStatus(service.Get(), status)) return Fail("query", error);
        std::printf("%s pid %u exit %u service exit %u\n", StateName(status.currentState), status.processId,
                    status.win32ExitCode, status.serviceSpecificExitCode);
        return 0;
    }
    if (command == "config") {
        if (args.size() == 3) {
            uint32_t startType = 0;
            if (!StartTypeOf(args[2], startType)) return Usage();
            if (const uint32_t error = control.ChangeStartType(service.Get(), startType)) return Fail("config", error);
            return 0;
        }
        ServiceConfig config;
        if (const uint32_t error = control.QueryConfig(service.Get(), config)) return Fail("config", error);
        // Any type other than a kernel driver prints as "own".
        std::printf("%s %s %s\n", config.serviceType == kServiceKernelDriver ? "driver" : "own",
                    StartTypeName(config.startType), config.binaryPath.c_str());
        return 0;
    }
    if (command == "delete") {
        if (const uint32_t error = control.Delete(service.Get())) return Fail("delete", error);
        return 0;
    }
    // An unknown command reaches this point only after the service has opened; for a missing
    // service it fails at the open instead.
    return Usage();
}

}  // namespace

// The program's own name is dropped, so args[0] is the command.
int main(int argc, char** argv) { return Run(std::vector<std::string>(argv + 1, argv + argc)); }
