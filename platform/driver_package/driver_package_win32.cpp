// DiInstallDriverW and DiUninstallDriverW from newdev.dll, loaded at run time.
#include "platform/driver_package/driver_package.h"

#include <windows.h>

#include "platform/text/wide_win32.h"

namespace qvsky::platform {
namespace {

using DiInstallDriverFunction = BOOL(WINAPI*)(HWND, const wchar_t*, DWORD, BOOL*);
using DiUninstallDriverFunction = BOOL(WINAPI*)(HWND, const wchar_t*, DWORD, BOOL*);

// Looks an export up by name. A module that failed to load gives nullptr without GetProcAddress
// being called. The cast through void* turns the generic procedure pointer into the wanted
// function type.
template <typename Function>
Function Resolve(HMODULE module, const char* name) {
    return module == nullptr ? nullptr
                             : reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

class Win32DriverPackages final : public IDriverPackages {
public:
    // Loads the module at most once: while the handle is held, further calls answer 0. A failed
    // load leaves newdev_ null, so the next call tries again.
    uint32_t Load() override {
        if (newdev_ != nullptr) return 0;
        newdev_ = LoadLibraryW(L"newdev.dll");
        return newdev_ != nullptr ? 0 : GetLastError();
    }

    // Resolved afresh on each call. Before a successful Load, this answers false.
    bool HasInstall() override { return Resolve<DiInstallDriverFunction>(newdev_, "DiInstallDriverW") != nullptr; }
    bool HasUninstall() override {
        return Resolve<DiUninstallDriverFunction>(newdev_, "DiUninstallDriverW") != nullptr;
    }

    // Before a successful Load, this answers ERROR_PROC_NOT_FOUND. needsReboot is written only on
    // success, so on failure the caller's value is left as it was.
    uint32_t Install(const std::string& infPath, uint32_t flags, bool& needsReboot) override {
        const auto function = Resolve<DiInstallDriverFunction>(newdev_, "DiInstallDriverW");
        if (function == nullptr) return ERROR_PROC_NOT_FOUND;
        BOOL reboot = FALSE;
        // No owner window. The UTF-8 path is widened for the wide-character API.
        if (!function(nullptr, ToWide(infPath).c_str(), flags, &reboot)) return GetLastError();
        needsReboot = reboot != FALSE;
        return 0;
    }

    uint32_t Uninstall(const std::string& infPath, uint32_t flags, bool& needsReboot) override {
        const auto function = Resolve<DiUninstallDriverFunction>(newdev_, "DiUninstallDriverW");
        if (function == nullptr) return ERROR_PROC_NOT_FOUND;
        BOOL reboot = FALSE;
        if (!function(nullptr, ToWide(infPath).c_str(), flags, &reboot)) return GetLastError();
        needsReboot = reboot != FALSE;
        return 0;
    }

private:
    // Stays loaded for the life of the process.
    HMODULE newdev_ = nullptr;
};

}  // namespace

// A single instance for the process, built on the first call. Its module handle is never freed.
IDriverPackages& SystemDriverPackages() {
    static Win32DriverPackages packages;
    return packages;
}

}  // namespace qvsky::platform
