// What the Qt tests share: one application object per test program (with the program's appearance
// applied), the toolkit's warnings collected so that a test can require none, and small helpers to
// show a widget on the X server and look at it.
#pragma once

#include <QAccessibleInterface>
#include <QImage>
#include <QString>
#include <QStringList>
#include <functional>
#include <ostream>

class QWidget;

namespace qvsky::desktop::testing {

// Warnings, criticals and fatals the toolkit reported since the last call, which empties the list.
QStringList TakeQtWarnings();

// Shows the widget, waits until the X server has mapped and exposed it and lets it paint.
void ShowAndSettle(QWidget& widget);

// Lets queued calls, timers that are due and painting run for about `milliseconds`.
void ProcessEventsFor(int milliseconds);

// Waits up to `milliseconds` for `condition`, with the test's own event loop turning meanwhile (the
// X server and other processes move on too); whether it came true.
bool WaitFor(const std::function<bool()>& condition, int milliseconds = 10000);

// The widget's window as the screen shows it (a grab from the X server, so Qt Quick content is in it).
QImage GrabFromScreen(QWidget& widget);

// Grabs until the picture satisfies `drawn` (Qt Quick draws in frames of its own), at most for
// 5 seconds; returns the last grab.
QImage GrabWhenDrawn(QWidget& widget, const std::function<bool(const QImage&)>& drawn);

// Saves the image under the test program's screenshot folder; returns the path.
QString SaveScreenshot(const QImage& image, const QString& name);

// The first interface at or below `from` (depth first) that the predicate accepts; null when none.
QAccessibleInterface* FindAccessible(QAccessibleInterface* from,
                                     const std::function<bool(QAccessibleInterface*)>& accept);

}  // namespace qvsky::desktop::testing

// Test failures show texts as text.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
