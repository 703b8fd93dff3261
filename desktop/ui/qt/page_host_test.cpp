/*
 * Tests the page host in four parts: ToResourceUrl over a table of paths, HostQuickPage on
 * documents that fail to load, and, on a small probe page written to a temporary folder, property
 * binding, signal connection and the accessibility bridge. Failures are compared by their
 * exception text through FailureOf. Qt warnings are drained with TakeQtWarnings where the toolkit
 * is expected to complain, and checked to be empty where it is not. Each parameterised suite takes
 * its test names from the cases' name fields.
 */
#include "desktop/ui/qt/page_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QFile>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWidget>
#include <stdexcept>
#include <string>

#include "desktop/ui/qt/qt_test_application.h"

namespace qvsky::desktop {
namespace {

using testing::ProcessEventsFor;
using testing::ShowAndSettle;
using testing::TakeQtWarnings;

// Returns the runtime_error's message, or "no failure" when the action returns normally; any other
// exception escapes and fails the test.
std::string FailureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "no failure";
}

// --- Resource URLs -----------------------------------------------------------------------------

struct ResourceUrlCase {
    // Used as the gtest parameter name, so it must be unique within the table and made of letters,
    // digits and underscores.
    const char* name;
    std::string path;
    const char* expected;
};

class ToResourceUrlTest : public ::testing::TestWithParam<ResourceUrlCase> {};

TEST_P(ToResourceUrlTest, MarksOnlyResourcePaths) {
    EXPECT_EQ(ToResourceUrl(GetParam().path), QString::fromUtf8(GetParam().expected));
}

// "RootOnly" shows that the bare prefix ":/" is enough. "ColonWithoutSlash", "Backslash" and
// "ColonLater" show that nothing else near it counts. "NonAscii" checks that UTF-8 bytes survive
// the conversion.
const ResourceUrlCase kResourceUrlCases[] = {
    {"ProductImage", ":/images/QVSkyrampart.png", "qrc:/images/QVSkyrampart.png"},
    {"Flag", ":/images/flags/se.png", "qrc:/images/flags/se.png"},
    {"RootOnly", ":/", "qrc:/"},
    {"AlreadyQrc", "qrc:/images/flags/se.png", "qrc:/images/flags/se.png"},
    {"Empty", "", ""},
    {"ColonWithoutSlash", ":images/x.png", ":images/x.png"},
    {"Backslash", ":\\images\\x.png", ":\\images\\x.png"},
    {"Relative", "images/x.png", "images/x.png"},
    {"WebAddress", "https://example.invalid/a", "https://example.invalid/a"},
    {"ColonLater", "a:/b", "a:/b"},
    {"NonAscii", ":/images/\xc3\xa5\xc3\xa4\xc3\xb6.png", "qrc:/images/\xc3\xa5\xc3\xa4\xc3\xb6.png"},
};

INSTANTIATE_TEST_SUITE_P(Paths, ToResourceUrlTest, ::testing::ValuesIn(kResourceUrlCases),
                         [](const auto& tested) { return std::string(tested.param.name); });

// --- Hosting documents that do not load --------------------------------------------------------

struct BrokenDocumentCase {
    const char* name;
    const char* text;  // null: the file does not exist
};

class HostBrokenDocumentTest : public ::testing::TestWithParam<BrokenDocumentCase> {};

// The folder and file are removed when the test ends; the "Missing" case never creates the file,
// so the URL points at nothing.
TEST_P(HostBrokenDocumentTest, ThrowsAndLeavesNoContainer) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("Broken.qml"));
    if (GetParam().text != nullptr) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(GetParam().text);
    }
    QWidget parent;
    // The description appears verbatim inside the message, between "Desktop" and "QML".
    EXPECT_EQ(FailureOf([&] { HostQuickPage(&parent, QUrl::fromLocalFile(path), "main dashboard"); }),
              "Desktop main dashboard QML failed to load");
    ProcessEventsFor(50);  // deferred deletions run
    // No widget child remains, so the failed host removed its container rather than leaving an
    // empty one under the parent.
    EXPECT_TRUE(parent.findChildren<QWidget*>().isEmpty());
    TakeQtWarnings();  // the toolkit reports the document's errors
}

// "UndeclaredPropertyAssigned" is an engine error at load time, unlike BindPageProperty, which
// checks names at run time.
const BrokenDocumentCase kBrokenDocuments[] = {
    {"SyntaxError", "import QtQuick 2.15\nRectangle { width: 10; color: \n"},
    {"UnknownType", "import QtQuick 2.15\nNoSuchItem { }\n"},
    {"UnknownModule", "import NoSuchModule 1.0\nItem { }\n"},
    {"UndeclaredPropertyAssigned", "import QtQuick 2.15\nItem { noSuchProperty: 1 }\n"},
    {"Missing", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Documents, HostBrokenDocumentTest, ::testing::ValuesIn(kBrokenDocuments),
                         [](const auto& tested) { return std::string(tested.param.name); });

// --- A small page of its own: binding, connecting, accessibility -------------------------------

constexpr const char kProbePage[] = R"(import QtQuick 2.15
Rectangle {
    signal picked(int seconds)
    signal named(string text)
    property string caption: ""
    property int count: 3
    color: "#0a0a0a"
    Accessible.role: Accessible.Pane
    Accessible.name: caption
    Rectangle {
        x: 10; y: 10; width: 40; height: 20
        Accessible.role: Accessible.Button
        Accessible.name: "probe button"
    }
}
)";

// Each slot keeps the last value it received. Starting at 0 and empty lets a case show which of
// the two signals reached it.
class Receiver : public QObject {
    Q_OBJECT
public:
    int seconds = 0;
    QString text;
public slots:
    void OnPicked(int value) { seconds = value; }
    void OnNamed(const QString& value) { text = value; }
};

class ProbePageTest : public ::testing::Test {
protected:
    // Each test gets a freshly written page hosted in its own window; HostQuickPage throwing here
    // fails the test before its body runs.
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        const QString path = folder_.filePath(QStringLiteral("Probe.qml"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(kProbePage);
        // Closing flushes the written text before the engine reads the file.
        file.close();
        window_.resize(320, 200);
        auto* layout = new QVBoxLayout(&window_);
        // With no margins the container fills the 320 by 200 window, so the view's origin and size
        // match the container's, which the rectangle and point checks rely on.
        layout->setContentsMargins(0, 0, 0, 0);
        page_ = HostQuickPage(&window_, QUrl::fromLocalFile(path), "probe page");
        layout->addWidget(page_.container);
    }

    QObject* Root() const { return page_.view->rootObject(); }

    // Declared first so it is destroyed last, after the window and the page it hosts.
    QTemporaryDir folder_;
    QWidget window_;
    // Raw pointers; the window owns the container and the container owns the view.
    HostedQuickPage page_;
};

TEST_F(ProbePageTest, HostedViewBelongsToItsContainer) {
    ASSERT_NE(page_.view, nullptr);
    ASSERT_NE(page_.container, nullptr);
    EXPECT_EQ(page_.container->parentWidget(), &window_);
    EXPECT_EQ(page_.view->title(), QStringLiteral("probe page"));
    EXPECT_EQ(page_.view->property(kQuickViewHostProperty).value<QObject*>(), page_.container);
    EXPECT_EQ(page_.view->resizeMode(), QQuickView::SizeRootObjectToView);
    EXPECT_EQ(page_.container->focusPolicy(), Qt::StrongFocus);
    EXPECT_THAT(TakeQtWarnings(), ::testing::IsEmpty());
}

struct BindingCase {
    const char* name;
    const char* property;
    QVariant value;
    const char* failure;  // null: binds
};

class BindTest : public ProbePageTest, public ::testing::WithParamInterface<BindingCase> {};

// On success the property must read back equal to the value that was bound.
TEST_P(BindTest, BindsDeclaredPropertiesOnly) {
    const BindingCase& c = GetParam();
    const std::string outcome = FailureOf([&] { BindPageProperty(Root(), c.property, c.value, "probe"); });
    if (c.failure == nullptr) {
        EXPECT_EQ(outcome, "no failure");
        EXPECT_EQ(Root()->property(c.property), c.value);
    } else {
        EXPECT_EQ(outcome, c.failure);
    }
    // A refused name never turns into a dynamic property of the page.
    EXPECT_TRUE(Root()->dynamicPropertyNames().isEmpty());
}

// "InheritedColour" binds because color is declared by the Rectangle type itself. "captoin" is
// refused as an undeclared name, and an empty name gives a message ending in ": ".
const BindingCase kBindingCases[] = {
    {"DeclaredString", "caption", QVariant(QStringLiteral("Skydd")), nullptr},
    {"DeclaredInt", "count", QVariant(42), nullptr},
    {"InheritedColour", "color", QVariant(QColor(QStringLiteral("#141414"))), nullptr},
    {"Undeclared", "captoin", QVariant(QStringLiteral("x")), "Desktop QML property binding failed for probe: captoin"},
    {"UndeclaredEmptyName", "", QVariant(1), "Desktop QML property binding failed for probe: "},
};

INSTANTIATE_TEST_SUITE_P(Properties, BindTest, ::testing::ValuesIn(kBindingCases),
                         [](const auto& tested) { return std::string(tested.param.name); });

// A null root fails the same way as an undeclared name, with the property in the message.
TEST(BindPagePropertyTest, MissingRootIsABindingFailure) {
    EXPECT_EQ(FailureOf([] { BindPageProperty(nullptr, "statusTitle", QVariant(1), "dashboard"); }),
              "Desktop QML property binding failed for dashboard: statusTitle");
}

struct ConnectionCase {
    const char* name;
    const char* signal;
    const char* slot;
    const char* failure;  // null: connects
    // These defaults let failing cases leave out what the receiver should hold.
    int seconds = 0;      // what the receiver holds after both page signals fired
    const char* text = "";
};

class ConnectTest : public ProbePageTest, public ::testing::WithParamInterface<ConnectionCase> {};

TEST_P(ConnectTest, ConnectsBySignature) {
    const ConnectionCase& c = GetParam();
    // Local to each case, so its connections end with it and never carry over to another case.
    Receiver receiver;
    const std::string outcome =
        FailureOf([&] { ConnectPageSignal(Root(), c.signal, &receiver, c.slot, "dashboard protection"); });
    TakeQtWarnings();  // the toolkit names a connection it refused
    if (c.failure != nullptr) {
        EXPECT_EQ(outcome, c.failure);
        return;
    }
    EXPECT_EQ(outcome, "no failure");
    // Receiver and page share a thread, so the AutoConnection delivers directly and the values can
    // be checked right after the calls. The Q_ARG types match the page's declared int and string
    // parameters.
    QMetaObject::invokeMethod(Root(), "picked", Q_ARG(int, 900));
    QMetaObject::invokeMethod(Root(), "named", Q_ARG(QString, QStringLiteral("copied")));
    EXPECT_EQ(receiver.seconds, c.seconds);
    EXPECT_EQ(receiver.text, QString::fromUtf8(c.text));
}

// Each passing case connects one signal only, so the other field keeps its start value.
// "WrongArgumentType" fails because the page declares picked(int), not picked(QString).
// "UnknownSlot" and "IncompatibleSlot" fail on the slot, yet their messages still name the signal.
const ConnectionCase kConnectionCases[] = {
    {"IntSignal", "picked(int)", "OnPicked(int)", nullptr, 900, ""},
    {"StringSignal", "named(QString)", "OnNamed(QString)", nullptr, 0, "copied"},
    {"UnknownSignal", "protectionPauseRequested(int)", "OnPicked(int)",
     "Desktop QML signal connection failed for dashboard protection: 2protectionPauseRequested(int)"},
    {"WrongArgumentType", "picked(QString)", "OnNamed(QString)",
     "Desktop QML signal connection failed for dashboard protection: 2picked(QString)"},
    {"UnknownSlot", "picked(int)", "OnMissing(int)",
     "Desktop QML signal connection failed for dashboard protection: 2picked(int)"},
    {"IncompatibleSlot", "picked(int)", "OnNamed(QString)",
     "Desktop QML signal connection failed for dashboard protection: 2picked(int)"},
};

INSTANTIATE_TEST_SUITE_P(Signals, ConnectTest, ::testing::ValuesIn(kConnectionCases),
                         [](const auto& tested) { return std::string(tested.param.name); });

// The "2" mark appears in the message even when no connection was attempted.
TEST(ConnectPageSignalTest, MissingRootIsAConnectionFailure) {
    Receiver receiver;
    EXPECT_EQ(FailureOf([&] {
                  ConnectPageSignal(nullptr, "supportInformationRequested()", &receiver, "OnPicked(int)",
                                    "about support information");
              }),
              "Desktop QML signal connection failed for about support information: 2supportInformationRequested()");
}

TEST_F(ProbePageTest, AccessibilityPutsThePageUnderItsContainer) {
    // The root's accessible name follows caption, while the bridge's own name stays the view title
    // "probe page".
    BindPageProperty(Root(), "caption", QStringLiteral("Protection"), "probe");
    window_.move(40, 30);
    ShowAndSettle(window_);

    QAccessibleInterface* bridge = QAccessible::queryAccessibleInterface(page_.view);
    ASSERT_NE(bridge, nullptr);
    // The cast shows that the factory made this interface rather than Qt's default support.
    ASSERT_NE(dynamic_cast<AccessibleEmbeddedQuickView*>(bridge), nullptr);
    EXPECT_EQ(bridge->role(), QAccessible::Pane);
    EXPECT_EQ(bridge->text(QAccessible::Name), QStringLiteral("probe page"));
    EXPECT_EQ(bridge->text(QAccessible::Description), QString());
    ASSERT_NE(bridge->parent(), nullptr);
    EXPECT_EQ(bridge->parent()->object(), page_.container);
    ASSERT_EQ(bridge->childCount(), 1);
    QAccessibleInterface* root = bridge->child(0);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->object(), Root());
    EXPECT_EQ(root->text(QAccessible::Name), QStringLiteral("Protection"));
    EXPECT_EQ(bridge->child(1), nullptr);
    EXPECT_EQ(bridge->indexOfChild(root), 0);
    EXPECT_EQ(bridge->indexOfChild(QAccessible::queryAccessibleInterface(&window_)), -1);
    EXPECT_TRUE(bridge->state().focusable);
    EXPECT_FALSE(bridge->state().invisible);

    // The rectangle follows the window on the screen.
    const QRect before = bridge->rect();
    // The view fills the container, so their rectangles on the screen coincide.
    EXPECT_EQ(before, QRect(page_.container->mapToGlobal(QPoint(0, 0)), page_.container->size()));
    window_.move(window_.pos() + QPoint(25, 15));
    // Gives the window system time to deliver the move before the rectangle is read again.
    ProcessEventsFor(200);
    EXPECT_EQ(bridge->rect(), QRect(page_.container->mapToGlobal(QPoint(0, 0)), page_.container->size()));
    EXPECT_NE(bridge->rect(), before);

    // Points: the button inside, the root elsewhere, nothing outside.
    const QPoint origin = bridge->rect().topLeft();
    // The offset (20, 15) lies inside the button at (10, 10) with size 40 by 20, which covers x 10
    // to 50 and y 10 to 30.
    QAccessibleInterface* button = bridge->childAt(origin.x() + 20, origin.y() + 15);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(QAccessible::Name), QStringLiteral("probe button"));
    // (200, 150) is inside the 320 by 200 root but outside the button, so the root itself answers.
    QAccessibleInterface* background = bridge->childAt(origin.x() + 200, origin.y() + 150);
    ASSERT_NE(background, nullptr);
    EXPECT_EQ(background->object(), Root());
    // A point above and to the left of the origin is outside the root's rectangle and gives null.
    EXPECT_EQ(bridge->childAt(origin.x() - 5, origin.y() - 5), nullptr);

    window_.hide();
    ProcessEventsFor(100);
    // Hiding the window hides the view, so the bridge turns invisible.
    EXPECT_TRUE(bridge->state().invisible);
    EXPECT_THAT(TakeQtWarnings(), ::testing::IsEmpty());
}

TEST(AccessibleFactoryTest, DescribesOnlyHostedViews) {
    QQuickView loose;
    // A view never passed to HostQuickPage lacks the host property and gets no bridge. A plain
    // QObject or a null pointer fails the QQuickView cast.
    EXPECT_EQ(CreateEmbeddedQuickViewAccessible(QStringLiteral("QQuickView"), &loose), nullptr);
    QObject other;
    EXPECT_EQ(CreateEmbeddedQuickViewAccessible(QStringLiteral("QObject"), &other), nullptr);
    EXPECT_EQ(CreateEmbeddedQuickViewAccessible(QStringLiteral("QObject"), nullptr), nullptr);
}

}  // namespace
}  // namespace qvsky::desktop

#include "page_host_test.moc"
