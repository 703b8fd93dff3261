/*
 * Gives the desktop shell one object that owns its core and forwards each public call to it
 * unchanged, arguments, results and exceptions alike. The core is built once, in the constructor,
 * over a Windows agent client named by the string there, and lives as long as this object; nothing
 * here locks or checks state, so every rule of call order and threading is the core's.
 */
#include "desktop/shell/shell_application.h"

#include "desktop/shell/agent_client.h"
#include "desktop/shell/shell_application_core.h"

namespace qvsky::desktop {

// The application directory is ignored; core is set here and never reset, which the forwarding
// calls below rely on.
DesktopShellApplication::DesktopShellApplication(const std::wstring& /*applicationDirectory*/)
    : core(std::make_unique<DesktopShellApplicationCore>(
          std::make_shared<agent_contract::WindowsAgentClient>(u"QVSkyAPI"))) {}

// Destroys the core with the application; the agent client goes once its last shared owner does.
DesktopShellApplication::~DesktopShellApplication() = default;

void DesktopShellApplication::Start() { core->Start(); }
void DesktopShellApplication::Stop() { core->Stop(); }
bool DesktopShellApplication::IsRunning() { return core->IsRunning(); }
DesktopShellStatus DesktopShellApplication::GetStatus() { return core->GetStatus(); }
DesktopPresentation DesktopShellApplication::GetPresentation() { return core->GetPresentation(); }
bool DesktopShellApplication::IsProtectionEnabled() { return core->IsProtectionEnabled(); }
bool DesktopShellApplication::IsAgentConnected() { return core->IsAgentConnected(); }
// Both flags go through as given; what they select is the core's.
bool DesktopShellApplication::PollAgent(bool suppressInitialBacklog, bool refreshRecentBlocks) {
    return core->PollAgent(suppressInitialBacklog, refreshRecentBlocks);
}
void DesktopShellApplication::RefreshFromAgent() { core->RefreshFromAgent(); }
void DesktopShellApplication::RefreshStatus() { core->RefreshStatus(); }
std::string DesktopShellApplication::GetSupportInformation() { return core->GetSupportInformation(); }
NotificationPopupView DesktopShellApplication::GetCurrentNotification() { return core->GetCurrentNotification(); }
void DesktopShellApplication::ShowNextNotification() { core->ShowNextNotification(); }
void DesktopShellApplication::ShowPreviousNotification() { core->ShowPreviousNotification(); }
void DesktopShellApplication::DismissCurrentNotification() { core->DismissCurrentNotification(); }
void DesktopShellApplication::DismissAllNotifications() { core->DismissAllNotifications(); }
int DesktopShellApplication::GetSelectedPage() { return core->GetSelectedPage(); }
void DesktopShellApplication::SelectPage(int page) { core->SelectPage(page); }
bool DesktopShellApplication::IsMainWindowVisible() { return core->IsMainWindowVisible(); }
void DesktopShellApplication::SetMainWindowVisible(bool visible) { core->SetMainWindowVisible(visible); }
bool DesktopShellApplication::SelectLanguage(unsigned index) { return core->SelectLanguage(index); }
void DesktopShellApplication::SetNotificationsEnabled(bool enabled) { core->SetNotificationsEnabled(enabled); }
void DesktopShellApplication::PauseProtection(int64_t deadline) { core->PauseProtection(deadline); }
// Returns the core's token, to be given back through UnsubscribeStateChanges.
uint64_t DesktopShellApplication::SubscribeStateChanges(ChangeListener listener) {
    return core->SubscribeStateChanges(std::move(listener));
}
// Its token goes back through UnsubscribeNotificationChanges, not the state call.
uint64_t DesktopShellApplication::SubscribeNotificationChanges(ChangeListener listener) {
    return core->SubscribeNotificationChanges(std::move(listener));
}
void DesktopShellApplication::UnsubscribeStateChanges(uint64_t token) { core->UnsubscribeStateChanges(token); }
void DesktopShellApplication::UnsubscribeNotificationChanges(uint64_t token) {
    core->UnsubscribeNotificationChanges(token);
}

}  // namespace qvsky::desktop
