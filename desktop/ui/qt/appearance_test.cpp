// The appearance the test application got at start (qt_test_application.cpp applies it once).
#include "desktop/ui/qt/appearance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QIcon>
#include <string>

#include "desktop/texts/theme.h"
#include "desktop/ui/qt/qt_test_application.h"

namespace qvsky::desktop {
namespace {

TEST(ApplicationAppearanceTest, TextFontIconAndStyleSheetAreThePrograms) {
    const QFont font = QApplication::font();
    EXPECT_EQ(font.family(), QStringLiteral("IBM Plex Sans"));
    EXPECT_EQ(font.pointSize(), 10);
    EXPECT_EQ(font.weight(), QFont::Normal);
    EXPECT_FALSE(font.italic());
    EXPECT_FALSE(QApplication::windowIcon().isNull());
    EXPECT_EQ(QApplication::windowIcon().availableSizes().value(0), QSize(256, 256));
    EXPECT_EQ(qApp->styleSheet(), QString::fromStdString(GetDesktopTheme().applicationStyleSheet));
}

struct FontRequestCase {
    const char* name;
    const char* family;  // what a page asks for
    int weight;
    char32_t glyph;
    bool drawn;  // whether the font the toolkit picks has the glyph
};

class FontRequestTest : public ::testing::TestWithParam<FontRequestCase> {};

TEST_P(FontRequestTest, IconGlyphsComeFromTheCarriedFonts) {
    QFont requested(QString::fromUtf8(GetParam().family));
    requested.setWeight(GetParam().weight);
    requested.setPixelSize(12);
    EXPECT_EQ(QFontMetrics(requested).inFontUcs4(GetParam().glyph), GetParam().drawn);
}

// No system font here has the icons' private-use code points: they come from the carried fonts only,
// the solid set at black weight (a request at normal weight falls back on the small regular set).
const FontRequestCase kFontRequests[] = {
    {"SolidByPageName", "Font Awesome 7 Free Solid", QFont::Black, 0xF0AC, true},
    {"SolidShield", "Font Awesome 7 Free Solid", QFont::Black, 0xF3ED, true},
    {"FreeFamily", "Font Awesome 7 Free", QFont::Black, 0xF059, true},
    {"Brands", "Font Awesome 7 Brands", QFont::Normal, 0xF09B, true},
    {"NormalWeightFallback", "No Such Icon Font", QFont::Normal, 0xF0AC, false},
    {"TextFontHasNoIcons", "IBM Plex Sans", QFont::Normal, 0xF0AC, false},
    {"TextFontHasLetters", "IBM Plex Sans", QFont::Normal, U'\u00e5', true},
};

INSTANTIATE_TEST_SUITE_P(Families, FontRequestTest, ::testing::ValuesIn(kFontRequests),
                         [](const auto& tested) { return std::string(tested.param.name); });

// The Solid font calls itself "Font Awesome 7 Free"; the pages ask for "... Free Solid".
TEST(ApplicationAppearanceTest, OnlyTheSolidIconFontIsSubstituted) {
    EXPECT_THAT(QFont::substitutes(QStringLiteral("Font Awesome 7 Free Solid")),
                ::testing::ElementsAre(QStringLiteral("font awesome 7 free")));
    EXPECT_TRUE(QFont::substitutes(QStringLiteral("Font Awesome 7 Free Regular")).isEmpty());
    EXPECT_TRUE(QFont::substitutes(QStringLiteral("Font Awesome 7 Brands")).isEmpty());
}

}  // namespace
}  // namespace qvsky::desktop
