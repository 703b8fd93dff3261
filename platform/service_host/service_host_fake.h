// An in-process service manager for tests: the dispatcher either fails with a chosen error or runs
// the service main at once with chosen arguments; status reports are recorded and controls can be
// sent to the registered handler.
#pragma once

#include <mutex>
#include <vector>

#include "platform/service_host/service_host.h"

namespace qvsky::platform {

class FakeServiceHost final : public IServiceHost {
public:
    uint32_t dispatcherError = 0;
    std::vector<std::u16string> startArguments{u"QVSkyAPI"};
    bool refuseRegistration = false;
    // Sent to the handler from inside the service main, after registration, before it returns.
    std::vector<ServiceControlEvent> controlsDuringRun;

    uint32_t RunDispatcher(const std::u16string& /*name*/, ServiceMainFunction main) override {
        if (dispatcherError != 0) return dispatcherError;
        main(startArguments);
        return 0;
    }

    ServiceStatusHandle RegisterHandler(const std::u16string& name, ServiceControlHandler handler) override {
        if (refuseRegistration) return nullptr;
        std::lock_guard lock(mutex_);
        registeredName_ = name;
        handler_ = std::move(handler);
        return this;
    }

    bool SetStatus(ServiceStatusHandle /*handle*/, const ServiceStatus& status) override {
        std::lock_guard lock(mutex_);
        statuses_.push_back(status);
        if (statuses_.size() == 1) {
            for (const ServiceControlEvent& event : controlsDuringRun) controlResults_.push_back(handler_(event));
        }
        return true;
    }

    // Sends a control as the manager would, from the test's thread.
    uint32_t SendControl(const ServiceControlEvent& event) {
        ServiceControlHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
        }
        return handler ? handler(event) : kErrorServiceCannotAcceptCtrl;
    }

    std::vector<ServiceStatus> Statuses() {
        std::lock_guard lock(mutex_);
        return statuses_;
    }
    std::vector<uint32_t> ControlResults() {
        std::lock_guard lock(mutex_);
        return controlResults_;
    }
    std::u16string RegisteredName() {
        std::lock_guard lock(mutex_);
        return registeredName_;
    }

private:
    std::mutex mutex_;
    std::u16string registeredName_;
    ServiceControlHandler handler_;
    std::vector<ServiceStatus> statuses_;
    std::vector<uint32_t> controlResults_;
};

}  // namespace qvsky::platform
