/*
 * Builds one QApplication for the whole gtest program through a global environment, and gives
 * tests helpers to use between its SetUp and TearDown. A message handler is installed before the
 * application exists. It copies every toolkit message to standard error and keeps warnings and
 * worse in a mutex-guarded list, which TakeQtWarnings empties. The waiting helpers turn the event
 * loop in short slices: ShowAndSettle, WaitFor and GrabWhenDrawn all build on ProcessEventsFor.
 * The grabs read the top-level window back from the screen it sits on.
 */
#include "desktop/ui/qt/qt_test_application.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QGuiApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <QWindow>
#include <cstdio>
#include <memory>

#include "desktop/ui/qt/appearance.h"
#include "platform/testing/eventually.h"

namespace qvsky::desktop::testing {
namespace {

// The handler runs on whichever thread logs, so the list below is read and written only under this
// mutex.
QMutex warningsMutex;
QStringList warnings;

// Every message still reaches standard error, so that a fatal one explains the abort that follows.
void CollectMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    static_cast<void>(context);
    std::fprintf(stderr, "%s\n", qPrintable(message));
    // Debug and info messages are printed but not kept, so TakeQtWarnings returns only warnings,
    // criticals and fatals.
    if (type == QtDebugMsg || type == QtInfoMsg) {
        return;
    }
    const QMutexLocker lock(&warningsMutex);
    warnings.append(message);
}

// A test program built with QVSKY_TEST_X_SCREEN draws on that screen of the X server in DISPLAY,
// which then is its primary screen.
void UseXScreen() {
#ifdef QVSKY_TEST_X_SCREEN
    QString display = qEnvironmentVariable("DISPLAY");
    // The dot is looked for only after the last colon, so a dot in a host name survives: for
    // "a.b:0.1" the colon is at 3 and the dot at 5, which leaves "a.b:0" before the screen number
    // is appended.
    const int colon = display.lastIndexOf(QLatin1Char(':'));
    const int dot = display.indexOf(QLatin1Char('.'), colon);
    if (dot >= 0) {
        display.truncate(dot);
    }
    qputenv("DISPLAY", (display + QStringLiteral(".%1").arg(QVSKY_TEST_X_SCREEN)).toLocal8Bit());
#endif
}

// One application for the whole program: the toolkit allows one, and it must outlive every widget.
class QtApplicationEnvironment : public ::testing::Environment {
public:
    // Every variable is set before the QApplication is built, because the platform plugin and the
    // runtime folder are read when it is constructed. The handler is installed first so that
    // messages from construction are collected too.
    void SetUp() override {
        // A user-only runtime folder of its own keeps the toolkit from warning about a missing one.
        const QString runtime =
            QDir::temp().filePath(QStringLiteral("qvsky-qt-test-runtime-%1").arg(QCoreApplication::applicationPid()));
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit());
        qputenv("QT_QPA_PLATFORM", "xcb");
        UseXScreen();
        qInstallMessageHandler(CollectMessage);
        // QApplication keeps referring to argc and argv after construction, so they are members
        // that live as long as the application.
        application_ = std::make_unique<QApplication>(argc_, argv_);
        ApplyApplicationAppearance(*application_);
        runtime_ = runtime;
    }

    // The application goes first, while the handler is still installed, so messages from its
    // shutdown are still collected. The runtime folder is removed last.
    void TearDown() override {
        application_.reset();
        qInstallMessageHandler(nullptr);
        QDir(runtime_).removeRecursively();
    }

private:
    int argc_ = 1;
    char name_[16] = "desktop_qt_test";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> application_;
    QString runtime_;
};

// Registering during static initialization makes gtest run SetUp before the first test. gtest owns
// the environment, and the pointer is kept only so that the call runs.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

}  // namespace

// Swapping under the lock hands back the collected messages and leaves the list empty in one step,
// so no message can slip in between the read and the clear.
QStringList TakeQtWarnings() {
    const QMutexLocker lock(&warningsMutex);
    QStringList taken;
    taken.swap(warnings);
    return taken;
}

void ShowAndSettle(QWidget& widget) {
    widget.show();
    // The result of the wait is ignored: a window that is not exposed within 5 seconds still gets
    // the 200 ms of settling.
    static_cast<void>(QTest::qWaitForWindowExposed(&widget, 5000));
    ProcessEventsFor(200);
}

// Each slice handles events for up to 20 ms and then sleeps 5 ms, so the total can overshoot by
// about one slice. With zero milliseconds the deadline has already expired and nothing is
// processed.
void ProcessEventsFor(int milliseconds) {
    const QDeadlineTimer deadline(milliseconds);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qSleep(5);
    }
}

bool WaitFor(const std::function<bool()>& condition, int milliseconds) {
    // The callback handed to Eventually turns the event loop in 20 ms slices.
    return platform::test::Eventually(condition, std::chrono::milliseconds(milliseconds), [] { ProcessEventsFor(20); });
}

QImage GrabFromScreen(QWidget& widget) {
    QWindow* window = widget.window()->windowHandle();
    // A window with no native handle yet has no screen of its own, so the primary screen is used.
    QScreen* screen = window != nullptr ? window->screen() : QGuiApplication::primaryScreen();
    // The grab covers the whole top-level window, not just the widget.
    return screen->grabWindow(widget.window()->winId()).toImage();
}

QImage GrabWhenDrawn(QWidget& widget, const std::function<bool(const QImage&)>& drawn) {
    const QDeadlineTimer deadline(5000);
    QImage image = GrabFromScreen(widget);
    // The first grab comes before any waiting, so a picture that is already drawn returns at once.
    // Once the deadline passes, the last grab is returned even if `drawn` never accepted it.
    while (!drawn(image) && !deadline.hasExpired()) {
        ProcessEventsFor(50);
        image = GrabFromScreen(widget);
    }
    return image;
}

QString SaveScreenshot(const QImage& image, const QString& name) {
    const QString folder = QStringLiteral(QVSKY_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    const QString path = QDir(folder).filePath(name + QStringLiteral(".png"));
    // The result of the save is not checked; the path is returned either way.
    image.save(path);
    return path;
}

QAccessibleInterface* FindAccessible(QAccessibleInterface* from,
                                     const std::function<bool(QAccessibleInterface*)>& accept) {
    if (from == nullptr) {
        return nullptr;
    }
    if (accept(from)) {
        return from;
    }
    // Depth-first preorder: a node is tested before its children, and children are visited in
    // index order. A null child ends its branch at the check at the top.
    for (int i = 0; i < from->childCount(); ++i) {
        if (QAccessibleInterface* found = FindAccessible(from->child(i), accept)) {
            return found;
        }
    }
    return nullptr;
}

}  // namespace qvsky::desktop::testing
