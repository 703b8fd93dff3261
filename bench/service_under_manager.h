// The service program under a stand-in service manager of the benchmark's own, beside the real driver
// host registered as the driver's service: runtime and state directories in a temporary folder, the
// service in a module folder of its own, and the cloud host a loopback address nothing serves. The
// including target defines QVSKY_API_PROGRAM, QVSKY_SERVICE_MANAGER_PROGRAM and QVWARDEN_HOST_PROGRAM.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/service_control/service_control.h"
#include "platform/service_manager/service_manager_linux.h"
#include "platform/testing/test_support.h"
#include "service/common/module_paths.h"
#include "service/enforcement/driver_service.h"

namespace qvsky::bench {

class ServiceUnderManager {
public:
    static constexpr std::chrono::seconds kPatience{60};

    // `prepare` fills the module folder (a cache, a history) before the manager starts; false from it
    // leaves the rig not ready.
    explicit ServiceUnderManager(const std::function<bool(const std::string& module)>& prepare) {
        namespace p = platform;
        setenv("QVSKY_RUNTIME_DIR", folder_.Utf8("run").c_str(), 1);
        setenv("QVSKY_STATE_DIR", folder_.Utf8("state").c_str(), 1);
        setenv("QVSKY_CLOUD_HOST", "127.0.0.9", 1);
        const std::string module = folder_.Utf8("api");
        std::filesystem::create_directories(p::test::PathFromUtf8(module));
        const std::string program = service::JoinPath(module, "QVSkyAPI");
        std::filesystem::copy_file(p::test::PathFromUtf8(QVSKY_API_PROGRAM), p::test::PathFromUtf8(program));
        if (prepare && !prepare(module)) return;
        manager_ = std::make_unique<p::ServiceManagerProcess>(QVSKY_SERVICE_MANAGER_PROGRAM);
        if (!manager_->Running() || control_.OpenManager(p::kScManagerAllAccess, handle_.Out()) != 0) return;
        p::ScopedServiceControlHandle driver(control_);
        p::ScopedServiceControlHandle api(control_);
        ready_ = control_.Create(handle_.Get(), service::kDriverServiceName, service::kDriverServiceName,
                                 p::kServiceAllAccess, p::kServiceKernelDriver, p::kServiceDemandStart,
                                 QVWARDEN_HOST_PROGRAM, driver.Out()) == 0 &&
                 control_.Create(handle_.Get(), kName, kName, p::kServiceAllAccess, p::kServiceWin32OwnProcess,
                                 p::kServiceDemandStart, program, api.Out()) == 0;
    }

    ~ServiceUnderManager() {
        manager_.reset();
        unsetenv("QVSKY_RUNTIME_DIR");
        unsetenv("QVSKY_STATE_DIR");
        unsetenv("QVSKY_CLOUD_HOST");
    }

    ServiceUnderManager(const ServiceUnderManager&) = delete;
    ServiceUnderManager& operator=(const ServiceUnderManager&) = delete;

    bool Ready() const { return ready_; }

    platform::ServiceStatusProcess Status(const std::string& name = kName) {
        platform::ScopedServiceControlHandle service(control_);
        platform::ServiceStatusProcess status;
        if (control_.Open(handle_.Get(), name, platform::kServiceAllAccess, service.Out()) == 0) {
            control_.QueryStatus(service.Get(), status);
        }
        return status;
    }

    bool Start() {
        platform::ScopedServiceControlHandle service(control_);
        return control_.Open(handle_.Get(), kName, platform::kServiceAllAccess, service.Out()) == 0 &&
               control_.Start(service.Get(), {}) == 0;
    }

    bool AwaitState(const std::string& name, uint32_t state) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (Status(name).currentState != state) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Stops the service and waits for it, the driver service and the service's process to be gone,
    // so that the next start finds everything stopped.
    bool Stop() {
        namespace p = platform;
        const uint32_t processId = Status().processId;
        platform::ScopedServiceControlHandle service(control_);
        p::ServiceStatusProcess status;
        if (control_.Open(handle_.Get(), kName, p::kServiceAllAccess, service.Out()) != 0 ||
            control_.Control(service.Get(), p::kServiceControlStop, status) != 0 ||
            !AwaitState(kName, p::kServiceStopped) || !AwaitState(service::kDriverServiceName, p::kServiceStopped)) {
            return false;
        }
        const std::filesystem::path process = "/proc/" + std::to_string(processId);
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (processId != 0 && std::filesystem::exists(process)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    static constexpr const char* kName = "QVSkyAPI";

    platform::test::TempFolder folder_;
    std::unique_ptr<platform::ServiceManagerProcess> manager_;
    platform::IServiceControl& control_ = platform::SystemServiceControl();
    platform::ScopedServiceControlHandle handle_{control_};
    bool ready_ = false;
};

}  // namespace qvsky::bench
