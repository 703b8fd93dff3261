// The service program itself on Linux, end to end: QVSkyAPI in a module folder of its own under a
// stand-in service manager of the test's own, beside the driver host as the driver's service, with
// the cloud host pointing at the test cloud, which publishes a small blocklist. Started, it syncs the
// list into the driver and reads "Protected"; a DNS query for a listed name is refused and reaches
// the block history and the event pipe with its country; ten failed logons written into the event
// log quarantine their address in the driver; the protection switch empties and reloads the driver,
// a pause reads "Paused" and a session change wakes a pass. Stopped, it ends with exit code 0 in
// time, leaves no process behind, stops the driver service and leaves its configuration file to
// root alone. Every wait is for a condition; the work loop's passes come through its wake.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "driver/host/injection_socket.h"
#include "driver/kernel/message_socket.h"
#include "driver/testing/traffic_builders.h"
#include "platform/file/file.h"
#include "platform/service_manager/service_manager_linux.h"
#include "platform/testing/test_support.h"
#include "platform/text/text.h"
#include "service/cloud/persistent_policy_cache.h"
#include "service/cloud/status_api.h"
#include "service/cloud/testing/sync_cycle_rig.h"
#include "service/common/settings/config_document.h"
#include "service/common/testing/test_cloud_client.h"
#include "service/enforcement/driver_interface.h"
#include "service/enforcement/driver_service.h"
#include "service/enforcement/testing/driver_host_service.h"

namespace qvsky::service {
namespace {

using namespace std::chrono_literals;
namespace p = platform;
namespace host = driver_host;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kPatienceMs = 60'000;
// The logon monitor reads the event log every 10 s.
constexpr auto kQuarantinePatience = 30s;
// The wait hint of the stop control's STOP_PENDING report.
constexpr auto kStopBound = 10s;
constexpr char kServiceName[] = "QVSkyAPI";
constexpr char kListedName[] = "blocked-service.example";
constexpr char kListedAddress[] = "203.0.113.45";
constexpr char kAttacker[] = "198.51.100.23";
constexpr char kNeighbour[] = "198.51.100.24";
constexpr char kDataPath[] = "/v4/client/data";
constexpr uint32_t kSessionLogon = 5;

// Runs a command line and gathers what it prints; `ok` when it exits 0.
struct Output {
    bool ok = false;
    std::string text;
};

Output RunCommand(const std::string& command) {
    Output output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.text.append(buffer, got);
    output.ok = pclose(pipe) == 0;
    return output;
}

// The value of the line "key=value" of a pipe client's answer; empty when there is none.
std::string Field(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return {};
}

bool Await(const std::function<bool()>& condition, std::chrono::milliseconds patience = 20s) {
    const auto until = Clock::now() + patience;
    while (!condition()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The event pipe client in the background: its lines as they come, until the pipe ends.
class EventLines {
public:
    explicit EventLines(const std::string& command) : pipe_(popen(command.c_str(), "r")) {
        if (pipe_ != nullptr) reader_ = std::thread([this] { Read(); });
    }
    ~EventLines() {
        if (reader_.joinable()) reader_.join();
        if (pipe_ != nullptr) pclose(pipe_);
    }
    EventLines(const EventLines&) = delete;
    EventLines& operator=(const EventLines&) = delete;

    // The first line containing `part`; empty when none came within the patience.
    std::string AwaitLine(const std::string& part, std::chrono::milliseconds patience = 20s) {
        std::unique_lock lock(mutex_);
        std::string found;
        changed_.wait_for(lock, patience, [&] {
            for (const std::string& line : lines_) {
                if (line.find(part) != std::string::npos) found = line;
            }
            return !found.empty() || ended_;
        });
        return found;
    }

private:
    void Read() {
        char line[8192];
        while (std::fgets(line, sizeof line, pipe_) != nullptr) {
            const std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
            changed_.notify_all();
        }
        const std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    FILE* pipe_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

class ServiceProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto cloud = testing::TestCloudHost();
        if (!cloud) GTEST_SKIP() << "no test cloud in this run (QVSKY_TEST_CLOUD)";
        ASSERT_TRUE(testing::TestCloudReset());
        ASSERT_TRUE(testing::TestCloudCommand("publish", std::string(kListedName) + " de\n" + kListedAddress + "\n"));
        setenv("QVSKY_RUNTIME_DIR", folder_.Utf8("run").c_str(), 1);
        setenv("QVSKY_STATE_DIR", folder_.Utf8("state").c_str(), 1);
        setenv("QVSKY_CLOUD_HOST", p::Utf16ToUtf8(*cloud).c_str(), 1);
        // The service's own module folder: its configuration, cache and history land there.
        apiFolder_ = folder_.Utf8("api");
        std::filesystem::create_directories(p::test::PathFromUtf8(apiFolder_));
        programPath_ = folder_.Utf8("api/QVSkyAPI");
        configPath_ = apiFolder_ + "/" + std::string(kConfigFileName);
        std::filesystem::copy_file(p::test::PathFromUtf8(QVSKY_API_PROGRAM), p::test::PathFromUtf8(programPath_));
        ASSERT_TRUE(p::AppendToFile(configPath_, std::string(R"({"clientCredential":")") + testing::kTestCredential +
                                                      R"("})"));
        managerProcess_ = std::make_unique<p::ServiceManagerProcess>(QVSKY_SERVICE_MANAGER_PROGRAM);
        ASSERT_TRUE(managerProcess_->Running());
        ASSERT_NO_FATAL_FAILURE(testing::RegisterDriverHostService(control_, manager_));
        p::ScopedServiceControlHandle api(control_);
        ASSERT_EQ(control_.Create(manager_.Get(), kServiceName, kServiceName, p::kServiceAllAccess,
                                  p::kServiceWin32OwnProcess, p::kServiceDemandStart, programPath_, api.Out()),
                  0u);
    }

    void TearDown() override {
        injection_.reset();
        driver_.reset();
        managerProcess_.reset();
        events_.reset();
        unsetenv("QVSKY_RUNTIME_DIR");
        unsetenv("QVSKY_STATE_DIR");
        unsetenv("QVSKY_CLOUD_HOST");
    }

    p::ServiceStatusProcess Status(const std::string& name) {
        p::ScopedServiceControlHandle service(control_);
        p::ServiceStatusProcess status;
        if (control_.Open(manager_.Get(), name, p::kServiceAllAccess, service.Out()) != 0) return status;
        control_.QueryStatus(service.Get(), status);
        return status;
    }

    uint32_t Send(const std::string& name, uint32_t control) {
        p::ScopedServiceControlHandle service(control_);
        p::ServiceStatusProcess status;
        const uint32_t opened = control_.Open(manager_.Get(), name, p::kServiceAllAccess, service.Out());
        if (opened != 0) return opened;
        return control == 0 ? control_.Start(service.Get(), {}) : control_.Control(service.Get(), control, status);
    }

    bool AwaitState(const std::string& name, uint32_t state) {
        return Await([&] { return Status(name).currentState == state; }, std::chrono::milliseconds(kPatienceMs));
    }

    // One control request through the pipe client, as the desktop sends it.
    Output Ask(const std::string& words) {
        return RunCommand(std::string(QVSKY_PIPE_CLIENT_PROGRAM) + " --wait 20000 " + words + " 2>&1");
    }

    bool AwaitStatusText(const std::string& text) {
        return Await([&] { return Field(Ask("status").text, "statusText") == text; });
    }

    // The driver's hash counts, from a handle of the test's own on the driver host's device.
    std::pair<uint32_t, uint32_t> DriverCounts() {
        _HASH_COUNTS counts{};
        if (!driver_->GetHashCounts(counts)) return {0xFFFFFFFF, 0xFFFFFFFF};
        return {counts.IpItems, counts.DomainItems};
    }

    uint32_t LiveRules() {
        _IP_RULE_COUNTS counts{};
        return driver_->GetIpRuleCounts(counts) ? counts.LiveRules : 0xFFFFFFFF;
    }

    // The entries of the service's cache file; it can be opened only while the service does not run.
    std::pair<uint32_t, uint32_t> CacheCounts() {
        WindowsPersistentPolicyCache backend(apiFolder_, nullptr);
        const auto cache = backend.CreateCache();
        if (!cache->OpenExisting(backend.CachePath()) || !cache->Validate()) return {0, 0};
        return {cache->IpCount(), cache->DomainCount()};
    }

    bool NamePermitted(const std::string& name) {
        const auto endpoints = host::MakeAttempt(host::ConnectionDirection::Outbound, "192.168.1.20", 50001,
                                                 "192.0.2.53", 53, 17);
        const auto verdict = host::SendDatagram(*injection_, endpoints, qvwarden_test::DnsQuery({name}));
        EXPECT_TRUE(verdict.has_value());
        return verdict && verdict->permitted;
    }

    bool InboundPermitted(const char* remote) {
        const auto verdict = host::SendInjection(
            *injection_, host::MakeAttempt(host::ConnectionDirection::Inbound, "10.0.0.5", 3389, remote, 51000));
        EXPECT_TRUE(verdict.has_value());
        return verdict && verdict->permitted;
    }

    p::test::TempFolder folder_;
    std::string apiFolder_;
    std::string programPath_;
    std::string configPath_;
    std::unique_ptr<p::ServiceManagerProcess> managerProcess_;
    p::IServiceControl& control_ = p::SystemServiceControl();
    p::ScopedServiceControlHandle manager_{control_};
    std::unique_ptr<DriverInterface> driver_;
    std::unique_ptr<kernel::MessageClient> injection_;
    std::unique_ptr<EventLines> events_;
};

TEST_F(ServiceProgramTest, StartsBlocksQuarantinesSwitchesAndStopsCleanly) {
    ASSERT_EQ(Send(kServiceName, 0), 0u);
    ASSERT_TRUE(AwaitState(kServiceName, p::kServiceRunning));
    const uint32_t processId = Status(kServiceName).processId;
    EXPECT_NE(processId, 0u);
    events_ = std::make_unique<EventLines>(std::string(QVSKY_PIPE_CLIENT_PROGRAM) +
                                           " --events --wait 20000 --time-limit 120000");
    ASSERT_NE(events_->AwaitLine("events: subscribed"), "");

    // The first pass syncs the list into the driver: the status form and the data request reached
    // the cloud, and the driver holds the list (and so what the cache holds, checked after the stop).
    ASSERT_TRUE(AwaitStatusText("Protected")) << Ask("status").text;
    // Failed logons from now on count; the monitor reads them at its next poll, meanwhile the rest
    // goes on. Their second is the next one, so that none is older than the monitor's start.
    const int64_t nextSecond =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        1;
    ASSERT_EQ(std::system((std::string(QVSKY_EVENT_LOG_PROGRAM) + " append Security 4625 --count 10 --time " +
                           std::to_string(nextSecond) + " LogonType=UInt32:10 IpAddress=String:" + kAttacker +
                           " IpPort=String:0 >/dev/null")
                              .c_str()),
              0);
    EXPECT_GE(testing::TestCloudRequestCount(status_api::kStatusPath), 1);
    std::string form;
    ASSERT_TRUE(testing::TestCloudCommand("status/last-form", {}, &form));
    EXPECT_EQ(Field(form, status_api::kIdentityField).size(), 64u) << form;
    EXPECT_GE(testing::TestCloudRequestCount(kDataPath), 1);

    ASSERT_TRUE(AwaitState(kDriverServiceName, p::kServiceRunning));
    const uint32_t driverProcessId = Status(kDriverServiceName).processId;
    EXPECT_NE(driverProcessId, 0u);
    driver_ = std::make_unique<DriverInterface>(nullptr);
    ASSERT_TRUE(driver_->Open());
    const std::pair<uint32_t, uint32_t> listed{1, 1};
    EXPECT_TRUE(Await([&] { return DriverCounts() == listed; })) << DriverCounts().first;

    // A DNS query for the listed name is refused; the block reaches the history and the desktop
    // with the country the cloud names.
    for (int attempt = 0; attempt < 500 && !injection_; ++attempt) {
        injection_ = kernel::MessageClient::Connect(folder_.Utf8("run") + "/" + host::kInjectionSocketFileName);
        if (!injection_) std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(injection_, nullptr);
    EXPECT_TRUE(NamePermitted("fine.example"));
    EXPECT_FALSE(NamePermitted(kListedName));
    std::string blocks;
    EXPECT_TRUE(Await([&] {
        blocks = Ask("recent-blocks 10").text;
        return blocks.find(std::string("hostname=") + kListedName) != std::string::npos;
    })) << blocks;
    EXPECT_NE(blocks.find("country=DE"), std::string::npos) << blocks;
    const std::string blockEvent = events_->AwaitLine("kind=ConnectionBlocked");
    EXPECT_NE(blockEvent.find(std::string("hostname=") + kListedName), std::string::npos) << blockEvent;
    EXPECT_NE(blockEvent.find("country=DE"), std::string::npos) << blockEvent;

    // The ten failed logons quarantine their address: a rule in the driver, listed by the service,
    // and the address's inbound connects refused.
    ASSERT_TRUE(Await([&] { return LiveRules() == 1; }, kQuarantinePatience)) << LiveRules();
    const std::string quarantines = Ask("quarantines 10").text;
    EXPECT_NE(quarantines.find(std::string("address=") + kAttacker), std::string::npos) << quarantines;
    EXPECT_NE(quarantines.find("enforced=true"), std::string::npos) << quarantines;
    EXPECT_FALSE(InboundPermitted(kAttacker));
    EXPECT_TRUE(InboundPermitted(kNeighbour));

    // A session change wakes the work loop at once: a pass asks the cloud for data again.
    const int dataRequests = testing::TestCloudRequestCount(kDataPath);
    ASSERT_EQ(p::SendSessionChange(kServiceName, kSessionLogon, 1), 0u);
    EXPECT_TRUE(Await([&] { return testing::TestCloudRequestCount(kDataPath) > dataRequests; }));

    // Protection off empties the driver of the list and the ban; on, the next pass reloads the list
    // from the cache.
    EXPECT_TRUE(Ask("protection off").ok);
    EXPECT_TRUE(AwaitStatusText("Not Protected"));
    EXPECT_EQ(DriverCounts(), std::make_pair(0u, 0u));
    EXPECT_EQ(LiveRules(), 0u);
    EXPECT_TRUE(Ask("protection on").ok);
    EXPECT_TRUE(Await([&] { return DriverCounts() == listed; })) << DriverCounts().first;
    EXPECT_TRUE(AwaitStatusText("Protected"));
    EXPECT_TRUE(Ask("pause +600").ok);
    EXPECT_TRUE(AwaitStatusText("Paused"));

    // Requests over the control pipe, as the desktop sends them.
    for (const char* words : {"configuration", "recent-blocks 10"}) {
        SCOPED_TRACE(words);
        EXPECT_TRUE(Ask(words).ok);
    }
    const Output diagnostics = Ask("diagnostics");
    EXPECT_TRUE(diagnostics.ok);
    EXPECT_NE(diagnostics.text.find("\nclientCredential=configured\n"), std::string::npos) << diagnostics.text;
    EXPECT_EQ(diagnostics.text.find(testing::kTestCredential), std::string::npos);

    // Controls the service does not take leave it running.
    EXPECT_NE(Send(kServiceName, p::kServiceControlPause), 0u);
    EXPECT_EQ(Status(kServiceName).currentState, p::kServiceRunning);

    injection_.reset();
    driver_.reset();
    const auto stopSent = Clock::now();
    ASSERT_EQ(Send(kServiceName, p::kServiceControlStop), 0u);
    ASSERT_TRUE(AwaitState(kServiceName, p::kServiceStopped));
    EXPECT_LT(Clock::now() - stopSent, kStopBound);
    EXPECT_EQ(Status(kServiceName).win32ExitCode, 0u);
    EXPECT_EQ(Status(kDriverServiceName).currentState, p::kServiceStopped);
    EXPECT_NE(events_->AwaitLine("kind=ServiceStopping"), "");
    // The service's process ends after its last report, the driver host's with its service: nothing
    // of either is left.
    for (const uint32_t id : {processId, driverProcessId}) {
        const std::filesystem::path process = "/proc/" + std::to_string(id);
        EXPECT_TRUE(Await([&] { return !std::filesystem::exists(process); })) << process;
    }
    // The cache file, which the service holds without sharing while it runs, holds what the driver
    // held.
    EXPECT_EQ(CacheCounts(), listed);
    // The configuration file is the service's alone.
    EXPECT_EQ(RunCommand("stat -c %u:%a " + configPath_).text, "0:600\n");
}

}  // namespace
}  // namespace qvsky::service
