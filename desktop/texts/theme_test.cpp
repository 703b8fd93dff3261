/*
 * Checks that the theme and the status texts are single shared objects, even when several threads
 * request them at the same time. It also checks that the tone style sheets carry the tray badge
 * colours, and that named metric indexes read the expected values from the table.
 */
#include "desktop/texts/theme.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "desktop/texts/ui_texts.h"

namespace qvsky::desktop {
namespace {

TEST(ThemeTest, OneObjectForEveryThread) {
    std::vector<const DesktopTheme*> seen(8, nullptr);
    std::vector<const StatusTexts*> texts(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            seen[i] = &GetDesktopTheme();
            // Odd thread indexes ask for Swedish and even ones for English, so both language
            // variants are requested concurrently.
            texts[i] = &GetStatusTexts(i % 2 ? "sv_SE" : "en_GB");
        });
    }
    for (auto& thread : threads) thread.join();
    for (size_t i = 0; i < seen.size(); ++i) {
        // Comparing against a fresh call after all threads have joined shows that every thread
        // received the one shared object.
        EXPECT_EQ(seen[i], &GetDesktopTheme());
        EXPECT_EQ(texts[i], &GetStatusTexts(i % 2 ? "sv_SE" : "en_GB"));
    }
}

// The tray badge paints the same colours for the tones 0 to 3.
TEST(ThemeTest, ToneStyleSheetsCarryTheBadgeColours) {
    const char* colours[] = {"#d1d5db", "#4ade80", "#fbbf24", "#f87171"};
    for (int tone = 0; tone < 4; ++tone) {
        EXPECT_NE(GetDesktopTheme().toneStyleSheets[tone].find(colours[tone]), std::string::npos) << tone;
    }
}

TEST(ThemeTest, MetricsAreConstantAndNamed) {
    const UiMetrics& metrics = GetUiMetrics();
    EXPECT_EQ(&metrics, &GetUiMetrics());
    // Checks values at the first index, in the middle and at the last index, so a value inserted
    // or removed earlier in the table shows up here as a mismatch.
    EXPECT_EQ(metrics[ui_metric::kPreferredWindowWidth], 800);
    EXPECT_EQ(metrics[ui_metric::kTrayRefreshIntervalMs], 3000);
    EXPECT_EQ(metrics[ui_metric::kPendingBlockEventLimit], 50);
    EXPECT_EQ(metrics[ui_metric::kPopupAutoHideMs], 5000);
    EXPECT_EQ(metrics[ui_metric::kPopupValueElideWidth], 210);
    EXPECT_EQ(metrics[ui_metric::kPopupFooterStretch], 1);
}

}  // namespace
}  // namespace qvsky::desktop
