// The agent service's configuration for an update and for normal running, on the fake service
// manager and registry: the values each form leaves, the steps a failure stops, and no handle left
// open on any path.
#include "service/update/service_update_configuration.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/file_names/file_names.h"
#include "platform/program_names/program_names.h"
#include "platform/registry/registry_fake.h"
#include "platform/service_control/service_control_fake.h"

namespace qvsky::service {
namespace {

using platform::FakeRegistry;
using platform::FakeServiceControl;
using platform::FakeServiceRecord;
using platform::ServiceFailureAction;
using platform::ServiceFailureActions;

std::string Separator() { return std::string(1, platform::PathSeparator()); }

// The service as installed: started automatically with restarts, and a path the update must replace.
FakeServiceRecord InstalledService() {
    FakeServiceRecord service;
    service.type = platform::kServiceWin32OwnProcess;
    service.startType = platform::kServiceDisabled;
    service.errorControl = 3;
    service.displayName = "QV Sky agent";
    service.binaryPath = "old path";
    service.failureActions = {10, "reboot text", "command text", {{platform::kScActionRunCommand, 5}}};
    service.failureActionsOnNonCrash = false;
    return service;
}

struct FormCase {
    const char* name;
    bool armed;
    uint32_t startType;
    ServiceFailureActions actions;
    bool nonCrash;
};

const FormCase kFormCases[] = {
    {"Normal",
     false,
     platform::kServiceAutoStart,
     {3600,
      "",
      "",
      {{platform::kScActionRestart, 30'000}, {platform::kScActionRestart, 60'000}, {platform::kScActionNone, 0}}},
     true},
    {"Update", true, platform::kServiceDemandStart, {3600, "", "", {{platform::kScActionNone, 0}}}, false},
};

class ServiceFormTest : public testing::TestWithParam<FormCase> {};

TEST_P(ServiceFormTest, SettingsOfTheForm) {
    const FormCase& c = GetParam();
    for (const std::string& directory : {std::string("install"), "install" + Separator()}) {
        SCOPED_TRACE(directory);
        FakeServiceControl control;
        FakeRegistry registry;
        control.Add(kAgentServiceName, InstalledService());
        ASSERT_TRUE(ConfigureServiceForUpdate(control, registry, directory, c.armed));
        const FakeServiceRecord service = control.Get(kAgentServiceName);
        EXPECT_EQ(service.startType, c.startType);
        EXPECT_EQ(service.binaryPath, "\"install" + Separator() + platform::kServiceProgramFileName + "\"");
        EXPECT_EQ(service.failureActions, c.actions);
        EXPECT_EQ(service.failureActionsOnNonCrash, c.nonCrash);
        // Type, error control and name are not the update's to change.
        EXPECT_EQ(service.type, platform::kServiceWin32OwnProcess);
        EXPECT_EQ(service.errorControl, 3u);
        EXPECT_EQ(service.displayName, "QV Sky agent");
        EXPECT_EQ(registry.FlushedKeys(), std::vector<std::string>{"SYSTEM\\CurrentControlSet\\Services\\QVSkyAPI"});
        EXPECT_EQ(control.OpenHandles(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceFormTest, testing::ValuesIn(kFormCases),
                         [](const auto& param) { return std::string(param.param.name); });

// The key is opened in the 64-bit view, so that a 32-bit process flushes the system's own key.
TEST(ServiceUpdateConfigurationTest, FlushesTheKeyInTheSixtyFourBitView) {
    FakeServiceControl control;
    FakeRegistry registry;
    control.Add(kAgentServiceName, InstalledService());
    ASSERT_TRUE(ConfigureServiceForUpdate(control, registry, "install", true));
    ASSERT_EQ(registry.OpenedKeys().size(), 1u);
    EXPECT_NE(registry.OpenedKeys()[0].access & platform::kKeyWow64View64, 0u);
}

struct FailureCase {
    const char* name;
    uint32_t openManagerError;
    bool installed;
    uint32_t changeConfigError;
    uint32_t failureActionsError;
    uint32_t nonCrashFlagError;
    uint32_t flushError;
    // What was reached before the failure.
    bool startTypeChanged;
    bool actionsChanged;
    bool flagChanged;
    bool flushed;
};

const FailureCase kFailureCases[] = {
    {"ManagerDoesNotOpen", platform::kErrorAccessDenied, true, 0, 0, 0, 0, false, false, false, false},
    {"ServiceNotInstalled", 0, false, 0, 0, 0, 0, false, false, false, false},
    {"StartTypeRefused", 0, true, platform::kErrorAccessDenied, 0, 0, 0, false, false, false, false},
    {"FailureActionsRefused", 0, true, 0, platform::kErrorAccessDenied, 0, 0, true, false, false, false},
    // Wine answers the flag with ERROR_INVALID_LEVEL.
    {"FlagRefused", 0, true, 0, 0, 124, 0, true, true, false, false},
    {"FlushFails", 0, true, 0, 0, 0, platform::kErrorAccessDenied, true, true, true, true},
};

class ServiceConfigurationFailureTest : public testing::TestWithParam<FailureCase> {};

// The first failed step ends the configuration with false; later steps are not taken and every
// handle is closed.
TEST_P(ServiceConfigurationFailureTest, StopsAtTheFirstFailure) {
    const FailureCase& c = GetParam();
    FakeServiceControl control;
    FakeRegistry registry;
    control.openManagerError = c.openManagerError;
    registry.flushError = c.flushError;
    FakeServiceRecord installed = InstalledService();
    installed.changeConfigError = c.changeConfigError;
    installed.failureActionsError = c.failureActionsError;
    installed.nonCrashFlagError = c.nonCrashFlagError;
    if (c.installed) control.Add(kAgentServiceName, installed);

    EXPECT_FALSE(ConfigureServiceForUpdate(control, registry, "install", false));
    EXPECT_EQ(control.OpenHandles(), 0);
    EXPECT_EQ(registry.FlushedKeys().empty(), !c.flushed);
    if (!c.installed) return;
    const FakeServiceRecord service = control.Get(kAgentServiceName);
    EXPECT_EQ(service.startType != installed.startType, c.startTypeChanged);
    EXPECT_EQ(service.failureActions != installed.failureActions, c.actionsChanged);
    EXPECT_EQ(service.failureActionsOnNonCrash != installed.failureActionsOnNonCrash, c.flagChanged);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceConfigurationFailureTest, testing::ValuesIn(kFailureCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace qvsky::service
