// The control side of the Windows service control manager.
#include "platform/service_control/service_control.h"

#include <windows.h>

#include <cwchar>
#include <vector>

#include "platform/text/wide_win32.h"

namespace qvsky::platform {
namespace {

// The interface constants must equal the Windows ones, so action types and the reset period pass
// to the API by a plain cast. The build stops if either side differs.
static_assert(kScActionNone == SC_ACTION_NONE && kScActionRestart == SC_ACTION_RESTART &&
              kScActionReboot == SC_ACTION_REBOOT && kScActionRunCommand == SC_ACTION_RUN_COMMAND &&
              kFailureCountNeverReset == INFINITE);

// Handles given out here are the SC_HANDLEs that the calls below return, so this is only a cast
// back, and null stays null.
SC_HANDLE Native(ServiceControlHandle handle) { return static_cast<SC_HANDLE>(handle); }

// A configuration record of QueryServiceConfig2W, in a buffer aligned for the pointers it holds;
// empty with the error when the query failed.
std::vector<uint64_t> QueryConfig2(SC_HANDLE service, DWORD level, uint32_t& error) {
    // The first call, with no buffer, only asks for the size. Any error other than
    // ERROR_INSUFFICIENT_BUFFER ends the query, with that error and an empty buffer.
    DWORD needed = 0;
    error = 0;
    if (!QueryServiceConfig2W(service, level, nullptr, 0, &needed)) {
        error = GetLastError();
        if (error != ERROR_INSUFFICIENT_BUFFER) return {};
    }
    // Rounds the byte count up to whole 64-bit words and adds one spare word. For example, needed
    // = 36 gives (36 + 7) / 8 + 1 = 6 words, or 48 bytes.
    std::vector<uint64_t> buffer((needed + sizeof(uint64_t) - 1) / sizeof(uint64_t) + 1);
    if (!QueryServiceConfig2W(service, level, reinterpret_cast<BYTE*>(buffer.data()),
                              static_cast<DWORD>(buffer.size() * sizeof(uint64_t)), &needed)) {
        error = GetLastError();
        return {};
    }
    // Clears the ERROR_INSUFFICIENT_BUFFER left by the first call, because callers treat any
    // nonzero error as a failure and would otherwise discard a good record.
    error = 0;
    return buffer;
}

// The braced initializer fills ServiceStatusProcess by position, so this order must follow the
// order of that struct's fields.
void CopyStatus(const SERVICE_STATUS_PROCESS& native, ServiceStatusProcess& status) {
    status = {native.dwServiceType,
              native.dwCurrentState,
              native.dwControlsAccepted,
              native.dwWin32ExitCode,
              native.dwServiceSpecificExitCode,
              native.dwCheckPoint,
              native.dwWaitHint,
              native.dwProcessId,
              native.dwServiceFlags};
}

// The dependencies as a double-null-terminated list; empty when there are none.
std::wstring BuildMultiString(const std::vector<std::string>& entries) {
    std::wstring list;
    for (const std::string& entry : entries) {
        list += ToWide(std::string_view(entry));
        list.push_back(L'\0');
    }
    // The closing NUL is added only after at least one entry, so {"a","bc"} becomes a\0bc\0\0. No
    // entries leave the string empty, so each caller can choose between null and a one-NUL list.
    if (!list.empty()) list.push_back(L'\0');
    return list;
}

class Win32ServiceControl final : public IServiceControl {
public:
    uint32_t CreateConfigured(ServiceControlHandle manager, const std::string& name, uint32_t access,
                              const ServiceConfig& config, ServiceControlHandle& service) override {
        // The list must outlive CreateServiceW, which reads it through c_str. An empty list passes
        // null, which means the new service has no dependencies.
        const std::wstring dependencies = BuildMultiString(config.dependencies);
        service =
            CreateServiceW(Native(manager), ToWide(std::string_view(name)).c_str(),
                           ToWide(std::string_view(config.displayName)).c_str(), access, config.serviceType,
                           config.startType, config.errorControl, ToWide(std::string_view(config.binaryPath)).c_str(),
                           nullptr, nullptr, dependencies.empty() ? nullptr : dependencies.c_str(), nullptr, nullptr);
        // Every method here returns 0 on success and the Windows error number otherwise. On
        // failure the handle is null.
        return service != nullptr ? 0 : GetLastError();
    }

    uint32_t ChangeConfig(ServiceControlHandle service, const ServiceConfig& config) override {
        // An empty list (one NUL) clears the dependencies; null would leave them.
        std::wstring dependencies = BuildMultiString(config.dependencies);
        // The pushed NUL and the string's own terminator together form the empty double-null list.
        if (dependencies.empty()) dependencies.push_back(L'\0');
        // The null load order group, tag, account and password keep those settings. The type,
        // start type, error control, path, dependencies and display name are all rewritten from
        // config.
        return ChangeServiceConfigW(Native(service), config.serviceType, config.startType, config.errorControl,
                                    ToWide(std::string_view(config.binaryPath)).c_str(), nullptr, nullptr,
                                    dependencies.c_str(), nullptr, nullptr,
                                    ToWide(std::string_view(config.displayName)).c_str())
                   ? 0
                   : GetLastError();
    }

    uint32_t OpenManager(uint32_t access, ServiceControlHandle& manager) override {
        // Null machine and database names open the active database of the local machine.
        manager = OpenSCManagerW(nullptr, nullptr, access);
        return manager != nullptr ? 0 : GetLastError();
    }

    uint32_t Open(ServiceControlHandle manager, const std::string& name, uint32_t access,
                  ServiceControlHandle& service) override {
        service = OpenServiceW(Native(manager), ToWide(std::string_view(name)).c_str(), access);
        return service != nullptr ? 0 : GetLastError();
    }

    uint32_t Create(ServiceControlHandle manager, const std::string& name, const std::string& displayName,
                    uint32_t access, uint32_t serviceType, uint32_t startType, const std::string& binaryPath,
                    ServiceControlHandle& service) override {
        // Uses a fixed SERVICE_ERROR_NORMAL error control and has no dependencies. A null account
        // makes the service run as LocalSystem.
        service = CreateServiceW(Native(manager), ToWide(std::string_view(name)).c_str(),
                                 ToWide(std::string_view(displayName)).c_str(), access, serviceType, startType,
                                 SERVICE_ERROR_NORMAL, ToWide(std::string_view(binaryPath)).c_str(), nullptr, nullptr,
                                 nullptr, nullptr, nullptr);
        return service != nullptr ? 0 : GetLastError();
    }

    uint32_t QueryStatus(ServiceControlHandle service, ServiceStatusProcess& status) override {
        SERVICE_STATUS_PROCESS native{};
        DWORD needed = 0;
        // SC_STATUS_PROCESS_INFO fills a fixed-size record, so no size query is needed. `status`
        // is left untouched on failure.
        if (!QueryServiceStatusEx(Native(service), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&native),
                                  sizeof(native), &needed)) {
            return GetLastError();
        }
        CopyStatus(native, status);
        return 0;
    }

    uint32_t QueryConfig(ServiceControlHandle service, ServiceConfig& config) override {
        DWORD needed = 0;
        // Uses the same two-call sizing as QueryConfig2. `config` is left untouched when either
        // call fails.
        if (!QueryServiceConfigW(Native(service), nullptr, 0, &needed)) {
            const DWORD error = GetLastError();
            if (error != ERROR_INSUFFICIENT_BUFFER) return error;
        }
        // QUERY_SERVICE_CONFIGW holds pointers: the buffer must be aligned for them.
        std::vector<uint64_t> buffer((needed + sizeof(uint64_t) - 1) / sizeof(uint64_t) + 1);
        auto* native = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
        if (!QueryServiceConfigW(Native(service), native, static_cast<DWORD>(buffer.size() * sizeof(uint64_t)),
                                 &needed)) {
            return GetLastError();
        }
        config.serviceType = native->dwServiceType;
        config.startType = native->dwStartType;
        config.errorControl = native->dwErrorControl;
        // Null texts come back as empty strings.
        config.binaryPath = native->lpBinaryPathName != nullptr ? FromWide(native->lpBinaryPathName) : "";
        config.displayName = native->lpDisplayName != nullptr ? FromWide(native->lpDisplayName) : "";
        config.dependencies.clear();
        // Each step skips one entry and its NUL. The loop stops at the empty entry that ends the
        // list, or at once when the pointer is null. For example, a\0bc\0\0 yields "a" and then
        // "bc".
        for (const wchar_t* entry = native->lpDependencies; entry != nullptr && *entry != L'\0';
             entry += wcslen(entry) + 1) {
            config.dependencies.push_back(FromWide(entry));
        }
        return 0;
    }

    uint32_t Start(ServiceControlHandle service, const std::vector<std::string>& arguments) override {
        std::vector<std::wstring> wide;
        for (const std::string& argument : arguments) wide.push_back(ToWide(std::string_view(argument)));
        std::vector<const wchar_t*> pointers;
        // Pointers are taken only after `wide` has stopped growing, because a reallocation could
        // move the strings' buffers. With no arguments the call gets 0 and null.
        for (const std::wstring& argument : wide) pointers.push_back(argument.c_str());
        return StartServiceW(Native(service), static_cast<DWORD>(pointers.size()),
                             pointers.empty() ? nullptr : pointers.data())
                   ? 0
                   : GetLastError();
    }

    uint32_t Control(ServiceControlHandle service, uint32_t control, ServiceStatusProcess& status) override {
        SERVICE_STATUS native{};
        // The result is kept aside, and `status` is written either way. `native` starts zeroed, so
        // any fields the call leaves alone come back as 0.
        const uint32_t result = ControlService(Native(service), control, &native) ? 0 : GetLastError();
        // SERVICE_STATUS has no process id or flags, so those two fields are reported as 0.
        status = {native.dwServiceType,
                  native.dwCurrentState,
                  native.dwControlsAccepted,
                  native.dwWin32ExitCode,
                  native.dwServiceSpecificExitCode,
                  native.dwCheckPoint,
                  native.dwWaitHint,
                  0,
                  0};
        return result;
    }

    uint32_t ChangeStartType(ServiceControlHandle service, uint32_t startType) override {
        // SERVICE_NO_CHANGE and the nulls keep every other setting; only the start type changes.
        return ChangeServiceConfigW(Native(service), SERVICE_NO_CHANGE, startType, SERVICE_NO_CHANGE, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr)
                   ? 0
                   : GetLastError();
    }

    uint32_t ChangeStartTypeAndPath(ServiceControlHandle service, uint32_t startType,
                                    const std::string& binaryPath) override {
        // Keeps everything but the start type and the binary path.
        return ChangeServiceConfigW(Native(service), SERVICE_NO_CHANGE, startType, SERVICE_NO_CHANGE,
                                    ToWide(std::string_view(binaryPath)).c_str(), nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr)
                   ? 0
                   : GetLastError();
    }

    uint32_t SetFailureActions(ServiceControlHandle service, const ServiceFailureActions& actions) override {
        // Empty texts, never null ones: null would leave the message and the command as they are. The
        // action list is never null either, so that an empty one clears the actions.
        std::wstring rebootMessage = ToWide(std::string_view(actions.rebootMessage));
        std::wstring command = ToWide(std::string_view(actions.command));
        std::vector<SC_ACTION> list;
        for (const ServiceFailureAction& action : actions.actions) {
            // The type is cast straight to SC_ACTION_TYPE, which the static_assert above allows.
            // Delays stay in milliseconds.
            list.push_back({static_cast<SC_ACTION_TYPE>(action.type), action.delayMs});
        }
        // With cActions 0 the system reads no entry, so this placeholder only keeps the pointer
        // non-null.
        SC_ACTION none{SC_ACTION_NONE, 0};
        SERVICE_FAILURE_ACTIONSW native{};
        // The value is in seconds. kFailureCountNeverReset is INFINITE, which never resets the
        // failure count.
        native.dwResetPeriod = actions.resetPeriodSeconds;
        // The fields take non-const pointers, which is why the texts are mutable locals. They must
        // live until ChangeServiceConfig2W returns.
        native.lpRebootMsg = rebootMessage.data();
        native.lpCommand = command.data();
        native.cActions = static_cast<DWORD>(list.size());
        native.lpsaActions = list.empty() ? &none : list.data();
        return ChangeServiceConfig2W(Native(service), SERVICE_CONFIG_FAILURE_ACTIONS, &native) ? 0 : GetLastError();
    }

    uint32_t QueryFailureActions(ServiceControlHandle service, ServiceFailureActions& actions) override {
        uint32_t error = 0;
        const std::vector<uint64_t> buffer = QueryConfig2(Native(service), SERVICE_CONFIG_FAILURE_ACTIONS, error);
        // A nonzero error means the buffer is empty, so the record is read only after this check.
        if (error != 0) return error;
        // The record's pointers point into `buffer`, so everything is copied out before the buffer
        // goes away at return.
        const auto* native = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer.data());
        actions.resetPeriodSeconds = native->dwResetPeriod;
        actions.rebootMessage = native->lpRebootMsg != nullptr ? FromWide(native->lpRebootMsg) : "";
        actions.command = native->lpCommand != nullptr ? FromWide(native->lpCommand) : "";
        actions.actions.clear();
        // Also guards against a null action array while cActions is nonzero.
        for (DWORD i = 0; native->lpsaActions != nullptr && i < native->cActions; ++i) {
            actions.actions.push_back(
                {static_cast<uint32_t>(native->lpsaActions[i].Type), native->lpsaActions[i].Delay});
        }
        return 0;
    }

    uint32_t SetFailureActionsOnNonCrash(ServiceControlHandle service, bool enabled) override {
        // Sets the flag that lets failure actions also run when the service stops with an error
        // rather than crashing.
        SERVICE_FAILURE_ACTIONS_FLAG native{enabled ? TRUE : FALSE};
        return ChangeServiceConfig2W(Native(service), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &native) ? 0
                                                                                                    : GetLastError();
    }

    uint32_t QueryFailureActionsOnNonCrash(ServiceControlHandle service, bool& enabled) override {
        uint32_t error = 0;
        const std::vector<uint64_t> buffer = QueryConfig2(Native(service), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, error);
        if (error != 0) return error;
        // The record is a single BOOL. Any nonzero value counts as enabled.
        const auto* flag = reinterpret_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(buffer.data());
        enabled = flag->fFailureActionsOnNonCrashFailures != FALSE;
        return 0;
    }

    uint32_t Delete(ServiceControlHandle service) override {
        return DeleteService(Native(service)) ? 0 : GetLastError();
    }

    void Close(ServiceControlHandle handle) override {
        // Null is ignored, so a caller can close a handle whose open failed. Manager and service
        // handles both close here.
        if (handle != nullptr) CloseServiceHandle(Native(handle));
    }
};

}  // namespace

IServiceControl& SystemServiceControl() {
    // Created once, on first use, and kept until the program ends. Every caller shares this
    // object, which has no fields of its own.
    static Win32ServiceControl control;
    return control;
}

}  // namespace qvsky::platform
