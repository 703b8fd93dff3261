// Applying a presentation with 1000 history rows to the started main window, shown on the Blocks
// page, on the X server in DISPLAY. The window runs over the real shell application against the fake
// agent registered and started as the service "QVSkyAPI" in a stand-in service manager of its own.
// Goal: at most 50 ms per application in a Release build.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "desktop/shell/shell_application.h"
#include "desktop/ui/qt/appearance.h"
#include "desktop/ui/qt/main_window.h"
#include "platform/service_control/service_control.h"
#include "platform/service_manager/service_manager_linux.h"
#include "platform/testing/eventually.h"
#include "platform/testing/test_support.h"

namespace qvsky::desktop {
namespace {

constexpr int kHistoryRows = 1000;

// Polls `condition` for up to 10 seconds, running queued Qt events and then sleeping 10 ms after
// each check, so signals sent to the window are handled while the benchmark waits.
bool WaitUntil(const std::function<bool()>& condition) {
    return platform::test::Eventually(condition, std::chrono::seconds(10), [] {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
}

// The stand-in manager with folders of its own, and the fake agent run by it as "QVSkyAPI".
class FakeAgentAsService {
public:
    // The two folder variables are set before the manager process object is made, so they are
    // already in the environment it starts with.
    FakeAgentAsService() {
        setenv("QVSKY_RUNTIME_DIR", folder_.Utf8("run").c_str(), 1);
        setenv("QVSKY_STATE_DIR", folder_.Utf8("state").c_str(), 1);
        manager_ = std::make_unique<platform::ServiceManagerProcess>(QVSKY_SERVICE_MANAGER_PROGRAM);
        // The agent gets an empty script and a state file that holds only a language code; both
        // paths appear in the command below.
        std::ofstream(folder_.Utf8("state.json")) << R"({"configuration": {"languageCode": "en_GB"}})";
        std::ofstream(folder_.Utf8("script.txt"));
        // Each path is put in quotes so a folder path with spaces stays one argument.
        const std::string command = std::string("\"") + QVSKY_FAKE_AGENT_PROGRAM + "\" --service QVSkyAPI --state \"" +
                                    folder_.Utf8("state.json") + "\" --script \"" + folder_.Utf8("script.txt") + "\"";
        platform::ScopedServiceControlHandle service(control_);
        // Each step runs only if the one before it returned 0, so `running_` is true only when the
        // open, create and start succeed and the status reaches running within the wait.
        running_ = control_.OpenManager(platform::kScManagerAllAccess, managerHandle_.Out()) == 0 &&
                   control_.Create(managerHandle_.Get(), "QVSkyAPI", "QVSkyAPI", platform::kServiceAllAccess,
                                   platform::kServiceWin32OwnProcess, platform::kServiceDemandStart, command,
                                   service.Out()) == 0 &&
                   control_.Start(service.Get(), {}) == 0 && WaitUntil([&] {
                       platform::ServiceStatusProcess status;
                       return control_.QueryStatus(service.Get(), status) == 0 &&
                              status.currentState == platform::kServiceRunning;
                   });
    }

    // The service is looked up by name again because the constructor's handle is gone. The stop
    // wait's result is ignored, so Delete runs even if the service has not stopped in 10 seconds.
    ~FakeAgentAsService() {
        platform::ScopedServiceControlHandle service(control_);
        if (control_.Open(managerHandle_.Get(), "QVSkyAPI", platform::kServiceAllAccess, service.Out()) == 0) {
            platform::ServiceStatusProcess status;
            control_.Control(service.Get(), platform::kServiceControlStop, status);
            WaitUntil([&] {
                return control_.QueryStatus(service.Get(), status) == 0 &&
                       status.currentState == platform::kServiceStopped;
            });
            control_.Delete(service.Get());
        }
        unsetenv("QVSKY_RUNTIME_DIR");
        unsetenv("QVSKY_STATE_DIR");
    }

    bool Running() const { return running_; }

private:
    platform::test::TempFolder folder_;
    std::unique_ptr<platform::ServiceManagerProcess> manager_;
    platform::IServiceControl& control_ = platform::SystemServiceControl();
    // This must be declared after `control_`, since it is initialized from it; members are
    // destroyed in reverse order, so this handle goes before the manager object and the folder.
    platform::ScopedServiceControlHandle managerHandle_{control_};
    bool running_ = false;
};

DesktopPresentation WithHistory(DesktopPresentation presentation, int variant) {
    presentation.historyRows.clear();
    for (int i = 0; i < kHistoryRows; ++i) {
        const std::string n = std::to_string(i % 250);
        presentation.historyRows.push_back(BlockHistoryRow{
            .timeText = "2026-12-15 03:" + std::to_string(10 + variant) + ":" + std::to_string(i % 60),
            .countryCode = "SE",
            .countryTooltip = "Sweden",
            .flagResourcePath = ":/images/flags/se.png",
            .address = "198.51.100." + n,
            .targetText = "host" + n + ".example.test (198.51.100." + n + ")",
            .reason = "Known threat domain",
            .directionText = i % 2 == 0 ? "Outbound" : "Inbound",
            .detailsText = "Address: 198.51.100." + n,
        });
    }
    return presentation;
}

void BM_ApplyPresentation(benchmark::State& state) {
    int argc = 1;
    char name[] = "main_window_bench";
    char* argv[] = {name, nullptr};
    // In Qt, `argc` and `argv` must stay valid for as long as the application object lives, which
    // is why they are locals of this function.
    QApplication application(argc, argv);
    ApplyApplicationAppearance(application);
    FakeAgentAsService agent;
    if (!agent.Running()) {
        state.SkipWithError("the fake agent did not start as the service QVSkyAPI");
        return;
    }
    auto shell = std::make_shared<DesktopShellApplication>(L"");
    shell->Start();
    {
        DesktopMainWindow window(shell);
        window.Start();
        // The shell and the window are both set to page 2 so that the two agree on which page is
        // shown.
        shell->SelectPage(2);
        window.SelectPage(2);
        window.show();
        WaitUntil([&] { return window.isVisible(); });
        const DesktopPresentation base = shell->GetPresentation();
        // Alternating the two presentations means each iteration applies rows that differ from the
        // ones currently shown.
        const DesktopPresentation presentations[] = {WithHistory(base, 0), WithHistory(base, 1)};
        int next = 0;
        for (auto _ : state) {
            window.ApplyPresentation(presentations[next]);
            next = 1 - next;
        }
        // The window is stopped and destroyed in its own scope before the shell is stopped.
        window.Stop();
    }
    shell->Stop();
    state.counters["rows"] = kHistoryRows;
}
// One run of fixed length: the program holds one application object and one service at a time.
BENCHMARK(BM_ApplyPresentation)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace qvsky::desktop
