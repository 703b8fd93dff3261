// The whole service on fakes: the records it builds from its run state, and its runs under an
// in-process service manager, with stops and controls at the moments that matter.
#include "service/core/agent_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "platform/file/file.h"
#include "platform/file_protection/file_protection.h"
#include "platform/file_write/file_write.h"
#include "platform/program_names/program_names.h"
#include "platform/win_error.h"
#include "service/common/log_reader.h"
#include "service/common/module_paths.h"
#include "service/common/program_version.h"
#include "service/common/settings/config_document.h"
#include "service/core/testing/agent_service_rig.h"

namespace qvsky::service {
namespace {

namespace ac = agent_contract;
namespace p = platform;
using testing::AgentServiceRig;

// The rig's fixed clock value; reports built by the service carry it as their time.
constexpr int64_t kNow = AgentServiceRig::kNow;

// One service name, the name the service reports for it, and how the fake manager holds that
// service.
struct NameCase {
    const char* name;
    std::u16string serviceName;
    std::string reportedName;
    bool autostart;       // as the fake manager holds the service now
    bool autostartKnown;  // the service is known to the manager
};

class ServiceNameTest : public ::testing::TestWithParam<NameCase> {};

// Before the runtime starts nothing runs and nothing is known of the device; the start-type
// operations reach the service of the reported name.
TEST_P(ServiceNameTest, SnapshotBeforeTheStartAndTheStartType) {
    const NameCase& c = GetParam();
    AgentServiceRig rig;
    // A service on the rig's fakes that has not run, so its run state is as construction left it.
    const auto service = rig.MakeService(c.serviceName);

    const AgentServiceSnapshot snapshot = service->BuildSnapshot();
    EXPECT_EQ(snapshot.platformAgentName, c.reportedName);
    EXPECT_FALSE(snapshot.agentRunning);
    // Protection counts as on before any start, while enforcement does not.
    EXPECT_TRUE(snapshot.protectionEnabled);
    EXPECT_FALSE(snapshot.enforcementAvailable);
    EXPECT_EQ(snapshot.deviceIdentity, "");
    EXPECT_EQ(snapshot.protectionPausedUntilUnixSeconds, 0);
    // Launch at startup is read from the fake manager's start type for the reported name.
    EXPECT_EQ(snapshot.launchAtStartupEnabled, c.autostart);
    EXPECT_EQ(snapshot.agentVersion, ProgramVersion());

    const ClientHealthReport health = service->BuildClientHealthReport();
    EXPECT_EQ(health.capturedAt, kNow);
    EXPECT_EQ(health.loggedOnSessions, 0u);
    EXPECT_EQ(health.runningSessions, 0u);
    EXPECT_EQ(health.lastError, 0);
    EXPECT_EQ(health.policySyncState, ac::SyncState::Idle);

    // Seeded with the opposite value, so a call that writes it shows a change.
    bool enabled = !c.autostart;
    // The return value tells whether the manager knows the service; enabled is written with the
    // answer only then, and otherwise keeps its seed, which equals c.autostart in the Unknown
    // case.
    EXPECT_EQ(service->IsServiceAutostartEnabled(service->RunState().serviceName, enabled), c.autostartKnown);
    EXPECT_EQ(enabled, c.autostart);
    EXPECT_EQ(service->SetServiceAutostart(!c.autostart), c.autostartKnown);
    if (c.autostartKnown) {
        // Turning autostart off leaves the service on demand start, and turning it on sets auto
        // start.
        EXPECT_EQ(rig.services.Get(c.reportedName).startType,
                  c.autostart ? p::kServiceDemandStart : p::kServiceAutoStart);
    }
}

// An empty name reports as QVSkyAPI and reaches that service; QVSkyOther is not held by the fake
// manager, so both start-type operations fail there.
const NameCase kNameCases[] = {
    {"Empty", u"", "QVSkyAPI", true, true},
    {"Default", u"QVSkyAPI", "QVSkyAPI", true, true},
    {"Unknown", u"QVSkyOther", "QVSkyOther", false, false},
};

// The case's name becomes the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Names, ServiceNameTest, ::testing::ValuesIn(kNameCases),
                         [](const auto& named) { return std::string(named.param.name); });

TEST(AgentServiceTest, HealthReportNeverCountsMoreRunningThanLoggedOnSessions) {
    struct Case {
        uint32_t loggedOn, running, error;
        uint32_t expectedRunning;
    };
    // Running is capped at logged on: {1, 4} reports 1 running. The error is passed through as a
    // signed number, 1008 and 5 alike.
    const Case cases[] = {
        {0, 0, 0, 0}, {3, 2, 0, 2}, {2, 2, 0, 2}, {1, 4, 0, 1}, {0, 5, 1008, 0}, {4, 1, 5, 1},
    };
    AgentServiceRig rig;
    const auto service = rig.MakeService();
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.loggedOn << " logged on, " << c.running << " running");
        // Written straight into the run state, so no session look is needed.
        service->RunState().loggedOnSessionCount = c.loggedOn;
        service->RunState().desktopSessionCount = c.running;
        service->RunState().desktopLaunchError = c.error;
        const ClientHealthReport health = service->BuildClientHealthReport();
        EXPECT_EQ(health.loggedOnSessions, c.loggedOn);
        EXPECT_EQ(health.runningSessions, c.expectedRunning);
        EXPECT_EQ(health.lastError, static_cast<int32_t>(c.error));
    }
}

TEST(AgentServiceTest, PauseDeadlineInTheSnapshot) {
    struct Case {
        const char* name;
        int64_t stored;
        int64_t reported;
    };
    // A stored deadline is reported only while it lies after now: kNow itself and anything earlier
    // give 0. -1 means until resumed, and every negative value is reported as -1.
    const Case cases[] = {
        {"none", 0, 0},
        {"just passed", kNow - 1, 0},
        {"ends now", kNow, 0},
        {"next second", kNow + 1, kNow + 1},
        {"until resumed", -1, -1},
        {"any negative", -42, -1},
    };
    AgentServiceRig rig;
    const auto service = rig.MakeService();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service->RunState().protectionPausedUntil = c.stored;
        const AgentServiceSnapshot snapshot = service->BuildSnapshot();
        EXPECT_EQ(snapshot.protectionPausedUntilUnixSeconds, c.reported);
        // Without a driver connection the enforcement is never available, paused or not.
        EXPECT_FALSE(snapshot.enforcementAvailable);
    }
}

// A connected driver counts as enforcement only once the work loop has the policy cache in it: a
// cache that cannot be opened leaves the driver without the list, and so does protection switched
// off and on again (the driver emptied) until a pass has loaded it again.
TEST(AgentServiceTest, EnforcementNeedsTheCacheInTheConnectedDriver) {
    AgentServiceRig rig;
    const auto service = rig.MakeService();
    PolicySyncStatus& sync = service->RunState().policySync;
    // The device opened by the switch is the driver manager's first generation.
    service->SetProtectionEnabled(true);
    // Says the driver of generation 1 was loaded with the cache.
    sync.driverCacheGeneration = 1;
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "cache held" : "no cache held");
        sync.driverHoldsCache = held;
        // With the generations matching, only the held flag decides.
        EXPECT_EQ(service->BuildSnapshot().enforcementAvailable, held);
    }
    service->SetProtectionEnabled(false);
    service->SetProtectionEnabled(true);
    // The second switch-on opened generation 2, so the cache recorded for generation 1 no longer
    // counts.
    EXPECT_FALSE(service->BuildSnapshot().enforcementAvailable);
    sync.driverCacheGeneration = 2;
    // A pass that records generation 2 makes enforcement available again.
    EXPECT_TRUE(service->BuildSnapshot().enforcementAvailable);
}

TEST(AgentServiceTest, AnyNumberOfSyncRequestsIsTakenOnce) {
    AgentServiceRig rig;
    const auto service = rig.MakeService();
    for (const int requests : {0, 1, 2, 5}) {
        SCOPED_TRACE(requests);
        // Each request is accepted, however many come before a take.
        for (int i = 0; i < requests; ++i) EXPECT_TRUE(service->SyncRequest());
        // The first take sees any pending request and clears it; a second take finds none. With 0
        // requests both takes are false.
        EXPECT_EQ(service->SyncRequestTaker(), requests > 0);
        EXPECT_FALSE(service->SyncRequestTaker());
        // Each request wakes the work loop.
        EXPECT_EQ(service->RunState().wakeRequested.exchange(false), requests > 0);
    }
}

// Each look at the sessions stores its counts and its error for the health report.
TEST(AgentServiceTest, DesktopSessionsFeedTheHealthReport) {
    AgentServiceRig rig;
    const auto service = rig.MakeService();
    // Where the service looks for the desktop program; the steps create the file there.
    const std::string desktop = service->DesktopProgramPath();
    struct Step {
        const char* name;
        std::function<void()> change;
        uint32_t error, loggedOn, running;
    };
    // The steps share one rig, so each change stays in force for the later steps. Not LocalSystem
    // gives access denied, and back as LocalSystem the missing program gives file not found. With
    // two active sessions and a user name only for session 1, one is logged on and one runs the
    // program. A listing error of 1717 is stored as is, with both counts 0.
    const Step steps[] = {
        {"not LocalSystem", [&] { rig.sessions.localSystem = false; }, p::kErrorAccessDenied, 0, 0},
        {"the same again", [] {}, p::kErrorAccessDenied, 0, 0},
        {"desktop program missing", [&] { rig.sessions.localSystem = true; }, p::kErrorFileNotFound, 0, 0},
        {"running in the one signed-in session",
         [&] {
             ASSERT_TRUE(p::AppendToFile(desktop, "program"));
             rig.sessions.sessions = {{1, p::SessionState::Active}, {2, p::SessionState::Active}};
             rig.sessions.userNames[1] = "alice";
             // The desktop program runs in session 1, so nothing needs starting there.
             rig.sessions.AddProcess({p::kDesktopProgramFileName, 1, desktop});
         },
         0, 1, 1},
        {"sessions cannot be listed", [&] { rig.sessions.enumerateError = 1717; }, 1717, 0, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        // Each look stores its error and counts, replacing those of the look before.
        service->EnsureDesktopSessions();
        EXPECT_EQ(service->RunState().desktopLaunchError.load(), step.error);
        const ClientHealthReport health = service->BuildClientHealthReport();
        EXPECT_EQ(health.lastError, static_cast<int32_t>(step.error));
        EXPECT_EQ(health.loggedOnSessions, step.loggedOn);
        EXPECT_EQ(health.runningSessions, step.running);
    }
}

// The service log written into the test's own folder while it lives; the former place afterwards.
class ScopedLogFolder {
public:
    // The current module path is saved before the log is pointed at the test's folder; the
    // destructor points it back at the saved path.
    explicit ScopedLogFolder(const std::string& programPath) : previous_(ModuleFilePath()) {
        InitLogFilePath(programPath);
    }
    ~ScopedLogFolder() { InitLogFilePath(previous_); }
    // Copying is deleted, so the restore runs once, from a single object.
    ScopedLogFolder(const ScopedLogFolder&) = delete;
    ScopedLogFolder& operator=(const ScopedLogFolder&) = delete;

private:
    const std::string previous_;
};

// The desktop launch's lines of the service log, oldest first.
std::vector<std::string> DesktopLaunchLines() {
    std::vector<std::string> lines;
    for (const ac::LogEntry& entry : ReadLogEntries(kMaxLogEntries)) {
        // ReadLogEntries gives the newest entry first; inserting at the front turns the list
        // oldest first. Only messages starting with the prefix are kept.
        if (entry.message.rfind("The desktop program", 0) == 0) lines.insert(lines.begin(), entry.message);
    }
    return lines;
}

// A look at the sessions logs a line only when its error differs from the last look's: a new
// failure with its number, and the first success after a failure.
TEST(AgentServiceTest, DesktopLaunchLogsOnlyWhenTheErrorChanges) {
    AgentServiceRig rig;
    const ScopedLogFolder logFolder(rig.folder.Utf8("QVSkyAPI"));
    const auto service = rig.MakeService();
    // Debug mode is on, yet only the prefixed launch lines are compared.
    service->RunState().debugMode.store(true);
    const std::string desktop = service->DesktopProgramPath();
    const std::string failed = "The desktop program could not be started in a user session: error ";
    const std::string again = "The desktop program starts in the user sessions again";
    struct Step {
        const char* name;
        std::function<void()> change;
        std::string line;  // empty: no line
    };
    // A line comes only when the error differs from the last look's: 2, then nothing for the same
    // 2, 5, and 2 again because the 5 came between. Success after a failure logs once, staying
    // successful logs nothing, and 1717 logs as a new failure. Errors 2 and 5 are the
    // file-not-found and access-denied cases of the test before.
    const Step steps[] = {
        {"desktop program missing", [] {}, failed + "2"},
        {"the same failure again", [] {}, ""},
        {"another failure", [&] { rig.sessions.localSystem = false; }, failed + "5"},
        {"the first failure back", [&] { rig.sessions.localSystem = true; }, failed + "2"},
        {"running in the signed-in session",
         [&] {
             ASSERT_TRUE(p::AppendToFile(desktop, "program"));
             rig.sessions.sessions = {{1, p::SessionState::Active}};
             rig.sessions.userNames[1] = "alice";
             rig.sessions.AddProcess({p::kDesktopProgramFileName, 1, desktop});
         },
         again},
        {"still running", [] {}, ""},
        {"sessions cannot be listed", [&] { rig.sessions.enumerateError = 1717; }, failed + "1717"},
    };
    std::vector<std::string> expected;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        service->EnsureDesktopSessions();
        // The expected list only grows, since every call reads all launch lines logged so far.
        if (!step.line.empty()) expected.push_back(step.line);
        EXPECT_EQ(DesktopLaunchLines(), expected);
    }
}

// Runs the service; once it reports RUNNING, the manager's thread runs `whileRunning`, then a stop.
void RunUntilStopped(AgentServiceRig& rig, AgentService& service, const std::function<void()>& whileRunning) {
    // The hook runs on the manager's thread once RUNNING is reported, and the stop is queued after
    // it.
    rig.host.whileRunning = whileRunning;
    rig.host.controlsWhenRunning = {{p::kServiceControlStop, 0, 0}};
    service.RunService(
        [&service](const p::ServiceControlEvent& event) { return service.HandleServiceControl(event.control, 10000); });
    // Waits for the manager's delivery thread, so whatever the hook wrote is in place when this
    // returns.
    rig.host.JoinDelivery();
}

TEST(AgentServiceTest, DiagnosticsNeverCarryTheCredential) {
    struct Case {
        const char* name;
        std::string credential;
        bool configured;
    };
    // With no credential the status says none is configured; the configured one must never appear
    // in the text.
    const Case cases[] = {
        {"none", "", false},
        {"configured", "Secret-Credential-7f3a9", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentServiceRig rig;
        ASSERT_TRUE(p::AppendToFile(rig.folder.Utf8(std::string(kConfigFileName)),
                                    R"({"clientCredential":")" + c.credential + R"("})"));
        AgentService service(u"QVSkyAPI", rig.Environment());
        std::string text;
        // Seeded with the opposite value, so the status read in the hook shows.
        bool configured = !c.configured;
        RunUntilStopped(rig, service, [&] {
            text = service.BuildDiagnosticsText();
            // Read while running: reservedFlag tells whether a credential is configured.
            configured = service.GetAgentStatus().reservedFlag;
        });
        // The credential did reach the service: the status says one is configured.
        EXPECT_EQ(configured, c.configured);
        // A search for the credential's leading part is enough to find any copy of it.
        EXPECT_EQ(text.find("Secret-Credential"), std::string::npos);
        const std::string target = std::string("update.target=") + p::kSetupProgramFileName + "\n";
        for (const std::string& line :
             {std::string("cloud.endpoint=127.0.0.9\n"), target, std::string("update.signatureRequired=true\n"),
              std::string("update.signerJurisdictionCountry=SE\n"),
              std::string("update.signerOrganizationNumber=559123-4567\n"), std::string("agentRunning=true\n"),
              std::string(c.configured ? "clientCredential=configured\n" : "clientCredential=\n")}) {
            EXPECT_NE(text.find(line), std::string::npos) << line;
        }
        // Only the key is checked; the path itself depends on the rig's folder.
        EXPECT_NE(text.find("config.path="), std::string::npos);
    }
}

// What the service cannot use of its configuration, and a start it refuses, reach the log whatever
// the debug mode: the configuration that would turn debug mode on is what is broken.
struct BrokenConfigCase {
    const char* name;
    std::function<void(const std::string& path)> make;  // puts what the case has in the file's place
    bool systemProtection;                              // the platform's own file protection instead of the fake
    std::vector<std::string> lines;                     // each begins a line of the log
    uint32_t exitCode;                                  // of the STOPPED report
};

// Each case runs the service from start to stop, then checks the STOPPED exit and the log.
class BrokenConfigTest : public ::testing::TestWithParam<BrokenConfigCase> {};

TEST_P(BrokenConfigTest, SaysSoInTheLogWhateverTheDebugMode) {
    const BrokenConfigCase& c = GetParam();
    AgentServiceRig rig;
    const ScopedLogFolder logFolder(rig.folder.Utf8("QVSkyAPI"));
    const std::string path = rig.folder.Utf8(std::string(kConfigFileName));
    // Puts a file, a folder or nothing at the configuration's path.
    c.make(path);
    AgentServiceEnvironment environment = rig.Environment();
    // The platform's own protection is used, so it is the real hardening that meets the folder.
    if (c.systemProtection) environment.fileProtection = &p::SystemFileProtection();
    AgentService service(u"QVSkyAPI", environment);
    RunUntilStopped(rig, service, [] {});

    // Only the Folder case refuses the start; every other broken configuration still runs and
    // stops with 0.
    EXPECT_EQ(rig.host.Statuses().back().win32ExitCode, c.exitCode);
    const std::vector<ac::LogEntry> entries = ReadLogEntries(kMaxLogEntries);
    for (const std::string& line : c.lines) {
        // Each expected text must begin some entry of the log.
        EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const ac::LogEntry& entry) {
            return entry.message.rfind(line, 0) == 0;
        })) << line;
    }
    // None of these lines may come out in the Debug category, since debug mode may never have been
    // read.
    for (const ac::LogEntry& entry : entries) EXPECT_NE(entry.category, "Debug") << entry.message;
}

// Asserts inside a void helper, so a failed write ends only this call while the test goes on.
void WriteConfig(const std::string& path, std::string_view content) { ASSERT_TRUE(p::AppendToFile(path, content)); }

// The two prefixes the configuration reader gives its failures; the cases append what each one
// adds.
const std::string kParseFailed = "ConfigManager: Failed to parse config file - ";
const std::string kReadFailed = "ConfigManager: Error reading config file - ";

// Missing, unreadable, cut short, empty, mistyped and out-of-range files, and a file without a
// credential, are logged and the run goes on. A folder in the file's place makes hardening fail
// and the start is refused.
const BrokenConfigCase kBrokenConfigCases[] = {
    {"Missing", [](const std::string&) {}, false, {"ConfigManager: Config file not found at "}, 0},
    {"NotText",
     [](const std::string& path) { WriteConfig(path, std::string("\xff\xfe{\0\x01", 5)); },
     false,
     {kParseFailed, "ConfigManager: Malformed configuration was left unchanged at "},
     0},
    {"Truncated",
     [](const std::string& path) { WriteConfig(path, R"({"clientCredential":"key","debugMode":tr)"); },
     false,
     {kParseFailed},
     0},
    {"Empty", [](const std::string& path) { WriteConfig(path, ""); }, false, {kParseFailed}, 0},
    {"Mistyped",
     [](const std::string& path) { WriteConfig(path, R"({"clientCredential":"key","debugMode":"yes"})"); },
     false,
     {kReadFailed},
     0},
    {"OutOfRange",
     [](const std::string& path) {
         // 4097 lies outside the supported range, so the reader rejects the whole file.
         WriteConfig(path, R"({"clientCredential":"key","rdpBruteForceProtection":{"maxTrackedAddresses":4097}})");
     },
     false,
     {kReadFailed + "rdpBruteForceProtection.maxTrackedAddresses is outside the supported range"},
     0},
    {"NoCredential",
     [](const std::string& path) { WriteConfig(path, R"({"debugMode":false})"); },
     false,
     {"ConfigManager: No client credential is configured"},
     0},
    {"Folder",
     [](const std::string& path) { ASSERT_EQ(p::CreateFolder(path), 0u); },
     true,
     {"Refusing to harden config path because it is a directory: ",
      "AgentService: The start was refused: failed to harden service configuration file ACL"},
     p::kErrorServiceSpecificError},
};

INSTANTIATE_TEST_SUITE_P(Cases, BrokenConfigTest, ::testing::ValuesIn(kBrokenConfigCases),
                         [](const auto& named) { return std::string(named.param.name); });

// ---- Runs under the in-process service manager.

enum class Moment {
    kWhenRunning,         // sent from another thread once RUNNING was reported
    kDuringRuntimeStart,  // while the runtime computes the identity, before it sets the flags
    kAfterRuntimeStart,   // after the runtime and the pipes started, before the start check
    kNever,
};

// What stands in the start's way: a pipe name another server holds, or protection of the
// configuration file refused.
enum class Obstacle { kNone, kControlPipeTaken, kEventPipeTaken, kConfigAclRefused };

struct ControlCase {
    uint32_t control;
    uint32_t result;
};

struct LifecycleCase {
    const char* name;
    Moment stop;
    Obstacle obstacle = Obstacle::kNone;
    std::vector<uint32_t> states;  // every state reported, in order
    uint32_t exitCode = 0;         // of the STOPPED report
    std::vector<ControlCase> controlsWhileRunning{};
    // Whether the run state holds a device identity at the end, which only a started runtime gives
    // it.
    bool runtimeStarted = true;
};

// gtest prints a parameter through this, so failures name the case.
void PrintTo(const LifecycleCase& c, std::ostream* out) { *out << c.name; }

class LifecycleTest : public ::testing::TestWithParam<LifecycleCase> {};

// Starts and at once stops a server on the rig's pipe name; true when the name could be taken.
bool PipeNameFree(AgentServiceRig& rig, bool control) {
    if (control) {
        ControlPipeSettings settings;
        settings.pipeName = rig.controlPipeName;
        AgentControlPipeServer server({}, {}, settings, rig.peers);
        const bool started = server.Start();
        server.Stop();
        return started;
    }
    EventPipeSettings settings;
    settings.pipeName = rig.eventPipeName;
    AgentEventPipeServer server({}, settings, rig.peers);
    const bool started = server.Start();
    server.Stop();
    return started;
}

// Whether a second server starts on a name another one holds (Wine does not refuse it).
bool PipeNameTakenTwice(AgentServiceRig& rig, bool control) {
    if (control) {
        ControlPipeSettings settings;
        settings.pipeName = rig.controlPipeName;
        AgentControlPipeServer first({}, {}, settings, rig.peers);
        AgentControlPipeServer second({}, {}, settings, rig.peers);
        // The second start is tried only when the first started.
        const bool both = first.Start() && second.Start();
        second.Stop();
        first.Stop();
        return both;
    }
    EventPipeSettings settings;
    settings.pipeName = rig.eventPipeName;
    AgentEventPipeServer first({}, settings, rig.peers);
    AgentEventPipeServer second({}, settings, rig.peers);
    const bool both = first.Start() && second.Start();
    second.Stop();
    first.Stop();
    return both;
}

TEST_P(LifecycleTest, Run) {
    const LifecycleCase& c = GetParam();
    AgentServiceRig rig;
    const p::ServiceControlEvent stop{p::kServiceControlStop, 0, 0};
    AgentServiceEnvironment environment = rig.Environment();
    if (c.stop == Moment::kDuringRuntimeStart) {
        // The stop is sent from inside the identity step, which still returns a 64-character
        // identity so the runtime start can go on.
        environment.identity = [&rig, stop] {
            rig.host.SendControl(stop);
            return std::string(64, 'c');
        };
    }
    if (c.stop == Moment::kAfterRuntimeStart) {
        // The captured flag is mutable, so the stop is sent only at the first launch.
        rig.hookedSessions.onLaunch = [&rig, stop, sent = false]() mutable {
            if (!std::exchange(sent, true)) rig.host.SendControl(stop);
        };
    }
    std::unique_ptr<AgentControlPipeServer> controlBlocker;
    std::unique_ptr<AgentEventPipeServer> eventBlocker;
    if (c.obstacle == Obstacle::kControlPipeTaken || c.obstacle == Obstacle::kEventPipeTaken) {
        const bool control = c.obstacle == Obstacle::kControlPipeTaken;
        // The blocker must be able to hold the name, and must keep others from it; otherwise the
        // case is skipped.
        ASSERT_TRUE(PipeNameFree(rig, control));
        if (PipeNameTakenTwice(rig, control)) GTEST_SKIP() << "this backend lets a second server take a pipe's name";
    }
    if (c.obstacle == Obstacle::kControlPipeTaken) {
        ControlPipeSettings settings;
        settings.pipeName = rig.controlPipeName;
        controlBlocker =
            std::make_unique<AgentControlPipeServer>(ControlRequestHandler{}, LogCallback{}, settings, rig.peers);
        // The blocker holds the name through the whole run and is released only after the run is
        // checked.
        ASSERT_TRUE(controlBlocker->Start());
    }
    if (c.obstacle == Obstacle::kEventPipeTaken) {
        EventPipeSettings settings;
        settings.pipeName = rig.eventPipeName;
        eventBlocker = std::make_unique<AgentEventPipeServer>(LogCallback{}, settings, rig.peers);
        ASSERT_TRUE(eventBlocker->Start());
    }
    if (c.obstacle == Obstacle::kConfigAclRefused) {
        ASSERT_TRUE(p::AppendToFile(rig.folder.Utf8(std::string(kConfigFileName)), "{}"));
        // The same refusal as in the host tests: the run ends before the runtime starts.
        rig.protection.SetResult({p::FileProtectionStatus::ApplyFailed, 5});
    }
    AgentService service(u"QVSkyAPI", environment);

    size_t statusesBeforeControls = 0;
    if (c.stop == Moment::kWhenRunning) {
        // The number of reports at RUNNING, taken before any queued control is delivered.
        rig.host.whileRunning = [&] { statusesBeforeControls = rig.host.Statuses().size(); };
        for (const ControlCase& control : c.controlsWhileRunning) {
            rig.host.controlsWhenRunning.push_back({control.control, 0, 0});
        }
        // The stop comes last, so every other control is answered while the service runs.
        rig.host.controlsWhenRunning.push_back(stop);
    }
    service.RunService(
        [&service](const p::ServiceControlEvent& event) { return service.HandleServiceControl(event.control, 10000); });
    rig.host.JoinDelivery();

    std::vector<uint32_t> states;
    for (const p::ServiceStatus& s : rig.host.Statuses()) states.push_back(s.currentState);
    EXPECT_EQ(states, c.states);
    const auto statuses = rig.host.Statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().currentState, p::kServiceStopped);
    EXPECT_EQ(statuses.back().win32ExitCode, c.exitCode);
    // The stop control's report: pending, with the stop's wait hint.
    const auto stopPending = std::find_if(statuses.begin(), statuses.end(), [](const p::ServiceStatus& s) {
        return s.currentState == p::kServiceStopPending;
    });
    if (stopPending != statuses.end()) {
        EXPECT_EQ(stopPending->waitHint, 10000u);
        EXPECT_EQ(stopPending->win32ExitCode, 0u);
    }

    std::vector<uint32_t> expectedResults;
    for (const ControlCase& control : c.controlsWhileRunning) expectedResults.push_back(control.result);
    if (c.stop == Moment::kWhenRunning) {
        // The stop is answered with 0, after the listed controls.
        expectedResults.push_back(0);  // the stop's
        // No control while running reports a status: the stop's report is the first after them.
        EXPECT_EQ(static_cast<size_t>(stopPending - statuses.begin()), statusesBeforeControls);
    }
    EXPECT_EQ(rig.host.ControlResults(), expectedResults);

    // Whatever the run started was stopped before the teardown: no worker to join, both pipe
    // names free again, the running flags clear.
    EXPECT_FALSE(service.RunState().blockNotificationWorker.joinable());
    // The flags are cleared as well as the worker being joined, whichever way the run ended.
    EXPECT_FALSE(service.RunState().serviceRunning.load());
    EXPECT_FALSE(service.RunState().workerRunning.load());
    controlBlocker.reset();
    eventBlocker.reset();
    // The blockers are gone, so only a server of the service could still hold a name here.
    EXPECT_TRUE(PipeNameFree(rig, true));
    EXPECT_TRUE(PipeNameFree(rig, false));
    // The identity is set exactly when the runtime started; only the refused protection ends the
    // run before that.
    EXPECT_EQ(service.RunState().DeviceIdentity().empty(), !c.runtimeStarted);
}

// A stop during the start skips RUNNING and still passes through STOP_PENDING; a taken pipe name
// ends in STOPPED without it. Both cases end with 1066, the same exit as the refused protection,
// which the host test names kErrorServiceSpecificError.
const LifecycleCase kLifecycleCases[] = {
    {"StopWhileRunning",
     Moment::kWhenRunning,
     Obstacle::kNone,
     {p::kServiceStartPending, p::kServiceStartPending, p::kServiceRunning, p::kServiceStopPending, p::kServiceStopped},
     0,
     {{p::kServiceControlInterrogate, 0},
      {p::kServiceControlSessionChange, 0},
      {p::kServiceControlPause, 120},
      {p::kServiceControlShutdown, 120},
      {0x80, 120}}},
    {"StopDuringTheRuntimeStart",
     Moment::kDuringRuntimeStart,
     Obstacle::kNone,
     {p::kServiceStartPending, p::kServiceStartPending, p::kServiceStopPending, p::kServiceStopped},
     1066},
    {"StopBetweenRuntimeStartAndStartCheck",
     Moment::kAfterRuntimeStart,
     Obstacle::kNone,
     {p::kServiceStartPending, p::kServiceStartPending, p::kServiceStopPending, p::kServiceStopped},
     1066},
    {"ControlPipeNameTaken",
     Moment::kNever,
     Obstacle::kControlPipeTaken,
     {p::kServiceStartPending, p::kServiceStartPending, p::kServiceStopped},
     1066},
    {"EventPipeNameTaken",
     Moment::kNever,
     Obstacle::kEventPipeTaken,
     {p::kServiceStartPending, p::kServiceStartPending, p::kServiceStopped},
     1066},
    {"ConfigurationFileCannotBeProtected",
     Moment::kNever,
     Obstacle::kConfigAclRefused,
     {p::kServiceStartPending, p::kServiceStartPending, p::kServiceStopped},
     1066,
     {},
     false},
};

INSTANTIATE_TEST_SUITE_P(Moments, LifecycleTest, ::testing::ValuesIn(kLifecycleCases),
                         [](const auto& named) { return std::string(named.param.name); });

// Stops and interrogations from several threads at once while the service runs and stops: each
// report is whole, the check points of the pending reports grow, and nothing follows STOPPED.
TEST(AgentServiceConcurrencyTest, ControlsFromManyThreadsDuringTheStop) {
    AgentServiceRig rig;
    AgentService service(u"QVSkyAPI", rig.Environment());
    std::vector<std::thread> senders;
    // Four threads with twenty controls each; the (i + t) parity alternates stop and interrogate,
    // so threads begin on different controls.
    rig.host.whileRunning = [&] {
        for (int t = 0; t < 4; ++t) {
            senders.emplace_back([&rig, t] {
                for (int i = 0; i < 20; ++i) {
                    const uint32_t control = (i + t) % 2 == 0 ? p::kServiceControlStop : p::kServiceControlInterrogate;
                    // Every control is answered 0, including the stops after the first and those
                    // that come as the run ends.
                    EXPECT_EQ(rig.host.SendControl({control, 0, 0}), 0u);
                }
            });
        }
    };
    service.RunService(
        [&service](const p::ServiceControlEvent& event) { return service.HandleServiceControl(event.control, 10000); });
    rig.host.JoinDelivery();
    for (std::thread& sender : senders) sender.join();

    const auto statuses = rig.host.Statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().currentState, p::kServiceStopped);
    EXPECT_EQ(statuses.back().win32ExitCode, 0u);
    uint32_t lastCheckPoint = 0;
    // The last report is left out: only the reports before it must not be STOPPED.
    for (size_t i = 0; i + 1 < statuses.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(statuses[i].currentState, p::kServiceStopped);
        if (statuses[i].currentState == p::kServiceStopPending) {
            // Across threads, each stop-pending report has a higher check point than the one
            // before it.
            EXPECT_GT(statuses[i].checkPoint, lastCheckPoint);
            lastCheckPoint = statuses[i].checkPoint;
        }
    }
}

}  // namespace
}  // namespace qvsky::service
