// A whole AgentService on fakes: a scripted driver device and service manager, an in-process service
// host, a fake registry, file protection, user sessions and event log, pipes under names of the
// rig's own, and the cloud on a loopback port nobody listens on.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock/clock_fake.h"
#include "platform/code_signature/code_signature_fake.h"
#include "platform/driver_device/driver_device_fake.h"
#include "platform/event_log/event_log_fake.h"
#include "platform/file_protection/file_protection_fake.h"
#include "platform/pipe/pipe_fake.h"
#include "platform/process/process.h"
#include "platform/registry/registry_fake.h"
#include "platform/service_control/service_control_fake.h"
#include "platform/service_host/service_host_fake.h"
#include "platform/testing/test_support.h"
#include "platform/user_sessions/user_sessions_fake.h"
#include "service/core/agent_service.h"
#include "service/core/update_environment.h"
#include "service/enforcement/driver_interface.h"
#include "service/enforcement/driver_service.h"
#include "service/enforcement/testing/poll_clock.h"

namespace qvsky::service::testing {

// The fake sessions, with a hook run each time the launcher starts its look at the sessions: the
// last step of the service's start, after the runtime and the pipes have started.
class HookedUserSessions final : public platform::IUserSessions {
public:
    // Holds the fake by reference; the rig declares `sessions` before `hookedSessions`, so the
    // fake is built first and destroyed last.
    explicit HookedUserSessions(platform::FakeUserSessions& inner) : inner_(inner) {}
    // Set by a test to act at the moment the launcher begins its look at the sessions; left unset,
    // no hook runs.
    std::function<void()> onLaunch;

    // The hook runs here, before the fake answers, and in no other method; every other override
    // forwards to the fake unchanged.
    bool IsLocalSystem() override {
        if (onLaunch) onLaunch();
        return inner_.IsLocalSystem();
    }
    bool IsElevatedAdministrator() override { return inner_.IsElevatedAdministrator(); }
    void EnableDebugPrivilege() override { inner_.EnableDebugPrivilege(); }
    uint32_t EnumerateSessions(std::vector<platform::SessionInfo>& sessions) override {
        return inner_.EnumerateSessions(sessions);
    }
    std::optional<std::string> SessionUserName(uint32_t sessionId) override {
        return inner_.SessionUserName(sessionId);
    }
    uint32_t StartInSession(uint32_t sessionId, const platform::ProgramFile& program,
                            const std::vector<std::string>& arguments, const std::string& currentDirectory,
                            platform::NativeHandle& process) override {
        return inner_.StartInSession(sessionId, program, arguments, currentDirectory, process);
    }
    uint32_t ListProcesses(std::vector<platform::ProcessEntry>& processes) override {
        return inner_.ListProcesses(processes);
    }
    std::optional<uint32_t> ProcessSessionId(uint32_t processId) override { return inner_.ProcessSessionId(processId); }
    std::optional<std::string> ProcessImagePath(uint32_t processId) override {
        return inner_.ProcessImagePath(processId);
    }
    platform::NativeHandle OpenProcessForTermination(uint32_t processId, uint32_t& error) override {
        return inner_.OpenProcessForTermination(processId, error);
    }
    uint32_t TerminateProcess(platform::NativeHandle process, uint32_t exitCode) override {
        return inner_.TerminateProcess(process, exitCode);
    }
    platform::ProcessWait WaitForProcess(platform::NativeHandle process, uint32_t timeoutMs) override {
        return inner_.WaitForProcess(process, timeoutMs);
    }
    std::optional<uint32_t> ProcessExitCode(platform::NativeHandle process) override {
        return inner_.ProcessExitCode(process);
    }
    void CloseProcess(platform::NativeHandle process) override { inner_.CloseProcess(process); }

private:
    platform::FakeUserSessions& inner_;
};

class AgentServiceRig {
public:
    // Start time given to each of the rig's clocks, so the service, driver and monitor clocks
    // begin in step.
    static constexpr int64_t kNow = 1'765'000'000;

    AgentServiceRig() {
        // The process id plus a counter shared by every rig in the process gives pipe names that
        // no other rig, in this or a parallel test process, uses; e.g. process 4120's second rig
        // gets the suffix "4120.2".
        static std::atomic<int> serial{0};
        const std::string suffix = std::to_string(platform::CurrentProcessId()) + "." + std::to_string(++serial);
        controlPipeName = "QVSkyTest.Root.Control." + suffix;
        eventPipeName = "QVSkyTest.Root.Events." + suffix;
        // The fake service manager knows the driver's service and the service under test, the
        // latter under the default name MakeService uses, as an own-process auto-start service.
        services.Add(kDriverServiceName);
        platform::FakeServiceRecord own;
        own.type = platform::kServiceWin32OwnProcess;
        own.startType = platform::kServiceAutoStart;
        services.Add("QVSkyAPI", own);
    }

    // Builds a fresh environment on each call, pointing at the rig's own fakes, so the rig must
    // outlive every service made from it.
    AgentServiceEnvironment Environment() {
        AgentServiceEnvironment environment;
        environment.serviceHost = &host;
        environment.serviceControl = &services;
        environment.registry = &registry;
        environment.fileProtection = &protection;
        environment.userSessions = &hookedSessions;
        environment.codeSignatureTrust = &trust;
        environment.clock = &clock;
        environment.pipePeerIdentity = &peers;
        environment.moduleDirectory = folder.Utf8();
        // A loopback address no test cloud serves: every cloud request fails at once.
        environment.cloudHost = u"127.0.0.9";
        environment.identity = [] { return std::string(64, 'c'); };
        // Each driver client is made on the rig's fake devices, fake service manager and driver
        // clock; the lambda captures this, which is one more reason the rig must outlive the
        // service.
        environment.driverManager.makeClient = [this](const LogCallback& log) {
            return std::make_shared<DriverInterface>(log, devices, services, driverClock);
        };
        environment.driverManager.services = &services;
        environment.driverManager.clock = &driverClock;
        environment.driverManager.fileLog = [](const std::string&) {};
        environment.rdpMonitor.eventLog = &eventLog;
        environment.rdpMonitor.clock = &monitorClock;
        // Converts the monitor clock's seconds to 100-nanosecond units: e.g. 2 s gives 20,000,000.
        environment.rdpMonitor.now = [this] { return monitorClock.UnixSeconds() * 10'000'000; };
        // Starts from the service's cloud binding so the real GET and download calls stay, then
        // points host, clock and trust at the rig's.
        UpdateManagerEnvironment update = CloudUpdateEnvironment();
        update.cloudHost = u"127.0.0.9";
        update.clock = &clock;
        update.trust = &trust;
        environment.update = update;
        environment.controlPipe.pipeName = controlPipeName;
        environment.eventPipe.pipeName = eventPipeName;
        // Zero waits for subscribers and for draining at stop keep event-pipe start and stop from
        // adding delay to tests.
        environment.eventPipe.subscriberWaitMs = 0;
        environment.eventPipe.stopDrainMs = 0;
        return environment;
    }

    // Each service gets its own environment, but all of them share the rig's fakes.
    std::unique_ptr<AgentService> MakeService(std::u16string name = u"QVSkyAPI") {
        return std::make_unique<AgentService>(std::move(name), Environment());
    }

    platform::test::TempFolder folder;
    std::string controlPipeName;
    std::string eventPipeName;
    // Separate clocks, each starting at kNow: the driver's devices and client read driverClock,
    // and the RDP monitor reads monitorClock.
    platform::FakeClock clock{kNow};
    platform::FakeClock driverClock{kNow};
    testing::PollClock monitorClock{kNow};
    // Built after driverClock, which it takes by reference; the member order here is the
    // construction order.
    platform::FakeDriverDevices devices{driverClock};
    platform::FakeServiceControl services;
    platform::FakeEventLog eventLog;
    platform::FakeRegistry registry;
    platform::FakeFileProtection protection;
    platform::FakeUserSessions sessions;
    HookedUserSessions hookedSessions{sessions};
    platform::FakeCodeSignatureTrust trust;
    platform::FakePipePeerIdentity peers;
    platform::FakeServiceHost host;
};

}  // namespace qvsky::service::testing
