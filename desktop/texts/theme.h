// The desktop program's constant look (resource paths, fonts, glyphs, colours, Qt style sheets) and
// its layout and timing numbers. Widgets, timers and decision functions read their numbers here so
// that one change reaches every place that uses the value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qvsky::desktop {

struct DesktopTheme {
    std::string uiFontPath;
    std::string logoPath;
    std::string productImagePath;
    std::string aboutLogoPath;
    std::string productName;
    std::string iconFontFamily;
    uint32_t minimizeGlyph = 0;
    uint32_t closeGlyph = 0;
    uint32_t basePointSize = 0;
    std::string applicationStyleSheet;
    std::string shellRootStyleSheet;
    std::string titleBarStyleSheet;
    std::string headerStyleSheet;
    std::array<std::string, 4> toneStyleSheets;  // by status tone 0 to 3
    std::string navigationActiveStyleSheet;
    std::string navigationInactiveStyleSheet;
    std::string shadowColor;
    std::string transparentStyleSheet;
    std::string popupCardStyleSheet;
    std::string popupTitleStyleSheet;
    std::string popupIconButtonStyleSheet;
    std::string popupTextButtonStyleSheet;
    std::string borderlessStyleSheet;
    std::string flagLabelStyleSheet;
    std::string captionStyleSheet;
    std::string monospaceValueStyleSheet;
    std::string plainValueStyleSheet;
    std::string timeValueStyleSheet;
    std::string reasonValueStyleSheet;
};

inline constexpr std::size_t kUiMetricCount = 122;
using UiMetrics = std::array<int32_t, kUiMetricCount>;

// Indexes into UiMetrics of the values callers read; indexes without a name are spare.
namespace ui_metric {
enum : std::size_t {
    kPreferredWindowWidth = 0,
    kPreferredWindowHeight = 1,
    kMinimumWindowWidth = 2,
    kMinimumWindowHeight = 3,
    kWindowScreenMargin = 4,
    kRefreshIntervalMs = 5,            // refresh timer with the event channel down
    kBlocksPageRefreshIntervalMs = 6,  // the same on the blocks page
    kStatusIntervalMs = 7,             // status timer with the event channel down
    kConnectedRefreshIntervalMs = 8,   // refresh timer on page 0 with the channel up
    kStartupFullRefreshDelay1Ms = 9,
    kStartupFullRefreshDelay2Ms = 10,
    kStartupFullRefreshDelay3Ms = 11,
    kStartupFullRefreshDelay4Ms = 12,
    kStartupStatusRefreshDelay1Ms = 13,
    kStartupStatusRefreshDelay2Ms = 14,
    kPauseRefreshDelay1Ms = 15,  // after a pause while protection was not enabled
    kPauseRefreshDelay2Ms = 16,
    kEnabledPauseRefreshDelay1Ms = 17,  // after a pause while protection was enabled
    kEnabledPauseRefreshDelay2Ms = 18,
    kEnabledPauseRefreshDelay3Ms = 19,
    kRootLayoutMargins = 23,
    kRootLayoutSpacing = 24,
    kTitleBarHeight = 25,
    kTitleBarLeftMargin = 26,
    kTitleBarSpacing = 27,
    kTitleBarLogoWidth = 28,
    kTitleBarLogoHeight = 29,
    kMinimizeButtonSize = 30,
    kCloseButtonSize = 31,
    kCompactTitleBarHeight = 32,
    kCompactTitleBarLeftMargin = 33,
    kCompactMinimizeButtonSize = 34,
    kCompactCloseButtonSize = 35,
    kTitleBarButtonPointSize = 36,
    kHeaderHeight = 37,
    kHeaderMarginLeft = 38,
    kHeaderMarginTop = 39,
    kHeaderMarginRight = 40,
    kHeaderMarginBottom = 41,
    kHeaderSpacing = 42,
    kHeaderLogoWidth = 43,
    kHeaderLogoHeight = 44,
    kFooterHeight = 45,
    kCompactFooterHeight = 46,
    kFooterMarginLeft = 47,
    kFooterMarginTop = 48,
    kFooterMarginRight = 49,
    kFooterMarginBottom = 50,
    kFooterSpacing = 51,
    kCompactFooterMarginLeft = 52,
    kCompactFooterMarginTop = 53,
    kCompactFooterMarginRight = 54,
    kCompactFooterMarginBottom = 55,
    kCompactFooterSpacing = 56,
    kLanguageButtonWidth = 57,
    kLanguageButtonHeight = 58,
    kComputerIdLabelMaxWidth = 59,
    kTitleLabelStretch = 70,  // also the navigation button stretch of the compact layout
    kNavigationLayoutMargin = 71,
    kNavigationBodyStretch = 72,
    kNavigationPanelWidth = 73,
    kCompactNavigationHeight = 74,
    kNavigationTopMargin = 75,
    kNavigationButtonHeight = 76,
    kNavigationSpacing = 77,
    kPageStackStretch = 78,
    kPageContainerMargins = 79,
    kPageContainerSpacing = 80,
    kPageViewStretch = 81,
    kTrayRefreshIntervalMs = 82,
    kPendingBlockEventLimit = 83,
    kPopupAutoHideMs = 84,
    kPopupWidth = 85,
    kPopupHeight = 86,
    kPopupScreenMargin = 87,
    kPopupFlagImageWidth = 88,
    kPopupFlagImageHeight = 89,
    kPopupHeaderButtonWidth = 90,
    kPopupCounterMinWidth = 91,
    kPopupCounterMinHeight = 92,
    kPopupFlagLabelWidth = 93,
    kPopupFlagLabelHeight = 94,
    kPopupShadowBlurRadius = 95,
    kPopupShadowOffsetX = 96,
    kPopupShadowOffsetY = 97,
    kPopupShadowAlpha = 98,
    kPopupOuterMargins = 99,
    kPopupOuterSpacing = 100,
    kPopupCardMarginLeft = 101,
    kPopupCardMarginRight = 102,
    kPopupCardMarginTop = 103,
    kPopupCardMarginBottom = 104,
    kPopupCardSpacing = 105,
    kPopupHeaderSpacing = 106,
    kPopupHeaderStretch = 107,
    kPopupTitleStretch = 108,
    kPopupGridHorizontalSpacing = 109,
    kPopupGridVerticalSpacing = 110,
    kPopupGridTargetRow = 111,
    kPopupGridHostnameRow = 112,
    kPopupGridReasonRow = 113,  // the time row follows it
    kPopupGridCaptionColumn = 114,
    kPopupTitleRowMargins = 115,
    kPopupTitleRowSpacing = 116,
    kPopupGridValueColumn = 117,
    kPopupGridValueStretch = 118,
    kPopupValueElideWidth = 119,
    kPopupFooterSpacing = 120,
    kPopupFooterStretch = 121,
};
}  // namespace ui_metric

const DesktopTheme& GetDesktopTheme();
const UiMetrics& GetUiMetrics();

}  // namespace qvsky::desktop
