// Stands in for a setup program and for a monitor copy in the update monitor's tests. Every run
// appends its arguments as one line to "runs" in its working directory, so a test can tell whether
// (and how) it ran. As a setup program it follows "setup_plan" there: first its "stop NAME" lines,
// in order, then the word of the first other line:
//   stop NAME  stops the service NAME and waits until it has stopped, as a setup program does before
//              it replaces the service's files; then adds "stopped NAME" as a line to "stops" (a
//              service that cannot be stopped so ends the run with 1)
//   exit N     exits with N
//   hang       sleeps far longer than any test waits
//   linger N   starts a copy of itself that hangs (writing its process id to "lingering"), then
//              exits with N
// Each setup run and each hanging copy adds its process id as a line to "pids".
// A run with "--hang" hangs; any other run (a monitor copy) exits with 0.
#include <charconv>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/file/file.h"
#include "platform/module_path/module_path.h"
#include "platform/process/process.h"
#include "platform/service_control/service_control.h"

namespace {

using namespace qvsky::platform;

constexpr std::chrono::minutes kHang{10};

int Hang() {
    std::this_thread::sleep_for(kHang);
    return 0;
}

uint32_t NumberAfter(std::string_view plan, std::string_view word) {
    std::string_view digits = plan.substr(word.size());
    while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
    while (!digits.empty() && (digits.back() == '\n' || digits.back() == '\r' || digits.back() == ' ')) {
        digits.remove_suffix(1);
    }
    uint32_t value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return value;
}

bool StopService(const std::string& name) {
    IServiceControl& control = SystemServiceControl();
    ScopedServiceControlHandle manager(control);
    if (control.OpenManager(kScManagerConnect, manager.Out()) != 0) return false;
    ScopedServiceControlHandle service(control);
    if (control.Open(manager.Get(), name, kServiceStop | kServiceQueryStatus, service.Out()) != 0) return false;
    ServiceStatusProcess status;
    control.Control(service.Get(), kServiceControlStop, status);
    for (int i = 0; i < 1000; ++i) {
        if (control.QueryStatus(service.Get(), status) != 0) return false;
        if (status.currentState == kServiceStopped) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Stops the services of the plan's leading "stop NAME" lines; the rest of the plan is what remains.
bool StopPlannedServices(std::string_view& plan) {
    constexpr std::string_view kStop = "stop ";
    while (plan.starts_with(kStop)) {
        const size_t end = plan.find('\n');
        std::string_view name =
            plan.substr(kStop.size(), end == std::string_view::npos ? plan.npos : end - kStop.size());
        while (!name.empty() && (name.back() == '\r' || name.back() == ' ')) name.remove_suffix(1);
        if (!StopService(std::string(name))) return false;
        AppendToFile("stops", "stopped " + std::string(name) + "\n");
        plan.remove_prefix(end == std::string_view::npos ? plan.size() : end + 1);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::string line;
    for (const std::string_view arg : args) line.append(arg).push_back(' ');
    line.push_back('\n');
    AppendToFile("runs", line);
    const std::string pidLine = std::to_string(CurrentProcessId()) + "\n";
    if (!args.empty() && args[0] == "--hang") {
        AppendToFile("pids", pidLine);
        AppendToFile("lingering", pidLine);
        return Hang();
    }
    if (args.empty() || args[0] != "/VERYSILENT") return 0;
    AppendToFile("pids", pidLine);
    const std::string planText = ReadWholeFile("setup_plan").value_or("exit 0");
    std::string_view plan = planText;
    if (!StopPlannedServices(plan)) return 1;
    if (plan.starts_with("hang")) return Hang();
    if (plan.starts_with("linger")) {
        NativeHandle child = StartProcess(ProgramFilePath(), {"--hang"});
        if (child == nullptr) return 1;
        // The copy must have started before this process ends, or the job would find it empty.
        for (int i = 0; i < 500 && !ReadWholeFile("lingering"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        CloseNativeHandle(child);
        return static_cast<int>(NumberAfter(plan, "linger"));
    }
    return static_cast<int>(NumberAfter(plan, "exit"));
}
