/*
 * Registers the theme's text font and the icon fonts carried in resources, then sets the
 * application font, window icon and style sheet from the desktop theme. The Solid icon file's
 * reported family is substituted for the theme's icon family name when the two differ.
 */
#include "desktop/ui/qt/appearance.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QIcon>
#include <QString>
#include <QStringList>

#include "desktop/texts/theme.h"

namespace qvsky::desktop {
namespace {

constexpr const char* kIconFontPaths[] = {
    ":/fonts/Font Awesome 7 Free-Solid-900.otf",
    ":/fonts/Font Awesome 7 Free-Regular-400.otf",
    ":/fonts/Font Awesome 7 Brands-Regular-400.otf",
};

// Returns the families the loaded file reports, or an empty list when the toolkit refuses the file
// (negative id).
QStringList AddFont(const QString& path) {
    const int id = QFontDatabase::addApplicationFont(path);
    return id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
}

}  // namespace

void ApplyApplicationAppearance(QApplication& application) {
    const DesktopTheme& theme = GetDesktopTheme();

    const QStringList textFamilies = AddFont(QString::fromStdString(theme.uiFontPath));
    // A text font that fails to load leaves the toolkit's default font in place.
    if (!textFamilies.isEmpty()) {
        application.setFont(QFont(textFamilies.front(), static_cast<int>(theme.basePointSize), QFont::Normal, false));
    }

    // Pages ask for the Solid icon font by its published family name; when the file names itself
    // differently, that name is made to reach it anyway.
    const QString iconFamily = QString::fromStdString(theme.iconFontFamily);
    // Only the first path, the Solid file, may get the substitution; the flag drops after one
    // pass.
    bool solid = true;
    for (const char* path : kIconFontPaths) {
        const QStringList families = AddFont(QString::fromUtf8(path));
        // Skipped when the theme names no icon family, the file failed to load, or the file
        // already reports that exact name.
        if (solid && !iconFamily.isEmpty() && !families.isEmpty() &&
            !families.contains(iconFamily, Qt::CaseSensitive)) {
            QFont::insertSubstitution(iconFamily, families.front());
        }
        solid = false;
    }

    application.setWindowIcon(QIcon(QString::fromStdString(theme.logoPath)));
    application.setStyleSheet(QString::fromStdString(theme.applicationStyleSheet));
}

}  // namespace qvsky::desktop
