// A small own-process service for the service-control tests: `platform_test_service NAME` runs as
// the service NAME, reports running, accepts stop and reports stopped once asked.
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/service_host/service_host.h"
#include "platform/text/text.h"

namespace {

using namespace qvsky::platform;

int RunTestService(const std::string& name) {
    IServiceHost& host = SystemServiceHost();
    const std::u16string serviceName = Utf8ToUtf16(name);
    std::mutex mutex;
    std::condition_variable stopped;
    bool stopRequested = false;
    ServiceStatusHandle handle = nullptr;
    const uint32_t result = host.RunDispatcher(serviceName, [&](const std::vector<std::u16string>&) {
        handle = host.RegisterHandler(serviceName, [&](const ServiceControlEvent& event) -> uint32_t {
            if (event.control == kServiceControlInterrogate) return 0;
            if (event.control != kServiceControlStop) return kErrorCallNotImplemented;
            host.SetStatus(handle, {kServiceWin32OwnProcess, kServiceStopPending, 0, 0, 0, 1, 3000});
            const std::lock_guard lock(mutex);
            stopRequested = true;
            stopped.notify_all();
            return 0;
        });
        if (handle == nullptr) return;
        host.SetStatus(handle, {kServiceWin32OwnProcess, kServiceRunning, kServiceAcceptStop, 0, 0, 0, 0});
        {
            std::unique_lock lock(mutex);
            stopped.wait(lock, [&] { return stopRequested; });
        }
        host.SetStatus(handle, {kServiceWin32OwnProcess, kServiceStopped, 0, 0, 0, 0, 0});
    });
    return static_cast<int>(result);
}

}  // namespace

int main(int argc, char** argv) {
    return argc == 2 ? RunTestService(argv[1]) : static_cast<int>(qvsky::platform::kErrorInvalidParameter);
}
