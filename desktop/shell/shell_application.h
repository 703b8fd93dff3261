// The one object through which the desktop's user interface reaches everything below it: it makes
// the agent client for the service "QVSkyAPI" and the core, and forwards every operation to the
// core (shell_application_core.h has the contract). Free of toolkit types.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "desktop/shell/listener_registry.h"
#include "desktop/shell/shell_records.h"

namespace qvsky::desktop {

class DesktopShellApplicationCore;

class DesktopShellApplication {
public:
    // The directory is not used. Exceptions of the client's and the core's constructors pass on.
    explicit DesktopShellApplication(const std::wstring& applicationDirectory);
    ~DesktopShellApplication();
    DesktopShellApplication(const DesktopShellApplication&) = delete;
    DesktopShellApplication& operator=(const DesktopShellApplication&) = delete;

    void Start();
    void Stop();
    bool IsRunning();
    DesktopShellStatus GetStatus();
    DesktopPresentation GetPresentation();
    bool IsProtectionEnabled();
    bool IsAgentConnected();
    bool PollAgent(bool suppressInitialBacklog, bool refreshRecentBlocks);
    void RefreshFromAgent();
    void RefreshStatus();
    std::string GetSupportInformation();
    NotificationPopupView GetCurrentNotification();
    void ShowNextNotification();
    void ShowPreviousNotification();
    void DismissCurrentNotification();
    void DismissAllNotifications();
    int GetSelectedPage();
    void SelectPage(int page);
    bool IsMainWindowVisible();
    void SetMainWindowVisible(bool visible);
    // 0 "sv_SE", 1 "en_GB".
    bool SelectLanguage(unsigned index);
    void SetNotificationsEnabled(bool enabled);
    // Unix seconds; -1 until resumed, 0 resumes.
    void PauseProtection(int64_t deadlineUnixSeconds);
    uint64_t SubscribeStateChanges(ChangeListener listener);
    uint64_t SubscribeNotificationChanges(ChangeListener listener);
    void UnsubscribeStateChanges(uint64_t token);
    void UnsubscribeNotificationChanges(uint64_t token);

private:
    std::unique_ptr<DesktopShellApplicationCore> core;
};

}  // namespace qvsky::desktop
