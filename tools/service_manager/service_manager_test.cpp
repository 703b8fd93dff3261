// The stand-in service manager's own rules, through the control side: a program that dies stops its
// service, a failed driver entry fails the start with the Windows error of its status, records
// outlive the manager, session changes reach a service only when it accepts them, and failures take
// their configured actions.
#include "platform/service_manager/service_manager_linux.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/service_control/service_control.h"
#include "platform/testing/eventually.h"
#include "platform/testing/test_support.h"
#include "service/update/service_update_configuration.h"

namespace qvsky::platform {
namespace {

using namespace std::chrono_literals;
using test::Eventually;

class ServiceManagerTest : public testing::Test {
protected:
    void SetUp() override {
        // The manager's records are written under state/services in this folder, which is where
        // the later tests look for them and where they plant their own, so the variables must be
        // set before the manager is started.
        setenv("QVSKY_RUNTIME_DIR", folder_.Utf8("run").c_str(), 1);
        setenv("QVSKY_STATE_DIR", folder_.Utf8("state").c_str(), 1);
        StartManager();
    }
    void TearDown() override {
        // The manager is ended first, while the variables still name this test's folders, and only
        // then are they removed, the reverse of SetUp's order.
        process_.reset();
        unsetenv("QVSKY_RUNTIME_DIR");
        unsetenv("QVSKY_STATE_DIR");
    }

    // Tests also call this after ending the manager, to start a fresh one on the same records and
    // see what was kept. An ASSERT in this helper returns only from the helper, not from the
    // calling test.
    void StartManager() {
        process_ = std::make_unique<ServiceManagerProcess>(QVSKY_SERVICE_MANAGER_PROGRAM);
        ASSERT_TRUE(process_->Running());
    }

    // Returns 0 on success or the error code of the first step that failed. The display name is
    // the service name, and the handles live only for this call, so afterwards the service exists
    // only in the manager.
    uint32_t Create(const std::string& name, uint32_t type, const std::string& command) {
        ScopedServiceControlHandle manager(control_);
        ScopedServiceControlHandle service(control_);
        if (const uint32_t error = control_.OpenManager(kScManagerAllAccess, manager.Out())) return error;
        return control_.Create(manager.Get(), name, name, kServiceAllAccess, type, kServiceDemandStart, command,
                               service.Out());
    }

    // Runs `use` on an open handle of the service.
    uint32_t WithService(const std::string& name, const std::function<uint32_t(ServiceControlHandle)>& use) {
        // When opening the manager or the service fails, `use` is never run and that error is
        // returned. This is how tests pass a `use` that just returns 0 to check whether a service
        // exists at all.
        ScopedServiceControlHandle manager(control_);
        ScopedServiceControlHandle service(control_);
        if (const uint32_t error = control_.OpenManager(kScManagerAllAccess, manager.Out())) return error;
        if (const uint32_t error = control_.Open(manager.Get(), name, kServiceAllAccess, service.Out())) return error;
        return use(service.Get());
    }

    // The query's error is dropped, and a failed open or query returns the default-constructed
    // status. Polling loops therefore compare states and take a failure as "not yet".
    ServiceStatusProcess Status(const std::string& name) {
        ServiceStatusProcess status;
        WithService(name, [&](ServiceControlHandle service) { return control_.QueryStatus(service, status); });
        return status;
    }

    // A test service named `name`, created with the failure actions and the flag, and started with
    // `arguments`; false when any step failed.
    bool StartWithFailureActions(const std::string& name, const ServiceFailureActions& actions, bool nonCrash,
                                 const std::vector<std::string>& arguments = {}) {
        // The test service program receives the service name as its argument. The whole chain
        // stops at the first non-zero step, through && and the early returns inside the lambda.
        return Create(name, kServiceWin32OwnProcess, std::string(QVSKY_TEST_SERVICE_PROGRAM) + " " + name) == 0 &&
               WithService(name, [&](ServiceControlHandle service) {
                   if (const uint32_t error = control_.SetFailureActions(service, actions)) return error;
                   if (const uint32_t error = control_.SetFailureActionsOnNonCrash(service, nonCrash)) return error;
                   return control_.Start(service, arguments);
               }) == 0;
    }

    test::TempFolder folder_;
    // Held by pointer so that a test can end the manager with reset() and start another on the
    // same folders.
    std::unique_ptr<ServiceManagerProcess> process_;
    IServiceControl& control_ = SystemServiceControl();
};

// Each cause of a failed start must come back as its own Windows error code, and each must leave
// the service stopped.
TEST_F(ServiceManagerTest, StartFailuresCarryTheWindowsErrorOfTheirCause) {
    struct Case {
        const char* name;
        uint32_t type;
        std::string command;
        uint32_t error;
    } cases[] = {
        {"ProgramMissing", kServiceWin32OwnProcess, folder_.Utf8("missing"), 2},
        {"ProgramEndsBeforeConnecting", kServiceWin32OwnProcess, "/bin/true", kErrorProcessAborted},
        // STATUS_INSUFFICIENT_RESOURCES is ERROR_NO_SYSTEM_RESOURCES.
        {"DriverEntryFails", kServiceKernelDriver,
         "/bin/sh -c \"echo 'QVWardenHost: DriverEntry failed with status 0xC000009A' >&2; exit 1\"", 1450},
    };
    // Each case has its own service name, so all three run against one manager.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Create(c.name, c.type, c.command), 0u);
        EXPECT_EQ(WithService(c.name, [&](ServiceControlHandle service) { return control_.Start(service, {}); }),
                  c.error);
        // After a failed start the service is back to stopped, not left start-pending.
        EXPECT_EQ(Status(c.name).currentState, kServiceStopped);
    }
}

TEST_F(ServiceManagerTest, AServiceWhoseProcessDiesIsStoppedWithProcessAborted) {
    const std::string name = "Victim";
    ASSERT_EQ(Create(name, kServiceWin32OwnProcess, std::string(QVSKY_TEST_SERVICE_PROGRAM) + " " + name), 0u);
    ASSERT_EQ(WithService(name, [&](ServiceControlHandle service) { return control_.Start(service, {}); }), 0u);
    // Polls at most 200 times 10 ms, about 2 s, for the service to report running. The ASSERT
    // after it decides the outcome.
    for (int i = 0; i < 200 && Status(name).currentState != kServiceRunning; ++i) std::this_thread::sleep_for(10ms);
    const ServiceStatusProcess running = Status(name);
    ASSERT_EQ(running.currentState, kServiceRunning);
    EXPECT_EQ(SendSessionChange(name, 5, 2), 1052u);  // it does not accept session changes

    // Killing the process by its reported pid ends it without any stop being reported, so only the
    // manager's own watch of its child can change the status.
    kill(static_cast<pid_t>(running.processId), SIGKILL);
    for (int i = 0; i < 200 && Status(name).currentState != kServiceStopped; ++i) std::this_thread::sleep_for(10ms);
    const ServiceStatusProcess stopped = Status(name);
    EXPECT_EQ(stopped.currentState, kServiceStopped);
    EXPECT_EQ(stopped.win32ExitCode, kErrorProcessAborted);
    // A stopped service reports no process.
    EXPECT_EQ(stopped.processId, 0u);
}

// A start that waits for its driver holds one request's thread; queries from many clients at once are
// answered all the same, and the manager's stop ends the waiting start.
TEST_F(ServiceManagerTest, QueriesAreAnsweredWhileAStartWaits) {
    ASSERT_EQ(Create("Waiting", kServiceKernelDriver, "/bin/sleep 60"), 0u);  // never serves its device
    // "Other" is only created and never started, so every correct answer about it reads stopped.
    ASSERT_EQ(Create("Other", kServiceWin32OwnProcess, "/bin/true"), 0u);
    // The start runs on its own thread because it does not return while the driver waits. That
    // thread is joined only after the manager has been ended below.
    std::thread starter(
        [&] { WithService("Waiting", [&](ServiceControlHandle service) { return control_.Start(service, {}); }); });
    // Waits up to 500 times 10 ms, about 5 s, for the manager to report the start as pending.
    for (int i = 0; i < 500 && Status("Waiting").currentState != kServiceStartPending; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(Status("Waiting").currentState, kServiceStartPending);

    // 8 clients times 25 queries gives 200 answers, all of which must arrive while the start still
    // waits.
    constexpr int kClients = 8;
    constexpr int kQueries = 25;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            // A reply adds one only when it reads Other as stopped, so a failed or wrong reply
            // keeps the total below 200.
            for (int i = 0; i < kQueries; ++i) answered += Status("Other").currentState == kServiceStopped;
        });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(answered.load(), kClients * kQueries);

    // Ending the manager is what releases the waiting start. Joining before this line would wait
    // on the start instead.
    process_.reset();
    starter.join();
}

// A change of start type must reach Kept's record, and a delete must remove Gone's record, both as
// seen by a manager started anew.
TEST_F(ServiceManagerTest, RecordsOutliveTheManagerAndDeletedOnesDoNot) {
    ASSERT_EQ(Create("Kept", kServiceKernelDriver, "/bin/true"), 0u);
    ASSERT_EQ(Create("Gone", kServiceWin32OwnProcess, "/bin/true"), 0u);
    ASSERT_EQ(
        WithService("Kept",
                    [&](ServiceControlHandle service) { return control_.ChangeStartType(service, kServiceDisabled); }),
        0u);
    ASSERT_EQ(WithService("Gone", [&](ServiceControlHandle service) { return control_.Delete(service); }), 0u);
    // Restarting makes the manager read its services from the records alone.
    process_.reset();
    StartManager();

    ServiceConfig config;
    ASSERT_EQ(WithService("Kept", [&](ServiceControlHandle service) { return control_.QueryConfig(service, config); }),
              0u);
    EXPECT_EQ(config.serviceType, kServiceKernelDriver);
    EXPECT_EQ(config.startType, kServiceDisabled);
    EXPECT_EQ(config.binaryPath, "/bin/true");
    // The `use` does nothing, so only the error from opening the service is compared.
    EXPECT_EQ(WithService("Gone", [](ServiceControlHandle) { return 0u; }), kErrorServiceDoesNotExist);
}

TEST_F(ServiceManagerTest, ErrorControlAndDependenciesAreKeptAndChecked) {
    // A variant of Create that passes a whole configuration, which is how error control and
    // dependencies are set.
    const auto createConfigured = [&](const std::string& name, const ServiceConfig& config) {
        ScopedServiceControlHandle manager(control_);
        ScopedServiceControlHandle service(control_);
        if (const uint32_t error = control_.OpenManager(kScManagerAllAccess, manager.Out())) return error;
        return control_.CreateConfigured(manager.Get(), name, kServiceAllAccess, config, service.Out());
    };
    // A kernel driver with error control 0 and two dependencies, both valid names.
    const ServiceConfig driver{kServiceKernelDriver, kServiceDemandStart, 0, "/bin/true", "Driver", {"BFE", "TcpIp"}};
    ASSERT_EQ(createConfigured("Configured", driver), 0u);
    // Restarting makes the values below come from the record, not from the manager's memory.
    process_.reset();
    StartManager();
    ServiceConfig read;
    ASSERT_EQ(
        WithService("Configured", [&](ServiceControlHandle service) { return control_.QueryConfig(service, read); }),
        0u);
    EXPECT_EQ(read.errorControl, 0u);
    EXPECT_EQ(read.dependencies, driver.dependencies);

    // Clearing the dependencies checks that an empty list is stored and read back as empty rather
    // than as one empty name.
    ServiceConfig changed = driver;
    changed.dependencies.clear();
    changed.errorControl = kServiceErrorNormal;
    ASSERT_EQ(WithService("Configured",
                          [&](ServiceControlHandle service) { return control_.ChangeConfig(service, changed); }),
              0u);
    ASSERT_EQ(
        WithService("Configured", [&](ServiceControlHandle service) { return control_.QueryConfig(service, read); }),
        0u);
    EXPECT_TRUE(read.dependencies.empty());
    EXPECT_EQ(read.errorControl, kServiceErrorNormal);

    ServiceConfig badDependency = driver;
    badDependency.dependencies = {"a/b"};
    // "a/b" is refused because each dependency must be a valid service name, and "/" is both
    // barred from names and the separator of the record's depends line.
    EXPECT_EQ(createConfigured("BadDependency", badDependency), 87u);
    ServiceConfig badErrorControl = driver;
    badErrorControl.errorControl = 7;
    // 7 is above 3, the largest error control ValidConfiguration accepts.
    EXPECT_EQ(createConfigured("BadErrorControl", badErrorControl), 87u);
}

// The two forms the update switches between, and the clearing of texts and actions.
struct FailureSettingsCase {
    const char* name;
    ServiceFailureActions actions;
    // The flag set with SetFailureActionsOnNonCrash.
    bool nonCrash;
};

// "Cleared" has a zero reset period and no actions, so it checks that an empty actions line in the
// record reads back as an empty list.
const FailureSettingsCase kFailureSettingsCases[] = {
    {"Normal", {3600, "", "", {{kScActionRestart, 30'000}, {kScActionRestart, 60'000}, {kScActionNone, 0}}}, true},
    {"Update", {3600, "", "", {{kScActionNone, 0}}}, false},
    {"TextsAndEveryType",
     {kFailureCountNeverReset,
      "going down",
      "/bin/echo failed",
      {{kScActionRunCommand, 1}, {kScActionReboot, 2}, {kScActionRestart, 3}}},
     true},
    {"Cleared", {0, "", "", {}}, false},
};

// What is set reads back, also from a manager started afresh on the records, which only root may
// read or write.
TEST_F(ServiceManagerTest, FailureActionsAndTheirFlagReadBackAndOutliveTheManager) {
    // Every case is stored before the single restart, so all of them are read from records.
    for (const FailureSettingsCase& c : kFailureSettingsCases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Create(c.name, kServiceWin32OwnProcess, "/bin/true"), 0u);
        // Something else first, so that the case's own values are a change.
        ASSERT_EQ(
            WithService(c.name,
                        [&](ServiceControlHandle service) {
                            // Reset 5, "old" texts, a single restart, then the opposite flag. A
                            // case whose own values were not stored would read back these values
                            // instead.
                            if (const uint32_t error =
                                    control_.SetFailureActions(service, {5, "old", "old", {{kScActionRestart, 9}}})) {
                                return error;
                            }
                            if (const uint32_t error = control_.SetFailureActionsOnNonCrash(service, !c.nonCrash)) {
                                return error;
                            }
                            if (const uint32_t error = control_.SetFailureActions(service, c.actions)) return error;
                            return control_.SetFailureActionsOnNonCrash(service, c.nonCrash);
                        }),
            0u);
    }
    // The restarted manager has only the records to go on.
    process_.reset();
    StartManager();
    for (const FailureSettingsCase& c : kFailureSettingsCases) {
        SCOPED_TRACE(c.name);
        ServiceFailureActions actions;
        // Starts as the opposite of the expected value, so a query that leaves it untouched fails
        // the check.
        bool nonCrash = !c.nonCrash;
        ASSERT_EQ(WithService(c.name,
                              [&](ServiceControlHandle service) {
                                  if (const uint32_t error = control_.QueryFailureActions(service, actions))
                                      return error;
                                  return control_.QueryFailureActionsOnNonCrash(service, nonCrash);
                              }),
                  0u);
        EXPECT_EQ(actions, c.actions);
        EXPECT_EQ(nonCrash, c.nonCrash);
        struct stat record {};
        // The record's file is named after the service, under state/services.
        ASSERT_EQ(stat(folder_.Utf8(std::string("state/services/") + c.name).c_str(), &record), 0);
        // Owner read and write only, as SaveRecord sets with fchmod. Only the mode is checked
        // here, not the owner.
        EXPECT_EQ(record.st_mode & 0777, 0600u);
    }
}

// The agent service's two forms, set as an update sets them, read back from the manager; the
// flush of the service's key reaches its record.
TEST_F(ServiceManagerTest, TheAgentServiceFormsReadBack) {
    // The service must exist before ConfigureServiceForUpdate can change it.
    ASSERT_EQ(Create(service::kAgentServiceName, kServiceWin32OwnProcess, "/bin/true"), 0u);
    // Armed, then normal, then armed again, so the update form must also hold when set after the
    // normal form.
    const struct {
        const char* name;
        bool armed;
        uint32_t startType;
    } cases[] = {
        {"Update", true, kServiceDemandStart},
        {"Normal", false, kServiceAutoStart},
        {"UpdateAgain", true, kServiceDemandStart},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(service::ConfigureServiceForUpdate(control_, SystemRegistry(), "/opt/qvsky", c.armed));
        ServiceConfig config;
        ServiceFailureActions actions;
        // Starts equal to c.armed, the opposite of what is expected, so a query that leaves it
        // untouched fails.
        bool nonCrash = c.armed;
        ASSERT_EQ(WithService(service::kAgentServiceName,
                              [&](ServiceControlHandle service) {
                                  if (const uint32_t error = control_.QueryConfig(service, config)) return error;
                                  if (const uint32_t error = control_.QueryFailureActions(service, actions))
                                      return error;
                                  return control_.QueryFailureActionsOnNonCrash(service, nonCrash);
                              }),
                  0u);
        EXPECT_EQ(config.startType, c.startType);
        EXPECT_EQ(config.binaryPath, "\"/opt/qvsky/QVSkyAPI\"");
        EXPECT_EQ(actions, service::AgentServiceFailureActions(c.armed));
        // The armed form turns the non-crash flag off, and the normal form turns it on.
        EXPECT_EQ(nonCrash, !c.armed);
    }
}

TEST_F(ServiceManagerTest, BadFailureActionsAreRefused) {
    ASSERT_EQ(Create("Refusing", kServiceWin32OwnProcess, "/bin/true"), 0u);
    // Stored first; every refused set that follows must leave exactly these values in place.
    const ServiceFailureActions kept{60, "", "", {{kScActionRestart, 10}}};
    const auto set = [&](const ServiceFailureActions& actions) {
        return WithService("Refusing",
                           [&](ServiceControlHandle service) { return control_.SetFailureActions(service, actions); });
    };
    const auto query = [&](const std::string& name, ServiceFailureActions& actions) {
        return WithService(
            name, [&](ServiceControlHandle service) { return control_.QueryFailureActions(service, actions); });
    };
    ASSERT_EQ(set(kept), 0u);
    const struct {
        const char* name;
        ServiceFailureActions actions;
    } cases[] = {
        {"UnknownType", {60, "", "", {{4, 10}}}},
        {"LineBreakInMessage", {60, "two\nlines", "", {}}},
        {"LineBreakInCommand", {60, "", "two\nlines", {}}},
    };
    // A record holds one key=value per line, so a line break in the message or command would split
    // the record. Such texts are refused, as is an action type the manager does not know.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(set(c.actions), kErrorInvalidParameter);
    }
    ServiceFailureActions read;
    ASSERT_EQ(query("Refusing", read), 0u);
    EXPECT_EQ(read, kept);
    // An unknown service fails when it is opened, before any query.
    EXPECT_EQ(query("Missing", read), kErrorServiceDoesNotExist);
}

// Each crash is answered by the action its count names, after that action's delay: two restarts and
// then none, as the normal form has it (with short delays); the update form takes no action at all.
TEST_F(ServiceManagerTest, CrashesTakeTheirActionsAfterTheirDelays) {
    const struct {
        const char* name;
        ServiceFailureActions actions;
        std::vector<std::optional<std::chrono::milliseconds>> restarts;  // per crash: after at least, or none
    } cases[] = {
        {"NormalForm",
         {3600, "", "", {{kScActionRestart, 150}, {kScActionRestart, 400}, {kScActionNone, 0}}},
         {150ms, 400ms, std::nullopt}},
        {"UpdateForm", {3600, "", "", {{kScActionNone, 0}}}, {std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The non-crash flag is off, so only crashes count as failures here.
        ASSERT_TRUE(StartWithFailureActions(c.name, c.actions, false));
        ASSERT_TRUE(Eventually([&] { return Status(c.name).currentState == kServiceRunning; }));
        for (size_t crash = 0; crash < c.restarts.size(); ++crash) {
            SCOPED_TRACE("crash " + std::to_string(crash + 1));
            // Read anew for each crash, since every restart runs a new process.
            const uint32_t pid = Status(c.name).processId;
            ASSERT_NE(pid, 0u);
            const auto killed = std::chrono::steady_clock::now();
            kill(static_cast<pid_t>(pid), SIGKILL);
            // The old pid leaves the status either as 0, when the service is stopped, or as a new
            // pid, when it is restarted.
            ASSERT_TRUE(Eventually([&] { return Status(c.name).processId != pid; }));
            if (!c.restarts[crash]) {
                // 500 ms is longer than any delay in these cases, so a restart would have shown by
                // now.
                std::this_thread::sleep_for(500ms);
                EXPECT_EQ(Status(c.name).currentState, kServiceStopped);
                EXPECT_EQ(Status(c.name).win32ExitCode, kErrorProcessAborted);
                continue;
            }
            ASSERT_TRUE(Eventually([&] { return Status(c.name).currentState == kServiceRunning; }));
            // Only a lower bound is checked: at least 150 ms for the first crash and 400 ms for
            // the second. Polling only adds time on top.
            EXPECT_GE(std::chrono::steady_clock::now() - killed, *c.restarts[crash]);
        }
    }
}

// A service that reports itself stopped with an error exit code failed only when the non-crash flag
// is on; a clean stop is never a failure.
TEST_F(ServiceManagerTest, AStopWithAnErrorCountsOnlyWithTheFlag) {
    // One restart 50 ms after a failure; the reset period of 3600 s keeps the failure count from
    // resetting during the test.
    const ServiceFailureActions restart{3600, "", "", {{kScActionRestart, 50}}};
    const struct {
        const char* name;
        bool nonCrash;
        std::vector<std::string> arguments;
        bool restarted;
    } cases[] = {
        {"ErrorFlagOn", true, {"--stop-with-error"}, true},
        {"ErrorFlagOff", false, {"--stop-with-error"}, false},
        {"CleanStopFlagOn", true, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(StartWithFailureActions(c.name, restart, c.nonCrash, c.arguments));
        // The clean case is stopped through the control side; the other two stop themselves
        // because of --stop-with-error.
        if (c.arguments.empty()) {
            ASSERT_TRUE(Eventually([&] { return Status(c.name).currentState == kServiceRunning; }));
            ServiceStatusProcess status;
            ASSERT_EQ(WithService(c.name,
                                  [&](ServiceControlHandle service) {
                                      return control_.Control(service, kServiceControlStop, status);
                                  }),
                      0u);
        }
        // The first run ends by itself or by the stop; a restart runs without the argument and stays.
        ASSERT_TRUE(Eventually([&] { return Status(c.name).currentState == kServiceStopped; }));
        // The restarted process runs without --stop-with-error, so it stays running.
        if (c.restarted) {
            EXPECT_TRUE(Eventually([&] { return Status(c.name).currentState == kServiceRunning; }));
        } else {
            // Well past the restart's delay, nothing has started it.
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(Status(c.name).currentState, kServiceStopped);
        }
    }
}

// Records decide what the manager runs as root: one that others may write is not loaded, and a write
// that a crash cut short is removed, never taken for a service of its own.
TEST_F(ServiceManagerTest, UnsafeAndUnfinishedRecordsAreNotLoaded) {
    // The manager is ended so that the hand-written records are read when it starts again.
    process_.reset();
    const struct {
        const char* file;
        mode_t mode;
        bool loaded;
        bool kept;
    } cases[] = {
        {"OwnerOnly", 0600, true, true},           {"ReadableByAll", 0644, true, true},
        {"WritableByTheGroup", 0660, false, true}, {"WritableByAll", 0666, false, true},
        {"Unfinished=new", 0600, false, false},
    };
    // Each record is written in the format SaveRecord uses and differs only in its mode, apart
    // from "Unfinished=new", whose name ends in the temporary suffix.
    for (const auto& c : cases) {
        const std::string path = folder_.Utf8(std::string("state/services/") + c.file);
        // The stream is a temporary object, so the file is closed at the end of this statement,
        // before chmod runs.
        std::ofstream(path) << "display=x\ntype=16\nstart=3\ncommand=/bin/true\nerror=1\n";
        // chmod sets the mode exactly, regardless of the umask in force when the file was created.
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    }
    StartManager();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(WithService(c.file, [](ServiceControlHandle) { return 0u; }),
                  c.loaded ? 0u : kErrorServiceDoesNotExist);
        // Records with group or world write access are skipped but left in place; only the
        // unfinished write is deleted.
        EXPECT_EQ(std::filesystem::exists(folder_.Utf8(std::string("state/services/") + c.file)), c.kept);
    }
}

TEST_F(ServiceManagerTest, BadRecordsAreRefused) {
    // The name is refused because it holds "/", the command because it is empty, and 0x20 because
    // it is neither a kernel driver nor an own-process service.
    EXPECT_EQ(Create("a/b", kServiceWin32OwnProcess, "/bin/true"), 123u);
    EXPECT_EQ(Create("NoProgram", kServiceWin32OwnProcess, ""), 87u);
    EXPECT_EQ(Create("BadType", 0x20, "/bin/true"), 87u);
}

}  // namespace
}  // namespace qvsky::platform
