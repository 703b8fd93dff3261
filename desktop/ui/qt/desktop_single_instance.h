// One desktop program per session: the first copy holds the instance mutex and listens on the
// session's activation channel; a later copy finds the mutex taken and, unless it was started
// minimized, connects to the channel to ask the first copy to show its window. A connection with no
// data is the whole request.
#pragma once

#include <QObject>
#include <QString>

#include "platform/desktop_system/desktop_system.h"

class QLocalServer;

namespace qvsky::desktop {

// How long a later copy keeps trying to reach the first, and how long one try may take.
inline constexpr int kActivationConnectTotalMs = 5000;
inline constexpr int kActivationConnectAttemptMs = 250;
inline constexpr int kActivationConnectPauseMs = 50;

class DesktopSingleInstance : public QObject {
    Q_OBJECT

public:
    // Takes the mutex; the first copy creates its server (not yet listening), a later one with
    // `activateExisting` asks the first to show its window, granting it the foreground right before
    // it disconnects. Throws std::runtime_error with the entry's failure texts; nothing stays open
    // after a throw. `system` must outlive the object.
    explicit DesktopSingleInstance(bool activateExisting, QObject* parent = nullptr,
                                   platform::IDesktopSystem& system = platform::SystemDesktop());
    ~DesktopSingleInstance() override;

    bool IsPrimary() const;
    // The first copy starts accepting activation requests, replacing a server left behind under the
    // same name. Throws "Failed to listen for desktop activation requests: " and the server's error.
    // Nothing in a later copy.
    void Listen();

signals:
    // Once for each batch of activation connections that arrived together.
    void ActivationRequested();

private:
    void ActivateExisting();
    void TakePendingConnections();

    platform::IDesktopSystem& system;
    platform::NativeHandle mutex = nullptr;
    QLocalServer* server = nullptr;
    QString serverName;
    bool primary = true;
    bool taking = false;  // inside TakePendingConnections
};

}  // namespace qvsky::desktop
