// The service tests of the agent client: the fake agent registered and started as the service
// "QVSkyAPI" in the backend's service manager (Wine's, or the stand-in one), with a state file and a
// script, and what each backend must provide for that.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/service_control/service_control.h"
#include "platform/testing/eventually.h"
#include "platform/testing/service_manager_for_test.h"
#include "platform/testing/test_support.h"

namespace qvsky::agent_contract::test {

// The status text of the fake agent's state file.
inline constexpr char kStateFileStatusText[] = "Fake agent from its state file";

using platform::test::Eventually;

class AgentServiceTest : public testing::Test {
protected:
    void SetUp() override {
        manager_ = platform::test::ServiceManagerForTest();
        std::ofstream(platform::test::PathFromUtf8(folder_.Utf8("state.json"))) << StateFile();
        std::ofstream(platform::test::PathFromUtf8(folder_.Utf8("script.txt"))) << ScriptFile();
        ASSERT_EQ(control_.OpenManager(platform::kScManagerAllAccess, manager_handle_.Out()), 0u);
        const std::string command = "\"" + platform::test::ProgramBesideThisOne(QVSKY_FAKE_AGENT_PATH) +
                                    "\" --service QVSkyAPI --state \"" + folder_.Utf8("state.json") + "\" --script \"" +
                                    folder_.Utf8("script.txt") + "\"";
        platform::ScopedServiceControlHandle service(control_);
        ASSERT_EQ(
            control_.Create(manager_handle_.Get(), "QVSkyAPI", "QVSkyAPI", platform::kServiceAllAccess,
                            platform::kServiceWin32OwnProcess, platform::kServiceDemandStart, command, service.Out()),
            0u);
        ASSERT_EQ(control_.Start(service.Get(), {}), 0u);
        ASSERT_TRUE(Eventually([&] {
            platform::ServiceStatusProcess status;
            return control_.QueryStatus(service.Get(), status) == 0 && status.currentState == platform::kServiceRunning;
        }));
    }

    // The service is stopped and deleted whatever the test did: Wine would start leftovers again.
    void TearDown() override {
        platform::ScopedServiceControlHandle service(control_);
        if (StopService(service)) control_.Delete(service.Get());
    }

    // What the fake agent serves and does (fake_agent_state.h, fake_agent_commands.h).
    virtual std::string StateFile() {
        return std::string(R"({"status": {"statusText": ")") + kStateFileStatusText +
               R"(", "activeQuarantineCount": 3}})";
    }
    // The block follows the client's first request, by which time it is subscribed.
    virtual std::string ScriptFile() { return "await 1\n+100 block 203.0.113.77 bad.example.test Domain SE\n"; }

    // Stops the service and waits (bounded) until it stopped; false when it cannot be opened.
    bool StopService(platform::ScopedServiceControlHandle& service) {
        if (manager_handle_.Get() == nullptr ||
            control_.Open(manager_handle_.Get(), "QVSkyAPI", platform::kServiceAllAccess, service.Out()) != 0) {
            return false;
        }
        platform::ServiceStatusProcess status;
        control_.Control(service.Get(), platform::kServiceControlStop, status);
        Eventually([&] {
            return control_.QueryStatus(service.Get(), status) == 0 && status.currentState == platform::kServiceStopped;
        });
        return true;
    }

    platform::test::TempFolder folder_;
    std::shared_ptr<void> manager_;
    platform::IServiceControl& control_ = platform::SystemServiceControl();
    platform::ScopedServiceControlHandle manager_handle_{control_};
};

}  // namespace qvsky::agent_contract::test
