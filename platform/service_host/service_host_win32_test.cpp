// Windows only: the service host against the real service control manager. The tests start this
// test program again as a probe (ProbeSideTest, skipped in an ordinary run), through the manager
// as a service or directly as a plain process, and read back what the probe saw and reported.
#include "platform/service_host/service_host.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/file/file.h"
#include "platform/module_path/module_path.h"
#include "platform/process/process.h"
#include "platform/testing/test_support.h"
#include "platform/text/wide_win32.h"

namespace qvsky::platform {
namespace {

// Put on the probe's command line by the controlling test; gtest leaves unknown flags alone.
constexpr char kProbeFlag[] = "--qvsky-probe-side";
constexpr char kProbeFilter[] = "--gtest_filter=ProbeSideTest.*";
// User-defined controls are 128..255; the manager passes them through to the handler.
constexpr DWORD kProbeControl = 200;
// Reported with the STOPPED status, so that the test can see each field arrive in its place.
constexpr uint32_t kServiceSpecificErrorCode = 1066;
constexpr uint32_t kProbeExitCode = 4242;
constexpr DWORD kPatienceMs = 10'000;

// ---- the probe service ----

struct ProbeState {
    std::mutex mutex;
    std::condition_variable stopRequested;
    bool stop = false;
    std::vector<uint32_t> controls;
};

// Start arguments: the service name, the record file, then anything. The record gets one line per
// argument and per control received. `recordPath` is set before the service reports STOPPED,
// because from then on the dispatcher may return while this thread is still here.
void RunProbeService(const std::vector<std::u16string>& arguments, std::string& recordPath) {
    if (arguments.size() < 2) return;
    recordPath = Utf16ToUtf8(arguments[1]);
    IServiceHost& host = SystemServiceHost();
    // The handler outlives this function, so the state it touches is shared, not on the stack.
    const auto state = std::make_shared<ProbeState>();
    const ServiceStatusHandle handle = host.RegisterHandler(arguments[0], [state](const ServiceControlEvent& event) {
        const std::lock_guard lock(state->mutex);
        state->controls.push_back(event.control);
        if (event.control == kServiceControlStop) {
            state->stop = true;
            state->stopRequested.notify_all();
        }
        return uint32_t{0};
    });
    if (handle == nullptr) return;

    ServiceStatus status;
    status.currentState = kServiceRunning;
    status.controlsAccepted = kServiceAcceptStop;
    host.SetStatus(handle, status);

    std::string record;
    for (const std::u16string& argument : arguments) record += "argument " + Utf16ToUtf8(argument) + "\n";
    {
        std::unique_lock lock(state->mutex);
        state->stopRequested.wait(lock, [&] { return state->stop; });
        for (const uint32_t control : state->controls) record += "control " + std::to_string(control) + "\n";
    }
    AppendToFile(recordPath, record);

    status.currentState = kServiceStopped;
    status.controlsAccepted = 0;
    status.win32ExitCode = kServiceSpecificErrorCode;
    status.serviceSpecificExitCode = kProbeExitCode;
    host.SetStatus(handle, status);
}

TEST(ProbeSideTest, RunsDispatcher) {
    if (std::wstring_view(GetCommandLineW()).find(ToWide(kProbeFlag)) == std::wstring_view::npos) {
        GTEST_SKIP() << "the probe runs only when a test below starts it";
    }
    std::string recordPath;
    // An own-process service may give any name to its dispatcher table.
    uint32_t error = 0;
    const bool ran = SystemServiceHost().RunDispatcher(
        u"QVSkyPlatformProbe",
        [&](const std::vector<std::u16string>& arguments) { RunProbeService(arguments, recordPath); }, error);
    const uint32_t result = ran ? 0 : error;
    if (!recordPath.empty()) AppendToFile(recordPath, "dispatcher " + std::to_string(result) + "\n");
    // A parent that started the probe directly reads the dispatcher's answer from the exit code.
    ExitProcess(result);
}

// ---- the controlling side ----

struct ServiceHandleCloser {
    void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using ScopedServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

// Deletes the service it is given, so that no failed run leaves one behind in the prefix.
struct ServiceDeleter {
    void operator()(SC_HANDLE service) const {
        SERVICE_STATUS status{};
        ControlService(service, SERVICE_CONTROL_STOP, &status);
        DeleteService(service);
        CloseServiceHandle(service);
    }
};
using ScopedService = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceDeleter>;

std::optional<SERVICE_STATUS_PROCESS> WaitForState(SC_HANDLE service, DWORD state) {
    const ULONGLONG deadline = GetTickCount64() + kPatienceMs;
    for (;;) {
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                  &needed)) {
            return std::nullopt;
        }
        if (status.dwCurrentState == state) return status;
        if (GetTickCount64() > deadline) return std::nullopt;
        Sleep(10);
    }
}

TEST(ServiceHostWin32Test, ProbeServiceRunsUnderServiceManager) {
    const test::TempFolder folder;
    const std::string record = folder.Utf8("record");
    const std::string name = test::UniqueName("QVSkyPlatformTest");
    const std::wstring binary = ToWide("\"" + ProgramFilePath() + "\" " + kProbeFilter + " " + kProbeFlag);

    const ScopedServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_NE(manager, nullptr) << GetLastError();
    const ScopedService service(CreateServiceW(
        manager.get(), ToWide(name).c_str(), ToWide(name).c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
        SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_NE(service, nullptr) << GetLastError();

    const std::wstring recordArgument = ToWide(record);
    const std::wstring textArgument = ToWide("two words \xC3\xA5");
    const wchar_t* startArguments[] = {recordArgument.c_str(), textArgument.c_str()};
    ASSERT_TRUE(StartServiceW(service.get(), 2, startArguments)) << GetLastError();

    const std::optional<SERVICE_STATUS_PROCESS> running = WaitForState(service.get(), SERVICE_RUNNING);
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ(running->dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP));
    const test::OwnedHandle process(OpenProcess(SYNCHRONIZE, FALSE, running->dwProcessId));
    ASSERT_NE(process, nullptr) << GetLastError();

    SERVICE_STATUS ignored{};
    EXPECT_TRUE(ControlService(service.get(), kProbeControl, &ignored)) << GetLastError();
    EXPECT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &ignored)) << GetLastError();

    const std::optional<SERVICE_STATUS_PROCESS> stopped = WaitForState(service.get(), SERVICE_STOPPED);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->dwWin32ExitCode, kServiceSpecificErrorCode);
    EXPECT_EQ(stopped->dwServiceSpecificExitCode, kProbeExitCode);

    // The dispatcher's own result is written after it returns, just before the probe exits.
    EXPECT_EQ(WaitForSingleObject(process.get(), kPatienceMs), WAIT_OBJECT_0);
    EXPECT_EQ(ReadWholeFile(record), "argument " + name + "\n" + "argument " + record + "\n" +
                                         "argument two words \xC3\xA5\n" + "control " + std::to_string(kProbeControl) +
                                         "\n" +
                                         "control 1\n"
                                         "dispatcher 0\n");
}

std::optional<uint32_t> RunProbeDirectly() {
    const test::OwnedHandle probe(StartProcess(ProgramFilePath(), {kProbeFilter, kProbeFlag}));
    if (!IsUsableHandle(probe.get())) return std::nullopt;
    // Long enough for Wine's slow first dispatcher call.
    return WaitForProcessExit(probe.get(), 30'000);
}

TEST(ServiceHostWin32Test, DispatcherOutsideServiceManagerFails) {
    // Under Wine the first dispatcher call after the server starts may wait about 10 s and then
    // report success, and a second call in the same process gives 1056; so a fresh probe process
    // answers after a warm-up one.
    RunProbeDirectly();
    EXPECT_EQ(RunProbeDirectly(), kErrorFailedServiceControllerConnect);
}

}  // namespace
}  // namespace qvsky::platform
