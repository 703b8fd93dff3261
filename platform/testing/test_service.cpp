// A small own-process service for the service-control tests: `platform_test_service NAME` runs as
// the service NAME, reports running, accepts stop and reports stopped once asked. Started with the
// argument "--stop-with-error" it reports itself stopped with an error exit code right after running
// instead, as a service that gives up does.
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
    uint32_t error = 0;
    const bool ran = host.RunDispatcher(
        serviceName,
        [&](const std::vector<std::u16string>& arguments) {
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
            if (arguments.size() == 2 && arguments[1] == u"--stop-with-error") {
                host.SetStatus(handle,
                               {kServiceWin32OwnProcess, kServiceStopped, 0, kErrorServiceSpecificError, 7, 0, 0});
                return;
            }
            {
                std::unique_lock lock(mutex);
                stopped.wait(lock, [&] { return stopRequested; });
            }
            host.SetStatus(handle, {kServiceWin32OwnProcess, kServiceStopped, 0, 0, 0, 0, 0});
        },
        error);
    return ran ? 0 : static_cast<int>(error != 0 ? error : 1);
}

}  // namespace

int main(int argc, char** argv) {
    return argc == 2 ? RunTestService(argv[1]) : static_cast<int>(qvsky::platform::kErrorInvalidParameter);
}
