/*
 * Tests the text blocks and tables declared in ui_texts.h and the catalogue built from them. The
 * tests check how language tags are sorted into Swedish or English, that an unknown tag falls back
 * to English, and which fields Swedish leaves in English. They also check that no text is empty by
 * accident, the form of links and attribution, and that repeated lookups return the same object.
 * The non-empty check reads each block as a flat run of std::string, and static_asserts on the
 * block sizes tie the field counts to that check.
 */
#include "desktop/texts/ui_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/texts/text_catalog.h"

namespace qvsky::desktop {
namespace {

// One row of the parameter table. name becomes the test suffix, tag is the input, and swedish is
// the expected answer from both functions under test.
struct LanguageCase {
    const char* name;
    std::string tag;
    bool swedish;
};

class SwedishLanguageTest : public testing::TestWithParam<LanguageCase> {};

TEST_P(SwedishLanguageTest, Decides) {
    EXPECT_EQ(IsSwedishLanguage(GetParam().tag), GetParam().swedish);
    // Goes through the pointer-and-length overload, so the case " sv-FI " passes all seven bytes,
    // blanks included.
    EXPECT_EQ(NormalizeUiLanguage(GetParam().tag.data(), GetParam().tag.size()),
              GetParam().swedish ? "sv_SE" : "en_GB");
}

// The cases mark the boundary: "svenska" counts as Swedish because it starts with "sv", "swedish"
// does not, and an empty tag is English.
INSTANTIATE_TEST_SUITE_P(Table, SwedishLanguageTest,
                         testing::Values(LanguageCase{"SvSE", "sv_SE", true}, LanguageCase{"UpperSV", "SV", true},
                                         LanguageCase{"FinlandSwedishInBlanks", " sv-FI ", true},
                                         LanguageCase{"Svenska", "svenska", true}, LanguageCase{"Empty", "", false},
                                         LanguageCase{"EnGB", "en_GB", false}, LanguageCase{"DeDE", "de_DE", false},
                                         LanguageCase{"SwedishInEnglish", "swedish", false}),
                         [](const testing::TestParamInfo<LanguageCase>& param) {
                             // gtest uses this as the test name suffix, so each name may only
                             // contain letters, digits or underscores.
                             return std::string(param.param.name);
                         });

// The length 5 is never read, because the null check comes first.
TEST(UiTextsTest, NullLanguagePointerIsEnglish) { EXPECT_EQ(NormalizeUiLanguage(nullptr, 5), "en_GB"); }

TEST(UiTextsTest, UnknownLanguageBuildsTheEnglishCatalogue) {
    // A German tag has no variant of its own and must yield the English blocks, the language field
    // included.
    const DesktopTextCatalog catalog = BuildTextCatalog("de_DE");
    EXPECT_EQ(catalog.language, "en_GB");
    EXPECT_EQ(catalog.mainWindow, GetMainWindowTexts("en_GB"));
    EXPECT_EQ(catalog.popup, GetNotificationPopupTexts("en_GB"));
    EXPECT_EQ(catalog.navigation, GetNavigationRows("en_GB"));
    EXPECT_EQ(catalog.links, GetLinkRows("en_GB"));
    EXPECT_EQ(catalog.mainWindow.minimize, "Minimize");
    EXPECT_EQ(catalog.refreshShortcut, "F5");
    EXPECT_EQ(catalog.closeShortcut, "Esc");
}

TEST(UiTextsTest, SwedishCatalogueTakesTheSwedishBlocks) {
    // Blanks and upper case around the tag still select Swedish.
    const DesktopTextCatalog catalog = BuildTextCatalog(" SV ");
    EXPECT_EQ(catalog.language, "sv_SE");
    EXPECT_EQ(catalog.mainWindow, GetMainWindowTexts("sv_SE"));
    EXPECT_EQ(catalog.menu, GetMenuRows("sv_SE"));
    EXPECT_EQ(catalog.activityColumns, GetActivityColumns("sv_SE"));
    EXPECT_EQ(catalog.logColumns, GetLogColumns("sv_SE"));
    // Guards against the Swedish lookup returning the English block.
    EXPECT_NE(catalog.mainWindow, GetMainWindowTexts("en_GB"));
    // The language choices are offered in the same order in both languages.
    ASSERT_EQ(catalog.languageOptions.size(), 2u);
    EXPECT_EQ(catalog.languageOptions[0].languageTag, "sv_SE");
    EXPECT_EQ(catalog.languageOptions[1].languageTag, "en_GB");
}

// A default-constructed catalogue names English but carries no texts; here only BuildTextCatalog
// fills them.
TEST(UiTextsTest, DefaultCatalogueIsEnglishAndEmpty) {
    const DesktopTextCatalog catalog;
    EXPECT_EQ(catalog.language, "en_GB");
    EXPECT_EQ(catalog.mainWindow, MainWindowTexts{});
    EXPECT_TRUE(catalog.navigation.empty());
    EXPECT_TRUE(catalog.refreshShortcut.empty());
}

TEST(UiTextsTest, FieldsWithoutSwedishWordingKeepTheEnglishText) {
    const MainWindowTexts& en = GetMainWindowTexts("en_GB");
    const MainWindowTexts& sv = GetMainWindowTexts("sv_SE");
    // These fields are never assigned in SwedishMainWindowTexts, so they must equal the English
    // copy.
    for (auto field : {&MainWindowTexts::productName, &MainWindowTexts::labelWithDetailFormat,
                       &MainWindowTexts::statusHtml, &MainWindowTexts::versionLabel}) {
        EXPECT_EQ(en.*field, sv.*field);
    }
    const NotificationPopupTexts& popupEn = GetNotificationPopupTexts("en_GB");
    const NotificationPopupTexts& popupSv = GetNotificationPopupTexts("sv_SE");
    for (auto field : {&NotificationPopupTexts::previousGlyph, &NotificationPopupTexts::counterPlaceholder,
                       &NotificationPopupTexts::nextGlyph, &NotificationPopupTexts::closeGlyph,
                       &NotificationPopupTexts::productName}) {
        EXPECT_EQ(popupEn.*field, popupSv.*field);
    }
    EXPECT_EQ(GetEventTexts("en_GB").categoryStatus, GetEventTexts("sv_SE").categoryStatus);
    // The reassigned category shows that the Swedish block really differs where a translation
    // exists.
    EXPECT_NE(GetEventTexts("en_GB").categoryProtection, GetEventTexts("sv_SE").categoryProtection);
}

TEST(UiTextsTest, SpecialCharactersAreSingleCodePoints) {
    for (const char* tag : {"en_GB", "sv_SE"}) {
        SCOPED_TRACE(tag);
        EXPECT_EQ(GetNotificationPopupTexts(tag).closeGlyph, "\xE2\x9C\x95");  // U+2715
        const std::string& checking = GetMainWindowTexts(tag).updatesChecking;
        ASSERT_GE(checking.size(), 3u);
        EXPECT_EQ(checking.substr(checking.size() - 3), "\xE2\x80\xA6");  // U+2026, not three dots
        EXPECT_EQ(checking.find(".."), std::string::npos);
    }
}

// Every field of a block is a text: the counts below fail to compile when a field is added without
// adding it to the completeness check.
template <typename Block>
std::vector<std::string> AllTexts(const Block& block) {
    // Rejects a block whose size is not a whole number of strings. On its own it does not prove
    // that every field is a string.
    static_assert(sizeof(Block) % sizeof(std::string) == 0);
    const auto* first = reinterpret_cast<const std::string*>(&block);
    // Copies sizeof(Block)/sizeof(std::string) strings, for example 65 for MainWindowTexts.
    return std::vector<std::string>(first, first + sizeof(Block) / sizeof(std::string));
}

// The counts of 65, 18, 18 and 30 fields must change together with their structs.
static_assert(sizeof(MainWindowTexts) == 65 * sizeof(std::string));
static_assert(sizeof(NotificationPopupTexts) == 18 * sizeof(std::string));
static_assert(sizeof(EventTexts) == 18 * sizeof(std::string));
static_assert(sizeof(StatusTexts) == 30 * sizeof(std::string));

TEST(UiTextsTest, NoTextIsEmptyButTheAgentLabelPrefix) {
    for (const char* tag : {"en_GB", "sv_SE"}) {
        SCOPED_TRACE(tag);
        // Taken by value, so replacing the empty prefix with "-" leaves the shared static block
        // untouched.
        MainWindowTexts main = GetMainWindowTexts(tag);
        EXPECT_TRUE(main.agentLabelPrefix.empty());
        main.agentLabelPrefix = "-";
        for (const std::string& text : AllTexts(main)) EXPECT_FALSE(text.empty());
        for (const std::string& text : AllTexts(GetNotificationPopupTexts(tag))) EXPECT_FALSE(text.empty());
        for (const std::string& text : AllTexts(GetEventTexts(tag))) EXPECT_FALSE(text.empty());
        for (const std::string& text : AllTexts(GetStatusTexts(tag))) EXPECT_FALSE(text.empty());
        for (const auto& row : GetNavigationRows(tag)) EXPECT_FALSE(row.title.empty() || row.shortcut.empty());
        for (const auto& row : GetLinkRows(tag)) EXPECT_FALSE(row.title.empty() || row.url.empty());
        for (const auto& row : GetMenuRows(tag)) EXPECT_FALSE(row.text.empty());
        for (const auto& row : GetLogColumns(tag)) EXPECT_FALSE(row.title.empty());
        // In the activity table only column 1 has an empty title. Any other empty title, or a
        // titled column 1, fails.
        for (const auto& row : GetActivityColumns(tag)) EXPECT_EQ(row.title.empty(), row.id == 1) << row.id;
    }
}

TEST(UiTextsTest, LinksPointAtTheReservedExampleDomainOverHttps) {
    for (const char* tag : {"en_GB", "sv_SE"}) {
        for (const auto& row : GetLinkRows(tag)) {
            SCOPED_TRACE(row.url);
            // rfind from position 0 can only match at the start, so this checks the prefix.
            EXPECT_EQ(row.url.rfind("https://", 0), 0u);
            EXPECT_NE(row.url.find("example.com/"), std::string::npos);
        }
    }
    // Row 0 is the shared dashboard address; rows 1 and 2 must differ per language.
    EXPECT_EQ(GetLinkRows("en_GB")[0].url, GetLinkRows("sv_SE")[0].url);
    EXPECT_NE(GetLinkRows("en_GB")[1].url, GetLinkRows("sv_SE")[1].url);
    EXPECT_NE(GetLinkRows("en_GB")[2].url, GetLinkRows("sv_SE")[2].url);
}

TEST(UiTextsTest, AttributionNamesTheMakerInBothLanguages) {
    for (const char* tag : {"en_GB", "sv_SE"}) {
        const std::string& html = GetMainWindowTexts(tag).attributionHtml;
        // Same prefix check: the HTML must begin with the centred div.
        EXPECT_EQ(html.rfind("<div align=\"center\">", 0), 0u) << tag;
        EXPECT_NE(html.find("#808080"), std::string::npos) << tag;
        EXPECT_NE(html.find("<br/>"), std::string::npos) << tag;
    }
}

TEST(UiTextsTest, ReferencesStayTheSame) {
    // Comparing addresses shows that lookups return the stored object rather than a new one, and
    // that different tags which normalize alike share it.
    EXPECT_EQ(&GetStatusTexts("sv_SE"), &GetStatusTexts("SV"));
    EXPECT_EQ(&GetStatusTexts("en_GB"), &GetStatusTexts("de_DE"));
    EXPECT_EQ(&GetNavigationRows("en_GB"), &GetNavigationRows(""));
    EXPECT_EQ(&GetDefaultLanguage(), &GetDefaultLanguage());
}

}  // namespace
}  // namespace qvsky::desktop
