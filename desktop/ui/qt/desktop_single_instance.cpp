#include "desktop/ui/qt/desktop_single_instance.h"

#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <stdexcept>

#include "desktop/ui/desktop_entry.h"

namespace qvsky::desktop {

DesktopSingleInstance::DesktopSingleInstance(bool activateExisting, QObject* parent,
                                             platform::IDesktopSystem& desktopSystem)
    : QObject(parent), system(desktopSystem) {
    DesktopInstanceMutex taken = TakeDesktopInstanceMutex(system);
    mutex = taken.mutex;
    primary = taken.primary;
    serverName = QString::fromStdString(taken.serverName);
    if (primary) {
        server = new QLocalServer(this);
        server->setSocketOptions(QLocalServer::UserAccessOption);
        server->setMaxPendingConnections(4);
        connect(server, &QLocalServer::newConnection, this, &DesktopSingleInstance::TakePendingConnections);
        return;
    }
    if (!activateExisting) return;
    try {
        ActivateExisting();
    } catch (...) {
        system.CloseObject(mutex);
        mutex = nullptr;
        throw;
    }
}

DesktopSingleInstance::~DesktopSingleInstance() {
    if (server != nullptr) {
        server->close();
        QLocalServer::removeServer(serverName);
        delete server;
        server = nullptr;
    }
    if (mutex != nullptr) system.CloseObject(mutex);
}

bool DesktopSingleInstance::IsPrimary() const { return primary; }

void DesktopSingleInstance::Listen() {
    if (!primary || server == nullptr) return;
    QLocalServer::removeServer(serverName);
    if (!server->listen(serverName)) {
        throw std::runtime_error("Failed to listen for desktop activation requests: " +
                                 server->errorString().toStdString());
    }
}

// The first copy may not listen yet (it listens once its window and tray are up): keep trying.
// Only the process found at the other end of the channel may take the foreground; it learns of the
// request from the connection itself, so the right is granted while still connected.
void DesktopSingleInstance::ActivateExisting() {
    QLocalSocket socket;
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < kActivationConnectTotalMs) {
        socket.abort();
        socket.connectToServer(serverName, QIODevice::WriteOnly);
        if (socket.waitForConnected(kActivationConnectAttemptMs)) {
            GrantForegroundToPrimary(system, static_cast<intptr_t>(socket.socketDescriptor()));
            socket.disconnectFromServer();
            return;
        }
        QThread::msleep(kActivationConnectPauseMs);
    }
    throw std::runtime_error("Failed to connect to the running desktop client activation channel");
}

// The server announces connections one at a time; those that have arrived meanwhile are taken with
// the first (accepting them announces them again, to this handler, which then leaves them to the
// loop), so that copies started together ask once. Runs from the event loop, which no exception may
// reach.
void DesktopSingleInstance::TakePendingConnections() {
    if (taking) return;
    taking = true;
    try {
        bool taken = false;
        while (server != nullptr && (server->hasPendingConnections() || server->waitForNewConnection(0))) {
            QLocalSocket* connection = server->nextPendingConnection();
            if (connection == nullptr) break;
            taken = true;
            connection->disconnectFromServer();
            connection->deleteLater();
        }
        taking = false;
        if (taken) emit ActivationRequested();
    } catch (const std::exception& error) {
        taking = false;
        qWarning("Desktop activation request failed: %s", error.what());
    } catch (...) {
        taking = false;
        qWarning("Desktop activation request failed with an unknown exception.");
    }
}

}  // namespace qvsky::desktop
