/*
 * Hosts a QML document in a QQuickView wrapped in a widget container, and gives callers checked
 * ways to set properties on the document's root object and to connect its signals, throwing
 * std::runtime_error with the caller's description on failure. HostQuickPage installs the
 * accessibility factory on its first call and stores the container in the view's
 * kQuickViewHostProperty. The factory makes a bridge only for views carrying that property. The
 * bridge reports the container as its parent and the QML root item as its only child, and reads
 * the view again through View() on every call.
 */
#include "desktop/ui/qt/page_host.h"
#include "desktop/ui/qt/qt_text.h"

#include <QGuiApplication>
#include <QPointer>
#include <QQuickItem>
#include <QQuickView>
#include <QWidget>
#include <mutex>
#include <stdexcept>
#include <string>

namespace qvsky::desktop {
namespace {

// Runs on every HostQuickPage call; call_once keeps the factory from being installed more than
// once however many pages are hosted.
void InstallAccessibleFactoryOnce() {
    static std::once_flag installed;
    std::call_once(installed, [] { QAccessible::installFactory(&CreateEmbeddedQuickViewAccessible); });
}

// Copies the bytes unchanged; a null pointer gives an empty string, so a null description or
// property still yields a readable message.
std::string Latin1(const char* text) { return text == nullptr ? std::string() : std::string(text); }

}  // namespace

HostedQuickPage HostQuickPage(QWidget* parent, const QUrl& document, const char* description) {
    InstallAccessibleFactoryOnce();
    const QString title = QString::fromLatin1(description);
    auto* view = new QQuickView();
    view->setTitle(title);
    // On success the container owns the view. On failure nothing owns it yet, so it is deleted
    // here.
    QWidget* container = QWidget::createWindowContainer(view, parent);
    if (container == nullptr) {
        delete view;
        throw std::runtime_error("Desktop " + Latin1(description) + " QML host failed to initialize");
    }
    // The factory and the bridge's parent() both read this property; a view without it gets no
    // bridge.
    view->setProperty(kQuickViewHostProperty, QVariant::fromValue<QObject*>(container));
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    view->setColor(Qt::transparent);
    view->setSource(document);
    // A document that is still loading has no root object yet, so it is treated as a failure just
    // like an error status.
    if (view->status() == QQuickView::Error || view->rootObject() == nullptr) {
        // Deleting the container also deletes the view it owns, so nothing of the page is left
        // under the parent.
        delete container;
        throw std::runtime_error("Desktop " + Latin1(description) + " QML failed to load");
    }
    container->setFocusPolicy(Qt::StrongFocus);
    return {view, container};
}

void BindPageProperty(QObject* root, const char* property, const QVariant& value, const char* description) {
    // setProperty would add an undeclared name as a dynamic property and report false only
    // afterwards: the declaration is checked first so that a misspelt name changes nothing.
    if (root == nullptr || root->metaObject()->indexOfProperty(property) < 0 || !root->setProperty(property, value)) {
        throw std::runtime_error("Desktop QML property binding failed for " + Latin1(description) + ": " +
                                 Latin1(property));
    }
}

void ConnectPageSignal(QObject* root, const char* signal, const QObject* receiver, const char* slot,
                       const char* description) {
    // The marks of the string-based connect: 2 for a signal, 1 for a slot.
    const std::string markedSignal = "2" + Latin1(signal);
    const std::string markedSlot = "1" + Latin1(slot);
    // A default-constructed connection converts to false, so a null root or receiver reaches the
    // same throw as a refused connection.
    QMetaObject::Connection connection;
    if (root != nullptr && receiver != nullptr) {
        connection = QObject::connect(root, markedSignal.c_str(), receiver, markedSlot.c_str(), Qt::AutoConnection);
    }
    // The message always names the marked signal, even when the slot is the part that does not
    // match.
    if (!connection) {
        throw std::runtime_error("Desktop QML signal connection failed for " + Latin1(description) + ": " +
                                 markedSignal);
    }
}

QString ToResourceUrl(std::string_view path) {
    const QString text = Text(path);
    // Only an exact leading ":/" is marked: ":/x.png" gives "qrc:/x.png", while ":x.png" and
    // "a:/b" stay as they are.
    return path.starts_with(":/") ? QStringLiteral("qrc") + text : text;
}

AccessibleEmbeddedQuickView::AccessibleEmbeddedQuickView(QQuickView* view) : QAccessibleObject(view) {}

QQuickView* AccessibleEmbeddedQuickView::View() const { return qobject_cast<QQuickView*>(object()); }

QAccessibleInterface* AccessibleEmbeddedQuickView::RootInterface() const {
    QQuickView* view = View();
    QQuickItem* root = view == nullptr ? nullptr : view->rootObject();
    return root == nullptr ? nullptr : QAccessible::queryAccessibleInterface(root);
}

// x and y are screen coordinates, checked against the root's global rectangle. A point inside
// gives the root's child there, or the root itself where no child covers it; a point outside gives
// null.
QAccessibleInterface* AccessibleEmbeddedQuickView::childAt(int x, int y) const {
    QAccessibleInterface* root = RootInterface();
    if (root == nullptr || !root->rect().contains(x, y)) {
        return nullptr;
    }
    QAccessibleInterface* inner = root->childAt(x, y);
    return inner != nullptr ? inner : root;
}

QAccessibleInterface* AccessibleEmbeddedQuickView::parent() const {
    QQuickView* view = View();
    QObject* host = view == nullptr ? nullptr : view->property(kQuickViewHostProperty).value<QObject*>();
    return host == nullptr ? nullptr : QAccessible::queryAccessibleInterface(host);
}

QAccessibleInterface* AccessibleEmbeddedQuickView::child(int index) const {
    return index == 0 ? RootInterface() : nullptr;
}

int AccessibleEmbeddedQuickView::childCount() const { return RootInterface() != nullptr ? 1 : 0; }

int AccessibleEmbeddedQuickView::indexOfChild(const QAccessibleInterface* child) const {
    QQuickView* view = View();
    return view != nullptr && child != nullptr && view->rootObject() != nullptr && child->object() == view->rootObject()
               ? 0
               : -1;
}

QString AccessibleEmbeddedQuickView::text(QAccessible::Text kind) const {
    QQuickView* view = View();
    return kind == QAccessible::Name && view != nullptr ? view->title() : QString();
}

QRect AccessibleEmbeddedQuickView::rect() const {
    QQuickView* view = View();
    // The view's origin is mapped to the screen on every call, so the rectangle follows the window
    // when it moves.
    return view == nullptr ? QRect() : QRect(view->mapToGlobal(QPoint(0, 0)), view->size());
}

QAccessible::Role AccessibleEmbeddedQuickView::role() const { return QAccessible::Pane; }

QAccessible::State AccessibleEmbeddedQuickView::state() const {
    QQuickView* view = View();
    QAccessible::State state;
    state.focusable = true;
    state.invisible = view == nullptr || !view->isVisible();
    // Focused only while this view is the application's focus window; invisible when the view is
    // gone or hidden.
    state.focused = view != nullptr && QGuiApplication::focusWindow() == view;
    return state;
}

QAccessibleInterface* CreateEmbeddedQuickViewAccessible(const QString& className, QObject* object) {
    // The class name plays no part: only a QQuickView that has a host gets a bridge, and null
    // leaves every other object to Qt's other accessibility support.
    static_cast<void>(className);
    auto* view = qobject_cast<QQuickView*>(object);
    if (view == nullptr || view->property(kQuickViewHostProperty).value<QObject*>() == nullptr) {
        return nullptr;
    }
    return new AccessibleEmbeddedQuickView(view);
}

}  // namespace qvsky::desktop
