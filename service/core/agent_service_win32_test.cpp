// The service program itself under the system's service manager (Wine's, in the test run): created
// as an own-process service from a folder of its own, started, it runs without a driver (its
// service does not exist here), answers the command-line client on the control pipe, and stops with
// exit code 0; then it is deleted.
//
// A service started by Wine's manager gets the system environment of the registry, not this test's:
// the run writes the cloud host there before the manager starts, and the test checks that the
// service took it up (else it would ask the built-in cloud host).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file/file.h"
#include "platform/process/process.h"
#include "platform/service_control/service_control.h"
#include "platform/system_dirs/system_dirs.h"
#include "platform/testing/test_support.h"
#include "service/common/module_paths.h"

namespace qvsky::service {
namespace {

using namespace std::chrono_literals;
namespace p = platform;

constexpr char kServiceName[] = "QVSkyAPI";
constexpr uint32_t kPatienceMs = 60'000;

// Stops and deletes the service on every way out of the test, so that no failed run leaves one in
// the manager for the next test.
class CreatedService {
public:
    explicit CreatedService(p::IServiceControl& control) : control_(control), manager_(control) {}
    ~CreatedService() {
        p::ScopedServiceControlHandle service(control_);
        if (control_.Open(manager_.Get(), kServiceName, p::kServiceAllAccess, service.Out()) != 0) return;
        p::ServiceStatusProcess ignored;
        control_.Control(service.Get(), p::kServiceControlStop, ignored);
        control_.Delete(service.Get());
    }
    CreatedService(const CreatedService&) = delete;
    CreatedService& operator=(const CreatedService&) = delete;

    uint32_t Create(const std::string& programPath) {
        if (const uint32_t error = control_.OpenManager(p::kScManagerAllAccess, manager_.Out())) return error;
        p::ScopedServiceControlHandle service(control_);
        return control_.Create(manager_.Get(), kServiceName, kServiceName, p::kServiceAllAccess,
                               p::kServiceWin32OwnProcess, p::kServiceDemandStart, "\"" + programPath + "\"",
                               service.Out());
    }

    // `call` on a fresh handle of the service; its error, or the opening's.
    uint32_t With(const std::function<uint32_t(p::ServiceControlHandle)>& call) {
        p::ScopedServiceControlHandle service(control_);
        if (const uint32_t error = control_.Open(manager_.Get(), kServiceName, p::kServiceAllAccess, service.Out())) {
            return error;
        }
        return call(service.Get());
    }

    p::ServiceStatusProcess Status() {
        p::ServiceStatusProcess status;
        With([&](p::ServiceControlHandle service) { return control_.QueryStatus(service, status); });
        return status;
    }

    bool AwaitState(uint32_t state) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
        while (Status().currentState != state) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

private:
    p::IServiceControl& control_;
    p::ScopedServiceControlHandle manager_;
};

struct ClientRun {
    uint32_t exitCode = 1;
    std::string output;
};

// The command-line client through the command interpreter, whose redirection keeps what it prints.
ClientRun RunClient(const std::string& outputPath, const std::vector<std::string>& words) {
    std::string systemFolder;
    if (p::SystemDirectory(systemFolder) != 0) return {};
    std::vector<std::string> arguments{"/c", p::test::ProgramBesideThisOne(QVSKY_PIPE_CLIENT_PATH), "--wait", "20000"};
    arguments.insert(arguments.end(), words.begin(), words.end());
    arguments.insert(arguments.end(), {">", outputPath});
    const p::test::OwnedHandle client(p::StartProcess(JoinPath(systemFolder, "cmd.exe"), arguments));
    if (!client) return {};
    ClientRun run;
    run.exitCode = p::WaitForProcessExit(client.get(), kPatienceMs).value_or(1);
    // The client's standard output is in text mode: its lines end in CR LF.
    for (const char c : p::ReadWholeFile(outputPath).value_or("")) {
        if (c != '\r') run.output += c;
    }
    return run;
}

bool Holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ServiceProgramWin32Test, RunsWithoutDriverAnswersAndStopsCleanly) {
    const char* cloudHost = std::getenv("QVSKY_CLOUD_HOST");
    if (cloudHost == nullptr || *cloudHost == '\0') {
        GTEST_SKIP() << "QVSKY_CLOUD_HOST is not set: the service would ask the built-in cloud host";
    }
    // The service keeps its configuration, cache and log beside its program file.
    const p::test::TempFolder folder;
    const std::string programPath = folder.Utf8("QVSkyAPI.exe");
    std::filesystem::copy_file(p::test::PathFromUtf8(p::test::ProgramBesideThisOne("QVSkyAPI.exe")),
                               p::test::PathFromUtf8(programPath));
    p::IServiceControl& control = p::SystemServiceControl();
    CreatedService service(control);
    ASSERT_EQ(service.Create(programPath), 0u);

    ASSERT_EQ(service.With([&](p::ServiceControlHandle handle) { return control.Start(handle, {}); }), 0u);
    ASSERT_TRUE(service.AwaitState(p::kServiceRunning));
    const uint32_t processId = service.Status().processId;
    uint32_t error = 0;
    const p::test::OwnedHandle process(p::OpenProcessForWait(processId, error));
    ASSERT_TRUE(process) << error;

    const ClientRun status = RunClient(folder.Utf8("status.txt"), {"status"});
    EXPECT_EQ(status.exitCode, 0u) << status.output;
    for (const char* line :
         {"status: Ok\n", "agentRunning=true\n", "enforcementAvailable=false\n", "statusText=Degraded\n"}) {
        EXPECT_TRUE(Holds(status.output, line)) << line << " is not in:\n" << status.output;
    }
    const ClientRun configuration = RunClient(folder.Utf8("configuration.txt"), {"configuration"});
    EXPECT_EQ(configuration.exitCode, 0u) << configuration.output;
    EXPECT_TRUE(Holds(configuration.output, "configuration: Ok\n")) << configuration.output;
    const ClientRun diagnostics = RunClient(folder.Utf8("diagnostics.txt"), {"diagnostics"});
    EXPECT_EQ(diagnostics.exitCode, 0u) << diagnostics.output;
    EXPECT_TRUE(Holds(diagnostics.output, std::string("cloud.endpoint=") + cloudHost + "\n")) << diagnostics.output;

    // The missing driver service is written to the service's log.
    constexpr char kNoDriver[] = "DriverManager: the driver service did not start";
    const std::string log = folder.Utf8(kLogFileName);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (!Holds(p::ReadWholeFile(log).value_or(""), kNoDriver) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(Holds(p::ReadWholeFile(log).value_or(""), kNoDriver)) << p::ReadWholeFile(log).value_or("(no log)");

    p::ServiceStatusProcess afterStop;
    ASSERT_EQ(service.With([&](p::ServiceControlHandle handle) {
        return control.Control(handle, p::kServiceControlStop, afterStop);
    }),
              0u);
    ASSERT_TRUE(service.AwaitState(p::kServiceStopped));
    const p::ServiceStatusProcess stopped = service.Status();
    EXPECT_EQ(stopped.win32ExitCode, 0u);
    EXPECT_EQ(stopped.serviceSpecificExitCode, 0u);
    EXPECT_EQ(p::WaitForProcess(process.get(), kPatienceMs).outcome, p::ProcessWaitOutcome::Exited);

    EXPECT_EQ(service.With([&](p::ServiceControlHandle handle) { return control.Delete(handle); }), 0u);
    EXPECT_EQ(service.With([](p::ServiceControlHandle) { return 0u; }), p::kErrorServiceDoesNotExist);
}

}  // namespace
}  // namespace qvsky::service
