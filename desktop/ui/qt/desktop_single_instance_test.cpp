// The single-instance guard within one test program: the first guard holds the session's mutex and
// server, later ones see it taken. The system's answers are the machine's (the mutex and server
// live in this program's own runtime folder), with the foreground grants recorded.
#include "desktop/ui/qt/desktop_single_instance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QLocalSocket>
#include <QSignalSpy>
#include <memory>
#include <stdexcept>
#include <vector>

#include "desktop/ui/qt/forwarding_desktop_system.h"
#include "desktop/ui/qt/qt_test_application.h"

namespace qvsky::desktop {
namespace {

// The machine's system, except that foreground grants are recorded (with whether the grantee's
// channel was still connected) and the server's name may be replaced.
class RecordingDesktopSystem final : public testing::ForwardingDesktopSystem {
public:
    std::vector<uint32_t> grants;
    std::vector<bool> grantedWhileConnected;
    QString replacedServerName;

    uint32_t LocalServerName(std::string_view name, std::string& serverName) override {
        if (replacedServerName.isEmpty()) return ForwardingDesktopSystem::LocalServerName(name, serverName);
        serverName = replacedServerName.toStdString();
        return 0;
    }
    std::optional<uint32_t> LocalSocketPeerProcessId(intptr_t descriptor) override {
        const std::optional<uint32_t> peer = ForwardingDesktopSystem::LocalSocketPeerProcessId(descriptor);
        lastPeerAsked = peer.has_value();
        return peer;
    }
    bool AllowForeground(uint32_t processId) override {
        grants.push_back(processId);
        grantedWhileConnected.push_back(lastPeerAsked);
        return true;
    }

private:
    bool lastPeerAsked = false;
};

uint32_t ThisProcess() { return static_cast<uint32_t>(QCoreApplication::applicationPid()); }

TEST(DesktopSingleInstanceTest, ASecondCopyAsksTheFirstToShowItsWindowAndGrantsItTheForeground) {
    RecordingDesktopSystem system;
    DesktopSingleInstance first(true, nullptr, system);
    ASSERT_TRUE(first.IsPrimary());
    first.Listen();
    QSignalSpy requests(&first, &DesktopSingleInstance::ActivationRequested);

    {
        DesktopSingleInstance second(true, nullptr, system);
        EXPECT_FALSE(second.IsPrimary());
    }
    // The first copy is this process: the channel's other end, told while still connected.
    EXPECT_EQ(system.grants, std::vector<uint32_t>{ThisProcess()});
    EXPECT_EQ(system.grantedWhileConnected, std::vector<bool>{true});
    EXPECT_TRUE(requests.wait(5000));
    testing::ProcessEventsFor(100);
    EXPECT_EQ(requests.count(), 1);
    EXPECT_TRUE(testing::TakeQtWarnings().isEmpty());
}

TEST(DesktopSingleInstanceTest, AMinimizedSecondCopyNeitherConnectsNorGrants) {
    RecordingDesktopSystem system;
    DesktopSingleInstance first(false, nullptr, system);
    ASSERT_TRUE(first.IsPrimary());
    first.Listen();
    QSignalSpy requests(&first, &DesktopSingleInstance::ActivationRequested);

    const DesktopSingleInstance second(false, nullptr, system);
    EXPECT_FALSE(second.IsPrimary());
    testing::ProcessEventsFor(300);
    EXPECT_EQ(requests.count(), 0);
    EXPECT_TRUE(system.grants.empty());
}

TEST(DesktopSingleInstanceTest, ConnectionsThatArriveTogetherAreOneRequest) {
    RecordingDesktopSystem system;
    DesktopSingleInstance first(true, nullptr, system);
    first.Listen();
    QSignalSpy requests(&first, &DesktopSingleInstance::ActivationRequested);
    // Both connect before the first copy's event loop runs.
    const auto second = std::make_unique<DesktopSingleInstance>(true, nullptr, system);
    const auto third = std::make_unique<DesktopSingleInstance>(true, nullptr, system);

    EXPECT_TRUE(requests.wait(5000));
    testing::ProcessEventsFor(200);
    EXPECT_EQ(requests.count(), 1);
    EXPECT_EQ(system.grants.size(), 2u);
}

TEST(DesktopSingleInstanceTest, TheFirstCopysEndFreesMutexAndName) {
    RecordingDesktopSystem system;
    {
        DesktopSingleInstance first(true, nullptr, system);
        first.Listen();
    }
    DesktopSingleInstance next(true, nullptr, system);
    EXPECT_TRUE(next.IsPrimary());
    next.Listen();
    QSignalSpy requests(&next, &DesktopSingleInstance::ActivationRequested);
    const DesktopSingleInstance later(true, nullptr, system);
    EXPECT_TRUE(requests.wait(5000));
}

// A server of a copy that ended without removing it stands in the way of no one.
TEST(DesktopSingleInstanceTest, ListenReplacesAStaleServerOfTheSameName) {
    RecordingDesktopSystem system;
    system.replacedServerName =
        QDir::temp().filePath(QStringLiteral("qvsky-single-instance-test-%1").arg(QCoreApplication::applicationPid()));
    QFile stale(system.replacedServerName);
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();

    DesktopSingleInstance first(true, nullptr, system);
    first.Listen();
    QLocalSocket client;
    client.connectToServer(system.replacedServerName);
    EXPECT_TRUE(client.waitForConnected(1000));
}

TEST(DesktopSingleInstanceTest, AListenFailureNamesTheServersError) {
    RecordingDesktopSystem system;
    system.replacedServerName = QStringLiteral("/nonexistent-qvsky-folder/activate");
    DesktopSingleInstance first(true, nullptr, system);
    try {
        first.Listen();
        ADD_FAILURE() << "listening in a missing folder succeeded";
    } catch (const std::runtime_error& error) {
        const std::string text = error.what();
        const std::string prefix = "Failed to listen for desktop activation requests: ";
        EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
        EXPECT_GT(text.size(), prefix.size()) << text;
    }
}

}  // namespace
}  // namespace qvsky::desktop
