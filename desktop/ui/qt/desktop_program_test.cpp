// QVSkyDesktop as a process, against the fake agent run as the service "QVSkyAPI": one copy per
// session, the activation of the running copy's window, the hand-off from a parent copy and the
// start-up failures, seen through exit codes, the critical log on standard error and the X server.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <cstdlib>
#include <memory>
#include <string>

#include "desktop/shell/agent_client_service_test.h"
#include "desktop/ui/desktop_entry.h"
#include "desktop/ui/qt/desktop_single_instance.h"
#include "desktop/ui/qt/qt_test_application.h"
#include "platform/testing/as_unprivileged_user_linux.h"

namespace qvsky::desktop {
namespace {

const QString kProgram = QStringLiteral(QVSKY_DESKTOP_PROGRAM);
const QString kProbe = QStringLiteral(QVSKY_DESKTOP_PROBE);

struct Ended {
    int exitCode = -1;
    QString errors;
    qint64 milliseconds = 0;
};

// A whole program's start and end under the sanitizers: a longer patience than a window's.
bool WaitUntil(const std::function<bool()>& condition) { return testing::WaitFor(condition, 20000); }

Ended RunToEnd(QProcess& process, const QString& program, const QStringList& arguments) {
    QElapsedTimer elapsed;
    elapsed.start();
    process.start(program, arguments);
    Ended ended;
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        ADD_FAILURE() << "still running: " << program.toStdString();
    }
    ended.milliseconds = elapsed.elapsed();
    ended.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    ended.errors = QString::fromLocal8Bit(process.readAllStandardError());
    return ended;
}

Ended RunToEnd(const QString& program, const QStringList& arguments) {
    QProcess process;
    return RunToEnd(process, program, arguments);
}

// The activation channel of the session of this test's user.
QString ActivationServerPath() {
    platform::IDesktopSystem& system = platform::SystemDesktop();
    uint32_t session = 0;
    std::string path;
    EXPECT_EQ(system.CurrentSessionId(session), 0u);
    EXPECT_EQ(system.LocalServerName(DesktopActivationServerName(session), path), 0u);
    return QString::fromStdString(path);
}

QString Run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(10000);
    return QString::fromLocal8Bit(process.readAllStandardOutput());
}

// Whether a top-level window of the process is mapped on the X server (the program's windows are
// found by the process id the toolkit puts on each of them).
bool HasViewableWindow(qint64 processId) {
    const QString children = Run(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-children")});
    const QRegularExpression windowLine(QStringLiteral("^\\s+(0x[0-9a-f]+) "), QRegularExpression::MultilineOption);
    for (auto match = windowLine.globalMatch(children); match.hasNext();) {
        const QString id = match.next().captured(1);
        const QString pid = Run(QStringLiteral("xprop"), {QStringLiteral("-id"), id, QStringLiteral("_NET_WM_PID")});
        if (!pid.trimmed().endsWith(QStringLiteral(" = %1").arg(processId))) continue;
        if (Run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id}).contains(QStringLiteral("IsViewable"))) {
            return true;
        }
    }
    return false;
}

// A copy that keeps running: ended by the test (the program has no quit of its own but the
// session's end).
class RunningCopy {
public:
    explicit RunningCopy(const QStringList& arguments, const QString& program = kProgram) {
        process_.setProcessChannelMode(QProcess::ForwardedChannels);
        process_.start(program, arguments);
        EXPECT_TRUE(process_.waitForStarted());
    }
    ~RunningCopy() {
        process_.kill();
        process_.waitForFinished();
    }
    QProcess& Process() { return process_; }
    qint64 Id() const { return process_.processId(); }
    bool Running() const { return process_.state() == QProcess::Running; }

private:
    QProcess process_;
};

class DesktopProgramTest : public agent_contract::test::AgentServiceTest {
protected:
    void SetUp() override {
        AgentServiceTest::SetUp();
        // A copy that an earlier test ended leaves its activation channel's file behind, which must
        // not pass for a copy that listens.
        QFile::remove(ActivationServerPath());
    }

    std::string StateFile() override {
        return R"({"status": {"protectionState": 1, "agentRunning": true, "enforcementAvailable": true,
                   "statusText": "Protected"},
                   "configuration": {"languageCode": "en_GB", "showBlockNotifications": true}})";
    }
    std::string ScriptFile() override { return ""; }

    // Starts the first copy and waits until it listens for activation requests, the last step of
    // its start.
    std::unique_ptr<RunningCopy> StartFirstCopy(const QStringList& arguments, const QString& program = kProgram) {
        auto copy = std::make_unique<RunningCopy>(arguments, program);
        const QString server = ActivationServerPath();
        EXPECT_TRUE(WaitUntil([&] { return QFile::exists(server) || !copy->Running(); })) << "no activation server";
        EXPECT_TRUE(copy->Running()) << "the first copy ended";
        return copy;
    }
};

TEST_F(DesktopProgramTest, ASecondCopyShowsTheFirstCopysWindowUnlessStartedMinimized) {
    const auto first = StartFirstCopy({QStringLiteral("--minimized")});
    EXPECT_FALSE(HasViewableWindow(first->Id()));

    const Ended minimized = RunToEnd(kProgram, {QStringLiteral("--minimized")});
    EXPECT_EQ(minimized.exitCode, 0) << minimized.errors.toStdString();
    testing::ProcessEventsFor(300);
    EXPECT_FALSE(HasViewableWindow(first->Id())) << "a minimized copy asked for the window";

    const Ended plain = RunToEnd(kProgram, {});
    EXPECT_EQ(plain.exitCode, 0) << plain.errors.toStdString();
    EXPECT_TRUE(WaitUntil([&] { return HasViewableWindow(first->Id()); })) << "the window was not shown";
    EXPECT_TRUE(first->Running());
}

TEST_F(DesktopProgramTest, AFirstCopyStartedPlainlyShowsItsWindow) {
    const auto first = StartFirstCopy({});
    EXPECT_TRUE(WaitUntil([&] { return HasViewableWindow(first->Id()); }));
}

// A copy holds the mutex from its start but listens only once its window and tray are up.
TEST(DesktopProgramInstanceTest, ASecondCopyGivesUpWhenTheFirstNeverListens) {
    QProcess holder;
    holder.start(kProbe, {QStringLiteral("hold-instance")});
    ASSERT_TRUE(holder.waitForReadyRead(20000));
    ASSERT_EQ(QString::fromLocal8Bit(holder.readLine()).trimmed(), QStringLiteral("held"));

    const Ended minimized = RunToEnd(kProgram, {QStringLiteral("--minimized")});
    EXPECT_EQ(minimized.exitCode, 0) << minimized.errors.toStdString();
    EXPECT_LT(minimized.milliseconds, kActivationConnectTotalMs);

    const Ended plain = RunToEnd(kProgram, {});
    EXPECT_EQ(plain.exitCode, 1);
    EXPECT_GE(plain.milliseconds, kActivationConnectTotalMs);
    EXPECT_TRUE(plain.errors.contains(QStringLiteral(
        "Desktop single-instance setup failed: Failed to connect to the running desktop client activation channel")))
        << plain.errors.toStdString();

    holder.closeWriteChannel();
    EXPECT_TRUE(holder.waitForFinished(10000));
    EXPECT_EQ(holder.exitCode(), 0);
}

// Command lines that end the program before it takes the single-instance mutex.
struct HandOffCase {
    std::string name;
    QStringList arguments;
    QString message;
};

const QString kInvalidParent =
    QStringLiteral("Desktop elevation handoff failed: Invalid elevated restart parent process id");

const HandOffCase kHandOffCases[] = {
    {"PrefixAlone", {QStringLiteral("--elevated-restart-parent=")}, kInvalidParent},
    {"Zero", {QStringLiteral("--elevated-restart-parent=0")}, kInvalidParent},
    {"Negative", {QStringLiteral("--elevated-restart-parent=-12")}, kInvalidParent},
    {"LetterBehind", {QStringLiteral("--elevated-restart-parent=12a")}, kInvalidParent},
    {"Above32Bits", {QStringLiteral("--elevated-restart-parent=4294967296")}, kInvalidParent},
    {"TwiceTheSame",
     {QStringLiteral("--elevated-restart-parent=7"), QStringLiteral("--minimized"),
      QStringLiteral("--elevated-restart-parent=7")},
     QStringLiteral("Desktop elevation handoff failed: Duplicate elevated restart parent argument")},
};

class DesktopHandOffTest : public ::testing::TestWithParam<HandOffCase> {};

TEST_P(DesktopHandOffTest, EndsWithOneAndItsCriticalLine) {
    const Ended ended = RunToEnd(kProgram, GetParam().arguments);
    EXPECT_EQ(ended.exitCode, 1);
    EXPECT_TRUE(ended.errors.contains(GetParam().message)) << ended.errors.toStdString();
}

INSTANTIATE_TEST_SUITE_P(CommandLines, DesktopHandOffTest, ::testing::ValuesIn(kHandOffCases),
                         [](const ::testing::TestParamInfo<HandOffCase>& param) { return param.param.name; });

TEST_F(DesktopProgramTest, TheStartWaitsForTheParentCopyToEnd) {
    QProcess parent;
    parent.start(QStringLiteral("sleep"), {QStringLiteral("600")});
    ASSERT_TRUE(parent.waitForStarted());
    const QString parentArgument = QStringLiteral("--elevated-restart-parent=%1").arg(parent.processId());
    const QString server = ActivationServerPath();
    {
        RunningCopy copy({QStringLiteral("--minimized"), parentArgument});
        testing::ProcessEventsFor(1000);
        EXPECT_TRUE(copy.Running());
        EXPECT_FALSE(QFile::exists(server)) << "started while the parent ran";
        parent.kill();
        parent.waitForFinished();
        EXPECT_TRUE(WaitUntil([&] { return QFile::exists(server); })) << "did not start after the parent ended";
    }
    // A parent that has ended already holds nothing up.
    const auto next = StartFirstCopy({QStringLiteral("--minimized"), parentArgument});
    EXPECT_TRUE(next->Running());
}

TEST_F(DesktopProgramTest, ATrayThatCannotStartEndsTheProgramWithOne) {
    const Ended ended = RunToEnd(kProbe, {QStringLiteral("no-tray")});
    EXPECT_EQ(ended.exitCode, 1);
    EXPECT_TRUE(ended.errors.contains(
        QStringLiteral("Desktop shell startup failed: Desktop tray requires a running shell before startup")))
        << ended.errors.toStdString();
    // The session is free again: the next copy becomes the first.
    EXPECT_FALSE(QFile::exists(ActivationServerPath()));
    const auto next = StartFirstCopy({QStringLiteral("--minimized")});
    EXPECT_TRUE(next->Running());
}

TEST_F(DesktopProgramTest, ARefusedRestartRegistrationIsOnlyAWarning) {
    auto copy = std::make_unique<QProcess>();
    copy->start(kProbe, {QStringLiteral("restart-refused"), QStringLiteral("--minimized")});
    ASSERT_TRUE(copy->waitForStarted());
    const QString server = ActivationServerPath();
    EXPECT_TRUE(WaitUntil([&] { return QFile::exists(server) || copy->state() != QProcess::Running; }));
    EXPECT_EQ(copy->state(), QProcess::Running) << "the start did not go on";
    copy->kill();
    copy->waitForFinished();
    EXPECT_TRUE(QString::fromLocal8Bit(copy->readAllStandardError())
                    .contains(QStringLiteral("Desktop update restart registration failed: Failed to register the "
                                             "desktop client for update restart (error 2147942405)")));
}

// Another user is another session: its copies neither see this user's copy nor show its window.
class CopyAsNobody : public QProcess {
protected:
    void setupChildProcess() override {
        if (!platform::test::BecomeNobody()) std::_Exit(10);
    }
};

TEST_F(DesktopProgramTest, AnotherUsersCopiesAreAnotherSession) {
    if (!platform::test::IsRoot()) GTEST_SKIP() << "needs root to start copies as nobody";
    const auto first = StartFirstCopy({QStringLiteral("--minimized")});

    // Nobody's objects lie in its own runtime folder (the fallback under the temporary folder).
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    environment.remove(QStringLiteral("TMPDIR"));
    environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    const QString nobodyServer =
        QStringLiteral("/tmp/qvsky-%1/%2")
            .arg(platform::test::kNobodyId)
            .arg(QString::fromStdString(DesktopActivationServerName(platform::test::kNobodyId)));
    // A server left by an earlier run that was ended from outside would pass for this one's.
    QFile::remove(nobodyServer);
    CopyAsNobody nobodysFirst;
    nobodysFirst.setProcessEnvironment(environment);
    nobodysFirst.setProcessChannelMode(QProcess::ForwardedChannels);
    nobodysFirst.start(kProgram, {QStringLiteral("--minimized")});
    ASSERT_TRUE(nobodysFirst.waitForStarted());
    EXPECT_TRUE(WaitUntil([&] { return QFile::exists(nobodyServer) || nobodysFirst.state() != QProcess::Running; }));
    ASSERT_EQ(nobodysFirst.state(), QProcess::Running) << "nobody's copy did not become its session's first";

    CopyAsNobody nobodysSecond;
    nobodysSecond.setProcessEnvironment(environment);
    const Ended second = RunToEnd(nobodysSecond, kProgram, {});
    EXPECT_EQ(second.exitCode, 0) << second.errors.toStdString();
    EXPECT_TRUE(WaitUntil([&] { return HasViewableWindow(nobodysFirst.processId()); }));
    EXPECT_FALSE(HasViewableWindow(first->Id())) << "another user's copy showed this user's window";
    nobodysFirst.kill();
    nobodysFirst.waitForFinished();
}

}  // namespace
}  // namespace qvsky::desktop
