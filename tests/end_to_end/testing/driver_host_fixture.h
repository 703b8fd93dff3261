// Test-only: the sync cycle's fixture with the driver host behind it, started as the driver service
// by the stand-in service manager and reached through the real DriverManager, and the host's
// injection socket, through which a test asks the driver for a verdict on a connection or a query.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "driver/host/injection_socket.h"
#include "driver/kernel/message_socket.h"
#include "driver/testing/traffic_builders.h"
#include "platform/service_manager/service_manager_linux.h"
#include "service/cloud/testing/sync_cycle_fixture.h"
#include "service/enforcement/driver_manager.h"
#include "service/enforcement/testing/driver_host_service.h"

namespace qvsky::service::testing {

class DriverHostFixture : public SyncCycleFixture {
protected:
    void SetUp() override {
        SyncCycleFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        setenv("QVSKY_RUNTIME_DIR", folder_.Utf8("run").c_str(), 1);
        setenv("QVSKY_STATE_DIR", folder_.Utf8("host-state").c_str(), 1);
        managerProcess = std::make_unique<platform::ServiceManagerProcess>(QVSKY_SERVICE_MANAGER_PROGRAM);
        ASSERT_TRUE(managerProcess->Running());
        ASSERT_NO_FATAL_FAILURE(testing::RegisterDriverHostService(control, manager));
        DriverManagerEnvironment environment;
        environment.fileLog = [](const std::string&) {};
        driverManager = std::make_unique<DriverManager>(nullptr, std::move(environment));
        driverManager->Enable();
        ASSERT_TRUE(driverManager->Connect());
        driver = driverManager->GetInterface();
        for (int attempt = 0; attempt < 500 && !injection; ++attempt) {
            injection =
                kernel::MessageClient::Connect(folder_.Utf8("run") + "/" + driver_host::kInjectionSocketFileName);
            if (!injection) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_NE(injection, nullptr);
    }

    void TearDown() override {
        injection.reset();
        driver.reset();
        driverManager.reset();
        managerProcess.reset();
        unsetenv("QVSKY_RUNTIME_DIR");
        unsetenv("QVSKY_STATE_DIR");
    }

    // The driver's verdict on an outbound connect to `remote`, port 443.
    bool Permitted(const std::string& remote) {
        const auto attempt = driver_host::MakeAttempt(driver_host::ConnectionDirection::Outbound, "192.168.1.20", 50000,
                                                      remote.c_str(), 443);
        const auto verdict = driver_host::SendInjection(*injection, attempt);
        EXPECT_TRUE(verdict.has_value());
        return verdict && verdict->permitted;
    }

    // The driver's verdict on a DNS query for `name`.
    bool NamePermitted(const std::string& name) {
        const auto endpoints = driver_host::MakeAttempt(driver_host::ConnectionDirection::Outbound, "192.168.1.20",
                                                        50001, "192.0.2.53", 53, 17);
        const auto verdict = driver_host::SendDatagram(*injection, endpoints, qvwarden_test::DnsQuery({name}));
        EXPECT_TRUE(verdict.has_value());
        return verdict && verdict->permitted;
    }

    std::unique_ptr<platform::ServiceManagerProcess> managerProcess;
    platform::IServiceControl& control = platform::SystemServiceControl();
    platform::ScopedServiceControlHandle manager{control};
    std::unique_ptr<DriverManager> driverManager;
    std::unique_ptr<kernel::MessageClient> injection;
};

}  // namespace qvsky::service::testing
