// An in-process service manager for tests: the dispatcher either fails with a chosen error or runs
// the service main at once with chosen arguments; status reports are recorded and controls can be
// sent to the registered handler.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/service_host/service_host.h"

namespace qvsky::platform {

class FakeServiceHost final : public IServiceHost {
public:
    std::optional<uint32_t> dispatcherError;  // the dispatcher fails with it when set
    std::vector<std::u16string> startArguments{u"QVSkyAPI"};
    bool refuseRegistration = false;
    // Sent to the handler on the reporting thread when the first status arrives, before that report
    // returns; outside this host's lock, so a handler may read the host. The reporter may still hold
    // its own lock then: controls whose handling reports (a stop) belong in `controlsWhenRunning`.
    std::vector<ServiceControlEvent> controlsDuringRun;
    // Once RUNNING is reported, a thread of this host, as the manager's own, runs `whileRunning`
    // and then sends these controls one after another; a stop among them ends the run. Their
    // answers follow those of `controlsDuringRun` in ControlResults.
    std::function<void()> whileRunning;
    std::vector<ServiceControlEvent> controlsWhenRunning;

    FakeServiceHost() = default;
    FakeServiceHost(const FakeServiceHost&) = delete;
    FakeServiceHost& operator=(const FakeServiceHost&) = delete;
    ~FakeServiceHost() override { JoinDelivery(); }

    bool RunDispatcher(const std::u16string& /*name*/, ServiceMainFunction main, uint32_t& error) override {
        error = dispatcherError.value_or(0);
        if (dispatcherError) return false;
        main(startArguments);
        return true;
    }

    ServiceStatusHandle RegisterHandler(const std::u16string& name, ServiceControlHandler handler) override {
        if (refuseRegistration) return nullptr;
        std::lock_guard lock(mutex_);
        registeredName_ = name;
        handler_ = std::move(handler);
        return this;
    }

    bool SetStatus(ServiceStatusHandle /*handle*/, const ServiceStatus& status) override {
        std::vector<ServiceControlEvent> now;
        ServiceControlHandler handler;
        {
            std::lock_guard lock(mutex_);
            statuses_.push_back(status);
            if (statuses_.size() == 1) now = controlsDuringRun;
            if (status.currentState == kServiceRunning && !delivery_.joinable()) {
                delivery_ = std::thread([this] { DeliverWhenRunning(); });
            }
            handler = handler_;
        }
        for (const ServiceControlEvent& event : now) {
            const uint32_t result = handler(event);
            std::lock_guard lock(mutex_);
            controlResults_.push_back(result);
        }
        return true;
    }

    // Sends a control as the manager would, from the caller's thread.
    uint32_t SendControl(const ServiceControlEvent& event) {
        ServiceControlHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
        }
        return handler ? handler(event) : kErrorServiceCannotAcceptCtrl;
    }

    // Waits until the controls sent once RUNNING was reported have been answered. Call it after the
    // run and before the service the handler reaches is destroyed.
    void JoinDelivery() {
        if (delivery_.joinable() && delivery_.get_id() != std::this_thread::get_id()) delivery_.join();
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
    void DeliverWhenRunning() {
        if (whileRunning) whileRunning();
        for (const ServiceControlEvent& event : controlsWhenRunning) {
            const uint32_t result = SendControl(event);
            std::lock_guard lock(mutex_);
            controlResults_.push_back(result);
        }
    }

    std::mutex mutex_;
    std::u16string registeredName_;
    ServiceControlHandler handler_;
    std::vector<ServiceStatus> statuses_;
    std::vector<uint32_t> controlResults_;
    std::thread delivery_;
};

}  // namespace qvsky::platform
