#include "desktop/ui/qt/desktop_program.h"

#include <QApplication>
#include <QGuiApplication>
#include <exception>
#include <memory>
#include <stdexcept>

#include "desktop/shell/shell_application.h"
#include "desktop/ui/desktop_entry.h"
#include "desktop/ui/qt/appearance.h"
#include "desktop/ui/qt/desktop_single_instance.h"
#include "desktop/ui/qt/main_window.h"
#include "desktop/ui/qt/tray_controller.h"

namespace qvsky::desktop {
namespace {

void WriteCritical(const char* prefix, const std::exception& error) { qCritical("%s %s", prefix, error.what()); }

// The pieces the program runs on, stopped in the order the tray needs the window and both need the
// shell. Stopping is safe on pieces whose start did not finish.
struct RunningDesktop {
    std::shared_ptr<DesktopShellApplication> shell;
    std::unique_ptr<DesktopMainWindow> window;
    std::unique_ptr<DesktopTrayController> tray;

    void Stop() {
        if (tray) tray->Stop();
        if (window) window->Stop();
        if (shell) shell->Stop();
    }

    void Release() {
        tray.reset();
        window.reset();
        shell.reset();
    }
};

void StartDesktop(RunningDesktop& desktop, DesktopSingleInstance& instance, QApplication& application,
                  bool startMinimized, const DesktopProgramParts& parts) {
    desktop.shell = std::make_shared<DesktopShellApplication>(QCoreApplication::applicationDirPath().toStdWString());
    desktop.shell->Start();
    // The shell's window flag starts true: the window shows unless the start was minimized.
    if (startMinimized) desktop.shell->SetMainWindowVisible(false);
    desktop.window = std::make_unique<DesktopMainWindow>(desktop.shell);
    desktop.window->Start();
    DesktopMainWindow* window = desktop.window.get();
    desktop.tray = std::make_unique<DesktopTrayController>(
        desktop.shell, window, [window] { window->RefreshPresentation(); }, nullptr, parts.makeTrayIcon);
    desktop.tray->Start();
    // Another copy asked for the window: the tray's "Open". From the event loop, which no exception
    // may reach.
    QObject::connect(&instance, &DesktopSingleInstance::ActivationRequested, &application, [&desktop] {
        try {
            if (desktop.tray) desktop.tray->ShowMainWindow();
        } catch (const std::exception& error) {
            qWarning("Desktop activation failed: %s", error.what());
        } catch (...) {
            qWarning("Desktop activation failed with an unknown exception.");
        }
    });
    instance.Listen();
}

// Everything after the application object exists; it outlives whatever this creates.
int RunWithApplication(QApplication& application, int argc, char* argv[], const DesktopProgramParts& parts) {
    ApplyApplicationAppearance(application);
    const bool startMinimized = IsStartMinimized(argc, argv);
    platform::IDesktopSystem& system = *parts.system;

    try {
        RunElevationHandoff(system, argc, argv);
    } catch (const std::exception& error) {
        WriteCritical("Desktop elevation handoff failed:", error);
        return 1;
    }

    std::unique_ptr<DesktopSingleInstance> instance;
    try {
        // A copy started minimized does not ask for the running copy's window.
        instance = std::make_unique<DesktopSingleInstance>(!startMinimized, nullptr, system);
    } catch (const std::exception& error) {
        WriteCritical("Desktop single-instance setup failed:", error);
        return 1;
    }
    if (!instance->IsPrimary()) return 0;

    // Without the registration only the restart after an update is lost: the program runs on.
    try {
        RegisterDesktopRestart(system);
    } catch (const std::exception& error) {
        qWarning("Desktop update restart registration failed: %s", error.what());
    }

    RunningDesktop desktop;
    try {
        StartDesktop(desktop, *instance, application, startMinimized, parts);
    } catch (const std::exception& error) {
        desktop.Stop();
        WriteCritical("Desktop shell startup failed:", error);
        desktop.Release();
        return 1;
    } catch (...) {
        desktop.Stop();
        qCritical("Desktop shell startup failed with an unknown exception.");
        desktop.Release();
        return 1;
    }

    QObject::connect(
        &application, &QCoreApplication::aboutToQuit, &application,
        [&desktop] {
            try {
                desktop.Stop();
            } catch (const std::exception& error) {
                qWarning("Desktop shutdown failed: %s", error.what());
            } catch (...) {
                qWarning("Desktop shutdown failed with an unknown exception.");
            }
        },
        Qt::DirectConnection);

    const int result = QApplication::exec();
    desktop.Release();
    instance.reset();
    return result;
}

}  // namespace

int RunDesktopProgram(int argc, char* argv[], const DesktopProgramParts& parts) {
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication application(argc, argv);
    return RunWithApplication(application, argc, argv, parts);
}

}  // namespace qvsky::desktop
