// The service side of the Windows service control manager. The manager calls back through plain
// function pointers, so trampolines carry the calls to the stored std::function objects.
#include "platform/service_host/service_host.h"

#include <windows.h>

#include <utility>

#include "platform/text/wide_win32.h"

namespace qvsky::platform {
namespace {

// ServiceMain gets no context pointer. A process hosts one service, and the slot stays set after
// the dispatcher returns because the manager's thread may still be leaving ServiceMain then.
ServiceMainFunction& StoredServiceMain() {
    static ServiceMainFunction main;
    return main;
}

void WINAPI ServiceMainTrampoline(DWORD argc, LPWSTR* argv) {
    std::vector<std::u16string> arguments;
    arguments.reserve(argc);
    for (DWORD i = 0; i < argc; ++i) arguments.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
    StoredServiceMain()(arguments);
}

DWORD WINAPI HandlerTrampoline(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context) {
    ServiceControlEvent event{control, eventType, 0};
    if (control == SERVICE_CONTROL_SESSIONCHANGE && eventData != nullptr) {
        event.sessionId = static_cast<const WTSSESSION_NOTIFICATION*>(eventData)->dwSessionId;
    }
    return (*static_cast<ServiceControlHandler*>(context))(event);
}

class Win32ServiceHost final : public IServiceHost {
public:
    bool RunDispatcher(const std::u16string& name, ServiceMainFunction main, uint32_t& error) override {
        StoredServiceMain() = std::move(main);
        // The table wants a writable name.
        std::wstring serviceName = ToWide(std::u16string_view(name));
        const SERVICE_TABLE_ENTRYW table[] = {{serviceName.data(), ServiceMainTrampoline}, {nullptr, nullptr}};
        if (StartServiceCtrlDispatcherW(table)) {
            error = 0;
            return true;
        }
        error = GetLastError();
        return false;
    }

    ServiceStatusHandle RegisterHandler(const std::u16string& name, ServiceControlHandler handler) override {
        // The manager may call the handler until the process ends, so the record is never freed
        // once registered.
        auto* record = new ServiceControlHandler(std::move(handler));
        const SERVICE_STATUS_HANDLE handle =
            RegisterServiceCtrlHandlerExW(ToWide(std::u16string_view(name)).c_str(), HandlerTrampoline, record);
        if (handle == nullptr) delete record;
        return handle;
    }

    bool SetStatus(ServiceStatusHandle handle, const ServiceStatus& status) override {
        SERVICE_STATUS native{};
        native.dwServiceType = status.serviceType;
        native.dwCurrentState = status.currentState;
        native.dwControlsAccepted = status.controlsAccepted;
        native.dwWin32ExitCode = status.win32ExitCode;
        native.dwServiceSpecificExitCode = status.serviceSpecificExitCode;
        native.dwCheckPoint = status.checkPoint;
        native.dwWaitHint = status.waitHint;
        return SetServiceStatus(static_cast<SERVICE_STATUS_HANDLE>(handle), &native) != FALSE;
    }
};

}  // namespace

IServiceHost& SystemServiceHost() {
    static Win32ServiceHost host;
    return host;
}

}  // namespace qvsky::platform
