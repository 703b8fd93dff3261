// Test-only: the service program QVSkyAPI in a module folder of its own under a stand-in service
// manager of the test's own, beside the driver host as the driver's service, with the cloud host
// pointing at the test cloud, which publishes a small blocklist; the pipe client's requests and
// events, and DNS queries handed to the driver host. The including test target defines
// QVSKY_API_PROGRAM, QVSKY_PIPE_CLIENT_PROGRAM, QVSKY_SERVICE_MANAGER_PROGRAM and
// QVWARDEN_HOST_PROGRAM. The service is registered, not started.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/host/injection_socket.h"
#include "driver/kernel/message_socket.h"
#include "driver/testing/traffic_builders.h"
#include "platform/file/file.h"
#include "platform/service_manager/service_manager_linux.h"
#include "platform/testing/eventually.h"
#include "platform/testing/scoped_variable_linux.h"
#include "platform/testing/test_support.h"
#include "platform/text/text.h"
#include "service/cloud/testing/sync_cycle_rig.h"
#include "service/common/module_paths.h"
#include "service/common/settings/config_document.h"
#include "service/common/testing/test_cloud_client.h"
#include "service/enforcement/testing/driver_host_service.h"

namespace qvsky::service::testing {

inline constexpr uint32_t kServicePatienceMs = 60'000;
inline constexpr char kServiceName[] = "QVSkyAPI";
inline constexpr char kListedName[] = "blocked-service.example";
inline constexpr char kListedAddress[] = "203.0.113.45";

// Runs a command line and gathers what it prints; `ok` when it exits 0.
struct Output {
    bool ok = false;
    std::string text;
};

inline Output RunCommand(const std::string& command) {
    Output output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.text.append(buffer, got);
    output.ok = pclose(pipe) == 0;
    return output;
}

// The value of the line "key=value" of a pipe client's answer; empty when there is none.
inline std::string Field(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return {};
}

// The whole service's steps under the sanitizers take seconds each on a loaded machine: a longer
// patience than the test support's.
inline bool Await(const std::function<bool()>& condition,
                  std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    return platform::test::Eventually(condition, patience);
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
    std::string AwaitLine(const std::string& part, std::chrono::milliseconds patience = std::chrono::seconds(20)) {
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

class ServiceProgramFixture : public ::testing::Test {
protected:
    ServiceProgramFixture() = default;
    // The service's module folder below `parent`: a start from a held program file beside the
    // service (the desktop's) needs folders no one but root may write, which the system's temporary
    // folder is not. The rest stays in the temporary folder, where the pipes' socket paths stay
    // short enough.
    explicit ServiceProgramFixture(const std::filesystem::path& parent) : moduleFolder_(parent) {}

    void SetUp() override {
        const auto cloud = TestCloudHost();
        if (!cloud) GTEST_SKIP() << "no test cloud in this run (QVSKY_TEST_CLOUD)";
        ASSERT_TRUE(TestCloudReset());
        ASSERT_TRUE(TestCloudCommand("publish", std::string(kListedName) + " de\n" + kListedAddress + "\n"));
        // The run's own folders and cloud until the test ends; the next test of the program finds the
        // run's settings again.
        variables_.push_back(
            std::make_unique<platform::test::ScopedVariable>("QVSKY_RUNTIME_DIR", folder_.Utf8("run")));
        variables_.push_back(
            std::make_unique<platform::test::ScopedVariable>("QVSKY_STATE_DIR", folder_.Utf8("state")));
        variables_.push_back(
            std::make_unique<platform::test::ScopedVariable>("QVSKY_CLOUD_HOST", platform::Utf16ToUtf8(*cloud)));
        // The service's own module folder: its configuration, cache and history land there.
        apiFolder_ = moduleFolder_.Utf8("api");
        std::filesystem::create_directories(platform::test::PathFromUtf8(apiFolder_));
        programPath_ = moduleFolder_.Utf8("api/QVSkyAPI");
        configPath_ = apiFolder_ + "/" + std::string(kConfigFileName);
        std::filesystem::copy_file(platform::test::PathFromUtf8(QVSKY_API_PROGRAM),
                                   platform::test::PathFromUtf8(programPath_));
        ASSERT_TRUE(
            platform::AppendToFile(configPath_, std::string(R"({"clientCredential":")") + kTestCredential + R"("})"));
        managerProcess_ = std::make_unique<platform::ServiceManagerProcess>(QVSKY_SERVICE_MANAGER_PROGRAM);
        ASSERT_TRUE(managerProcess_->Running());
        ASSERT_NO_FATAL_FAILURE(RegisterDriverHostService(control_, manager_));
        platform::ScopedServiceControlHandle api(control_);
        ASSERT_EQ(
            control_.Create(manager_.Get(), kServiceName, kServiceName, platform::kServiceAllAccess,
                            platform::kServiceWin32OwnProcess, platform::kServiceDemandStart, programPath_, api.Out()),
            0u);
    }

    void TearDown() override {
        injection_.reset();
        managerProcess_.reset();
        // The service's own account of a failed run; its folder goes with the test.
        if (HasFailure()) {
            const std::string log = apiFolder_ + "/" + std::string(kLogFileName);
            std::cout << "--- " << log << " ---\n" << RunCommand("tail -n 80 " + log + " 2>&1").text;
        }
        events_.reset();
        variables_.clear();
    }

    platform::ServiceStatusProcess Status(const std::string& name) {
        platform::ScopedServiceControlHandle service(control_);
        platform::ServiceStatusProcess status;
        if (control_.Open(manager_.Get(), name, platform::kServiceAllAccess, service.Out()) != 0) return status;
        control_.QueryStatus(service.Get(), status);
        return status;
    }

    // Control 0 starts the service.
    uint32_t Send(const std::string& name, uint32_t control) {
        platform::ScopedServiceControlHandle service(control_);
        platform::ServiceStatusProcess status;
        const uint32_t opened = control_.Open(manager_.Get(), name, platform::kServiceAllAccess, service.Out());
        if (opened != 0) return opened;
        return control == 0 ? control_.Start(service.Get(), {}) : control_.Control(service.Get(), control, status);
    }

    bool AwaitState(const std::string& name, uint32_t state) {
        return Await([&] { return Status(name).currentState == state; }, std::chrono::milliseconds(kServicePatienceMs));
    }

    // One control request through the pipe client, as the desktop sends it.
    Output Ask(const std::string& words) {
        return RunCommand(std::string(QVSKY_PIPE_CLIENT_PROGRAM) + " --wait 20000 " + words + " 2>&1");
    }

    bool AwaitStatusText(const std::string& text) {
        return Await([&] { return Field(Ask("status").text, "statusText") == text; });
    }

    // The event pipe's lines from now on, in `events_`; false when the subscription did not come.
    bool SubscribeToEvents() {
        events_ = std::make_unique<EventLines>(std::string(QVSKY_PIPE_CLIENT_PROGRAM) +
                                               " --events --wait 20000 --time-limit 120000");
        return !events_->AwaitLine("events: subscribed").empty();
    }

    // Connects `injection_` to the driver host's injection socket, once the host listens.
    bool ConnectInjection() {
        for (int attempt = 0; attempt < 500 && !injection_; ++attempt) {
            injection_ =
                kernel::MessageClient::Connect(folder_.Utf8("run") + "/" + driver_host::kInjectionSocketFileName);
            if (!injection_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return injection_ != nullptr;
    }

    // The driver's verdict on a DNS query for `name`, as the network hands it over.
    bool NamePermitted(const std::string& name) {
        const auto endpoints = driver_host::MakeAttempt(driver_host::ConnectionDirection::Outbound, "192.168.1.20",
                                                        50001, "192.0.2.53", 53, 17);
        const auto verdict = driver_host::SendDatagram(*injection_, endpoints, qvwarden_test::DnsQuery({name}));
        EXPECT_TRUE(verdict.has_value());
        return verdict && verdict->permitted;
    }

    platform::test::TempFolder folder_;
    platform::test::TempFolder moduleFolder_;
    std::string apiFolder_;
    std::string programPath_;
    std::string configPath_;
    std::unique_ptr<platform::ServiceManagerProcess> managerProcess_;
    platform::IServiceControl& control_ = platform::SystemServiceControl();
    platform::ScopedServiceControlHandle manager_{control_};
    std::unique_ptr<kernel::MessageClient> injection_;
    std::unique_ptr<EventLines> events_;
    std::vector<std::unique_ptr<platform::test::ScopedVariable>> variables_;
};

}  // namespace qvsky::service::testing
