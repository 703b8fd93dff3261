/*
 * Keeps the desktop program's single theme value and its table of layout and timing numbers, and
 * hands out each by constant reference. GetDesktopTheme builds the theme on its first call by
 * filling a default DesktopTheme with resource paths, font and glyph settings, and Qt style-sheet
 * strings. The metrics are a compile-time array, and its length is checked against kUiMetricCount.
 * Callers read the metrics through the ui_metric indexes in theme.h, so each value's position in
 * the table must match the index its name carries.
 */
#include "desktop/texts/theme.h"

namespace qvsky::desktop {
namespace {

// One line per group of related values; the index of the first value of each line is on its left.
constexpr auto kUiMetrics = std::to_array<int32_t>({
    /*   0 */ 800,   520,  640,  440,    16,
    /*   5 */ 10000, 5000, 5000, 300000,
    /*   9 */ 100,   3000, 8000, 20000,
    /*  13 */ 1000,  3000,
    /*  15 */ 1000,  3000,
    /*  17 */ 1000,  3000, 5000,
    /*  20 */ 50,    1000, 1000,
    /*  23 */ 0,     0,
    /*  25 */ 40,    12,   8,    24,     24, 46, 38,
    /*  32 */ 36,    8,    42,   34,     10,
    /*  37 */ 80,    30,   15,   30,     15, 0,  107, 50,
    /*  45 */ 80,    44,   30,   25,     30, 25, 8,
    /*  52 */ 12,    7,    12,   7,      6,
    /*  57 */ 40,    30,   340,
    /*  60 */ 420,   260,  30,   24,     30, 20, 10,  45, 1,  1,
    /*  70 */ 1,     0,    1,    120,    36, 20, 50,  0,  1,  0,  16,  1,
    /*  82 */ 3000,  50,   5000,
    /*  85 */ 320,   176,  16,   16,     12, 24, 52,  20, 20, 16,
    /*  95 */ 20,    0,    2,    80,
    /*  99 */ 0,     0,    12,   8,      6,  8,  4,   4,  1,  1,
    /* 109 */ 12,    2,    0,    1,      2,  0,  0,   4,  1,  1,  210, 8, 1,
});
// std::to_array sizes the array from the initialiser list, so adding or dropping a value without
// updating kUiMetricCount (122) stops the build. It does not check that each value sits at the
// index its name expects.
static_assert(kUiMetrics.size() == kUiMetricCount);

// Only GetDesktopTheme calls this, so the strings below are built a single time.
DesktopTheme BuildDesktopTheme() {
    DesktopTheme t;
    // A leading ":/" names a file in the Qt resource system, not a path on disk.
    t.uiFontPath = ":/fonts/IBMPlexSans-Regular.ttf";
    t.logoPath = ":/images/QVSkyAPI_Logo-8.png";
    t.productImagePath = ":/images/QVSkyrampart.png";
    t.aboutLogoPath = ":/images/QVSkyAPI_Logo-8.png";
    t.productName = "QV Skyrampart";
    t.iconFontFamily = "Font Awesome 7 Free Solid";
    t.minimizeGlyph = 0x2212;
    t.closeGlyph = 0xD7;
    t.basePointSize = 10;
    // The type selectors here match every widget of that type. The later sheets use "#name"
    // selectors, which in Qt match only widgets whose objectName equals that name.
    t.applicationStyleSheet =
        "QMainWindow, QDialog, QWidget { background-color: #0a0a0a; color: #e0e0e0; }"
        "QLabel { color: #e0e0e0; }"
        "QPushButton { background-color: #1a1a1a; color: #e0e0e0; border: 1px solid #2a2a2a; border-radius: 4px; "
        "padding: 6px 12px; }"
        "QPushButton:hover { border-color: #3a3a3a; color: #e5c738; background-color: #252525; }"
        "QLineEdit { background-color: #0a0a0a; color: #e0e0e0; border: 1px solid #2a2a2a; border-radius: 4px; }";
    t.shellRootStyleSheet = "QWidget#desktopShellRoot { background-color: #0a0a0a; border: 1px solid #252525; }";
    t.titleBarStyleSheet =
        "QWidget#desktopTitleBar { background-color: #0a0a0a; border-bottom: 1px solid #252525; }"
        "QLabel#desktopTitleBarTitle { font-size: 14px; font-weight: 600; color: #e5c738; padding-left: 4px; }"
        "QPushButton#desktopMinimizeButton, QPushButton#desktopCloseButton { background: transparent; border: none; "
        "border-radius: 0px; color: #707070; font-size: 16px; padding: 0; }"
        "QPushButton#desktopMinimizeButton:hover { background-color: #0f0f0f; color: #ffffff; }"
        "QPushButton#desktopMinimizeButton:pressed { background-color: #141414; }"
        "QPushButton#desktopCloseButton:hover { background-color: #e74c3c; color: #ffffff; }"
        "QPushButton#desktopCloseButton:pressed { background-color: #c0392b; }";
    t.headerStyleSheet = "QWidget#desktopHeaderWidget { background-color: #0a0a0a; border-bottom: 1px solid #252525; }";
    // Each entry is indexed by status tone 0 to 3. The colours must stay in this order, because
    // the tray badge test looks for each tone's colour at its index.
    t.toneStyleSheets = {"color: #d1d5db; font-weight: 600;", "color: #4ade80; font-weight: 600;",
                         "color: #fbbf24; font-weight: 600;", "color: #f87171; font-weight: 600;"};
    // The active and inactive sheets both keep a 3px left border; the inactive one makes it
    // transparent. Because the width is the same, the button text stays in place when a page
    // becomes active.
    t.navigationActiveStyleSheet =
        "QPushButton { background-color: #141414; color: #e5c738; border: none; border-left: 3px solid #e5c738; "
        "border-radius: 0px; padding: 0 12px; text-align: left; font-weight: 600; }";
    t.navigationInactiveStyleSheet =
        "QPushButton { background-color: transparent; color: #d1d5db; border: none; border-left: 3px solid "
        "transparent; border-radius: 0px; padding: 0 12px; text-align: left; }"
        "QPushButton:hover { background-color: #141414; color: #e5c738; }";
    t.shadowColor = "#000000";
    t.transparentStyleSheet = "QWidget { background-color: transparent; }";
    t.popupCardStyleSheet =
        "QWidget { background-color: #242424; color: #e5e7eb; border: 1px solid #3a3a3a; border-radius: 8px; }"
        "QLabel { border: none; }"
        "QPushButton { background-color: #2d2d2d; color: #e5e7eb; border: 1px solid #3a3a3a; border-radius: 4px; }"
        "QPushButton:hover { color: #e5c738; }"
        "QPushButton:disabled { color: #666666; background-color: #252525; }";
    t.popupTitleStyleSheet = "font-size: 14px; color: #e5c738; font-weight: 600; border: none;";
    t.popupIconButtonStyleSheet =
        "QPushButton { background-color: #2d2d2d; border: 1px solid #3a3a3a; border-radius: 4px; color: #e0e0e0; "
        "font-size: 14px; padding: 4px; }"
        "QPushButton:hover { color: #e5c738; }"
        "QPushButton:disabled { color: #666666; background-color: #252525; }";
    t.popupTextButtonStyleSheet =
        "QPushButton { background-color: #2d2d2d; border: 1px solid #3a3a3a; border-radius: 4px; padding: 6px 12px; "
        "color: #e0e0e0; font-size: 12px; }"
        "QPushButton:hover { color: #e5c738; }";
    t.borderlessStyleSheet = "border: none; background: transparent;";
    t.flagLabelStyleSheet = "font-size: 12px; color: #e0e0e0; border: none;";
    t.captionStyleSheet = "color: #808080; font-size: 12px; border: none;";
    t.monospaceValueStyleSheet = "font-family: 'IBM Plex Mono', 'Consolas', monospace; font-size: 13px; border: none;";
    t.plainValueStyleSheet = "font-size: 12px; border: none;";
    t.timeValueStyleSheet = "color: #9ca3af; font-size: 11px; border: none;";
    t.reasonValueStyleSheet = "font-size: 12px; color: #ff6b6b; border: none;";
    return t;
}

}  // namespace

// A function-local static is initialised exactly once, even when several threads make the first
// call together. Every caller therefore gets the same object, and the thread test relies on this.
const DesktopTheme& GetDesktopTheme() {
    static const DesktopTheme theme = BuildDesktopTheme();
    return theme;
}

// Returns the constexpr table itself, so every call yields the same address and no copy is made.
const UiMetrics& GetUiMetrics() { return kUiMetrics; }

}  // namespace qvsky::desktop
