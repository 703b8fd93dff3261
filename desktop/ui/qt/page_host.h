// The layer between the widget window and its Qt Quick pages: a page host that loads a document into
// a QQuickView wrapped in a widget container, checked property binding and signal connection, and an
// accessibility bridge that puts each hosted view under its container in the accessibility tree.
#pragma once

#include <QAccessibleObject>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <string_view>

class QObject;
class QQuickView;
class QWidget;

namespace qvsky::desktop {

// The dynamic property of a hosted view that holds its container widget (a QObject pointer).
inline constexpr const char* kQuickViewHostProperty = "qvskyAccessibleQuickViewHost";

struct HostedQuickPage {
    QQuickView* view = nullptr;    // owned by the container
    QWidget* container = nullptr;  // owned by the parent given to the host
};

// Loads the document into a new view inside a container whose parent is `parent`. Throws
// std::runtime_error when the container cannot be made or the document does not load; nothing of
// the page is left behind then.
HostedQuickPage HostQuickPage(QWidget* parent, const QUrl& document, const char* description);

// Sets a property the page's root object declares. Throws std::runtime_error when the root is
// missing or does not declare the property (it is never added as a dynamic property).
void BindPageProperty(QObject* root, const char* property, const QVariant& value, const char* description);

// Connects a page signal ("name(types)") to a receiver's slot ("name(types)"); throws
// std::runtime_error when the connection cannot be made.
void ConnectPageSignal(QObject* root, const char* signal, const QObject* receiver, const char* slot,
                       const char* description);

// ":/path" becomes "qrc:/path"; any other text stays as it is.
QString ToResourceUrl(std::string_view path);

// Describes a hosted view as a pane named by its page description, child of its container widget.
class AccessibleEmbeddedQuickView : public QAccessibleObject {
public:
    explicit AccessibleEmbeddedQuickView(QQuickView* view);

    QAccessibleInterface* childAt(int x, int y) const override;
    QAccessibleInterface* parent() const override;
    QAccessibleInterface* child(int index) const override;
    int childCount() const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QString text(QAccessible::Text kind) const override;
    QRect rect() const override;
    QAccessible::Role role() const override;
    QAccessible::State state() const override;

private:
    QQuickView* View() const;
    QAccessibleInterface* RootInterface() const;
};

// The accessibility factory: a bridge for a view that has a host, none for anything else.
QAccessibleInterface* CreateEmbeddedQuickViewAccessible(const QString& className, QObject* object);

}  // namespace qvsky::desktop
