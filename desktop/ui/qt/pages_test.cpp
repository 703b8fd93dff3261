// The page documents as the window hosts them: each loads and draws without a single toolkit
// warning, shows what it is given, answers through its signals and exposes itself to screen readers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAccessibleActionInterface>
#include <QColor>
#include <QFontInfo>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "desktop/texts/text_catalog.h"
#include "desktop/texts/theme.h"
#include "desktop/ui/qt/page_host.h"
#include "desktop/ui/qt/qt_test_application.h"
#include "desktop/ui/qt/qt_text.h"

namespace qvsky::desktop {
namespace {

using testing::FindAccessible;
using testing::GrabWhenDrawn;
using testing::ProcessEventsFor;
using testing::SaveScreenshot;
using testing::ShowAndSettle;
using testing::TakeQtWarnings;

using Bindings = std::vector<std::pair<const char*, QVariant>>;

// Builds one blocked-connection row as the activity page receives it. An empty country leaves both
// the country tooltip and the flag path empty, so the row carries no flag; the third sample row
// and FlagsNameTheirCountry rely on that. The address is fixed, while the target, reason,
// direction and details come from the caller.
QVariantMap HistoryRow(const char* time, const char* country, const char* target, const char* reason,
                       const char* direction, const char* details) {
    // Kept as a std::string so that the tooltip and the flag path can be built by concatenation,
    // for example "se" becomes "Country se" and ":/images/flags/se.png".
    const std::string code = country;
    return {{QStringLiteral("timeText"), QString::fromUtf8(time)},
            {QStringLiteral("countryCode"), Text(code)},
            {QStringLiteral("countryTooltip"), Text(code.empty() ? "" : "Country " + code)},
            {QStringLiteral("flagResourcePath"),
             code.empty() ? QString() : ToResourceUrl(":/images/flags/" + code + ".png")},
            {QStringLiteral("address"), QStringLiteral("203.0.113.7")},
            {QStringLiteral("targetText"), QString::fromUtf8(target)},
            {QStringLiteral("reason"), QString::fromUtf8(reason)},
            {QStringLiteral("directionText"), QString::fromUtf8(direction)},
            {QStringLiteral("detailsText"), QString::fromUtf8(details)}};
}

// What the window gives each page, in English unless a language is named.
Bindings DashboardBindings(const char* language = "en_GB") {
    // t is a reference into this catalog, so the catalog has to stay a named local for as long as
    // t is used. SettingsBindings copies mainWindow instead, because there the catalog is a
    // temporary.
    const DesktopTextCatalog catalog = BuildTextCatalog(language);
    const MainWindowTexts& t = catalog.mainWindow;
    QStringList titles;
    QStringList urls;
    QStringList icons;
    // Fills three parallel lists with one entry per catalogue link, in catalogue order. The page
    // is then free to pair entry i of each list, and LinkRowTest checks what happens when the
    // lengths differ.
    for (const LinkRow& link : catalog.links) {
        titles << Text(link.title);
        urls << Text(link.url);
        // Each link's icon is a single code point, and it becomes a one-character string drawn in
        // the theme's icon font, which is bound below as iconFontFamily.
        icons << QString::fromUcs4(&link.iconGlyph, 1);
    }
    // The defaults show protection as on, not paused, and pausable for 604800 seconds (7 × 86400,
    // one week), with indefinite pauses allowed. Under this policy all five pause choices appear
    // in kPausePolicies' "AWeek" case.
    return {{"protectionTitle", Text(t.protectionStatusTitle)},
            {"statusTitle", QStringLiteral("Protected")},
            {"statusDetail", QStringLiteral("Known threats are blocked on this computer.")},
            {"protectionEnabled", true},
            {"protectionPaused", false},
            {"protectionPauseAllowed", true},
            {"protectionPauseMaxSeconds", 604800},
            {"protectionPauseIndefiniteAllowed", true},
            {"pauseProtectionText", Text(t.pause)},
            {"resumeProtectionText", Text(t.resume)},
            {"pause15MinutesText", Text(t.pause15Minutes)},
            {"pause1HourText", Text(t.pauseOneHour)},
            {"pause1DayText", Text(t.pauseOneDay)},
            {"pause1WeekText", Text(t.pauseOneWeek)},
            {"pauseIndefinitelyText", Text(t.pauseUntilResumed)},
            {"toneColor", QStringLiteral("#4ade80")},
            {"statisticsTitle", Text(t.protectionCoverageTitle)},
            {"statisticsText", QStringLiteral("1,204,551 known threats blocked")},
            {"aboutLinkTitles", titles},
            {"aboutLinkUrls", urls},
            {"aboutLinkIcons", icons},
            {"iconFontFamily", Text(GetDesktopTheme().iconFontFamily)}};
}

Bindings SettingsBindings(const char* language = "en_GB") {
    // The mainWindow texts are copied out of a temporary catalog, so nothing here refers to
    // storage that has already been freed.
    const MainWindowTexts t = BuildTextCatalog(language).mainWindow;
    return {{"settingsTitle", Text(t.settingsTitle)},
            {"notificationsText", Text(t.showBlockNotifications)},
            {"notificationsDescription", Text(t.showBlockNotificationsDescription)},
            {"notificationsEnabled", true}};
}

// Rows are passed through unchanged, and an empty list exercises the page's empty text. Column
// titles and widths come from the catalogue as two parallel lists, and ActivityColumnsTest
// replaces them with short, empty or negative lists.
Bindings ActivityBindings(QVariantList rows) {
    const DesktopTextCatalog catalog = BuildTextCatalog("en_GB");
    const MainWindowTexts& t = catalog.mainWindow;
    QStringList titles;
    QVariantList widths;
    for (const TableColumnRow& column : catalog.activityColumns) {
        titles << Text(column.title);
        // Each width is stored as an int in the QVariantList, which is the form the page reads and
        // the form ActivityColumnsTest binds directly.
        widths << static_cast<int>(column.width);
    }
    return {{"historyRows", rows},
            {"historyTitle", Text(t.blockedConnectionsTitle)},
            {"historyEmptyText", Text(t.blockedConnectionsEmpty)},
            {"historyColumnTitles", titles},
            {"historyColumnWidths", widths},
            {"detailsTitle", Text(t.blockDetailsTitle)},
            {"detailsCopyText", Text(t.copyDetails)},
            {"detailsCopiedText", Text(t.copied)},
            {"detailsCloseText", Text(t.close)}};
}

// Holds three rows. The first two have a country and details, and the last has neither, so it
// shows no flag and opens no details (see kRows).
QVariantList SampleRows() {
    return {HistoryRow("2026-12-14 09:41:07", "se", "malware.example.invalid", "Known threat domain", "Outbound",
                       "Target: malware.example.invalid"),
            HistoryRow("2026-12-14 09:40:52", "us", "198.51.100.23", "Known threat address", "Inbound",
                       "Target: 198.51.100.23"),
            HistoryRow("2026-12-14 09:38:10", "", "203.0.113.7", "Known threat address", "Outbound", "")};
}

Bindings AboutBindings() {
    const MainWindowTexts t = BuildTextCatalog("en_GB").mainWindow;
    return {{"aboutTitle", Text(t.aboutTitle)},
            {"logoSource", ToResourceUrl(GetDesktopTheme().productImagePath)},
            {"agentLabel", Text(t.agentLabel)},
            {"versionLabel", QStringLiteral("Version: 4.0.6.0")},
            {"automaticUpdatesText", Text(t.updatesCurrent)},
            {"supportInformationText", Text(t.copySupportInformation)},
            {"attributionHtml", Text(t.attributionHtml)}};
}

// One page hosted in a window of its own, the way the main window hosts it.
class HostedPage {
public:
    // Lays the hosted page out in a plain widget window of the given size. The window size is what
    // screenshots are compared against and what the canvas scaling is judged by.
    HostedPage(const char* document, const char* description, const QSize& size) {
        window_.resize(size);
        auto* layout = new QVBoxLayout(&window_);
        // With no margins the page container fills the window exactly. That keeps a grab at 680 ×
        // 330 and keeps pointer positions in view coordinates equal to window coordinates.
        layout->setContentsMargins(0, 0, 0, 0);
        // The description given here becomes the accessible name of the view that hosts the page,
        // and LoadsAndDrawsWithoutWarnings checks it as the root's parent.
        page_ = HostQuickPage(&window_, QUrl(QString::fromLatin1(document)), description);
        layout->addWidget(page_.container);
    }

    // Applies bindings in list order on the root item, so a later entry for the same name wins.
    // Tests use this to bind the full defaults first and then override single properties.
    void Bind(const Bindings& bindings) {
        for (const auto& [name, value] : bindings) {
            BindPageProperty(Root(), name, value, "page");
        }
    }

    // The QML root item. Properties such as pauseChoicesVisible are read from it, and signal spies
    // attach to it.
    QQuickItem* Root() const { return page_.view->rootObject(); }
    QQuickView* View() const { return page_.view; }
    QWidget& Window() { return window_; }
    // The accessibility tree is entered at the root item, whose role is expected to be Pane.
    QAccessibleInterface* RootInterface() const { return QAccessible::queryAccessibleInterface(Root()); }

    // The visible interface of the given role and name in the page; null when there is none.
    QAccessibleInterface* Find(QAccessible::Role role, const QString& name) const {
        // Returns the first candidate matching role, name and visibility. Invisible items are
        // skipped so that hidden choices or overlays never count as present.
        return FindAccessible(RootInterface(), [&](QAccessibleInterface* candidate) {
            return candidate->role() == role && candidate->text(QAccessible::Name) == name &&
                   !candidate->state().invisible;
        });
    }

    std::vector<QString> VisibleNames(QAccessible::Role role) const {
        std::vector<QString> names;
        // The predicate returns false for every candidate, so the search itself never finds one.
        // Every visible item of the role is collected along the way, in traversal order, which is
        // the order the tests compare against.
        FindAccessible(RootInterface(), [&](QAccessibleInterface* candidate) {
            if (candidate->role() == role && !candidate->state().invisible) {
                names.push_back(candidate->text(QAccessible::Name));
            }
            return false;
        });
        return names;
    }

    // Presses the named control the way assistive technology does.
    void Press(QAccessible::Role role, const QString& name) const {
        QAccessibleInterface* control = Find(role, name);
        // A fatal assertion here returns only from Press, not from the calling test, so a missing
        // control shows up as this failure and the test then goes on to its own checks.
        ASSERT_NE(control, nullptr) << name.toStdString();
        ASSERT_NE(control->actionInterface(), nullptr);
        control->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        // Processing events after the action lets QML handlers and bindings settle before the
        // caller reads properties or signal counts.
        QCoreApplication::processEvents();
    }

private:
    // window_ is declared before page_, so it is destroyed after page_. The container is also
    // placed inside this window's layout.
    QWidget window_;
    HostedQuickPage page_;
};

// --- Each page loads, draws and names itself --------------------------------------------------

struct PageCase {
    const char* name;
    const char* document;
    const char* description;
    // A function rather than stored bindings, so each test run builds fresh values. A plain
    // function pointer cannot carry default arguments, which is why the named wrappers below
    // exist.
    Bindings (*bindings)();
    const char* paneName;  // the root's accessible name
    bool showsAccent;      // something in the accent colour is on the page
};

// Each kPages entry runs as its own test. The tests share no fixture state, since every run builds
// its own HostedPage.
class PageLoadTest : public ::testing::TestWithParam<PageCase> {};

// The wrappers give every case a zero-argument function of the PageCase::bindings type, fixing the
// rows or the language.
Bindings ActivityWithRows() { return ActivityBindings(SampleRows()); }

Bindings ActivityWithoutRows() { return ActivityBindings({}); }

Bindings EnglishDashboard() { return DashboardBindings(); }

Bindings SwedishDashboard() { return DashboardBindings("sv_SE"); }

Bindings EnglishSettings() { return SettingsBindings(); }

Bindings SwedishSettings() { return SettingsBindings("sv_SE"); }

// Whether any pixel lies near the colour (antialiasing softens edges; the switch's faint inner
// shade darkens its fill), yet not as near as the hover yellow "#fbbf24" is to the accent.
bool ShowsColour(const QImage& image, QColor colour) {
    // Compares by summed channel distance and stops at the first pixel within 45. For example, a
    // pixel 15 off in each of red, green and blue sums to 45 and counts, while one 16 off in each
    // sums to 48 and does not.
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (std::abs(pixel.red() - colour.red()) + std::abs(pixel.green() - colour.green()) +
                    std::abs(pixel.blue() - colour.blue()) <=
                45) {
                return true;
            }
        }
    }
    return false;
}

// Counts exact RGB mismatches with no tolerance. Antialiased edges therefore count as unlike the
// background, which suits a check that something was drawn.
int PixelsUnlike(const QImage& image, QColor background) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            count += image.pixelColor(x, y).rgb() != background.rgb() ? 1 : 0;
        }
    }
    return count;
}

TEST_P(PageLoadTest, LoadsAndDrawsWithoutWarnings) {
    const PageCase& c = GetParam();
    // The warnings gathered so far are dropped, so that the final check covers only this page's
    // loading, binding and drawing.
    TakeQtWarnings();
    HostedPage page(c.document, c.description, QSize(680, 330));
    page.Bind(c.bindings());
    ShowAndSettle(page.Window());

    // Panels and text, not the bare background.
    const auto drawn = [&](const QImage& image) {
        // A frame counts as drawn when more than 5000 of the 224400 pixels differ from the
        // background, a panel shade is present, and the accent is present exactly when the case
        // says it should be. The equality also means the activity pages fail if any
        // accent-coloured pixel appears.
        return PixelsUnlike(image, QColor(QStringLiteral("#0a0a0a"))) > 5000 &&
               ShowsColour(image, QColor(QStringLiteral("#141414"))) &&
               ShowsColour(image, QColor(QStringLiteral("#e5c738"))) == c.showsAccent;
    };
    // The predicate given to the grab is asserted again afterwards, so the saved screenshot is the
    // same image that is judged.
    const QImage shot = GrabWhenDrawn(page.Window(), drawn);
    SaveScreenshot(shot, QStringLiteral("page-") + QString::fromLatin1(c.name));
    // A different size would mean the layout did not fill the window as set up in HostedPage.
    ASSERT_EQ(shot.size(), QSize(680, 330));
    EXPECT_TRUE(drawn(shot));

    QAccessibleInterface* root = page.RootInterface();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->role(), QAccessible::Pane);
    EXPECT_EQ(root->text(QAccessible::Name), QString::fromUtf8(c.paneName));
    // The root's accessible parent is the hosting view, named by the description passed to
    // HostQuickPage.
    QAccessibleInterface* view = root->parent();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->text(QAccessible::Name), QString::fromLatin1(c.description));

    // Any toolkit warning raised while loading, binding or drawing fails the case.
    EXPECT_THAT(TakeQtWarnings(), ::testing::IsEmpty());
}

// Each page is run in English, and the dashboard and settings pages in Swedish too. For these, the
// pane name must come from the catalogue for that language; the Swedish settings name is given as
// UTF-8 escapes.
const PageCase kPages[] = {
    {"Dashboard", "qrc:/qml/QVSkyDashboard.qml", "main dashboard", EnglishDashboard, "Protection Status", true},
    {"DashboardSwedish", "qrc:/qml/QVSkyDashboard.qml", "main dashboard", SwedishDashboard, "Skyddsstatus", true},
    {"Settings", "qrc:/qml/QVSkySettings.qml", "settings", EnglishSettings, "Settings", true},
    {"SettingsSwedish", "qrc:/qml/QVSkySettings.qml", "settings", SwedishSettings, "Inst\xc3\xa4llningar", true},
    {"ActivityWithRows", "qrc:/qml/QVSkyActivity.qml", "activity", ActivityWithRows, "Blocked Connections", false},
    {"ActivityEmpty", "qrc:/qml/QVSkyActivity.qml", "activity", ActivityWithoutRows, "Blocked Connections", false},
    {"About", "qrc:/qml/QVSkyAbout.qml", "about", AboutBindings, "About", true},
};

// gtest names each instance after the case's name field, and those names are unique across kPages.
INSTANTIATE_TEST_SUITE_P(Pages, PageLoadTest, ::testing::ValuesIn(kPages),
                         [](const auto& tested) { return std::string(tested.param.name); });

// The components load on their own too, with their defaults.
class ComponentLoadTest : public ::testing::TestWithParam<const char*> {};

// Components get no bindings at all, so only their default property values are exercised.
TEST_P(ComponentLoadTest, LoadsWithoutWarnings) {
    TakeQtWarnings();
    HostedPage page(GetParam(), "component", QSize(120, 40));
    ShowAndSettle(page.Window());
    EXPECT_THAT(TakeQtWarnings(), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Components, ComponentLoadTest,
                         ::testing::Values("qrc:/qml/QVSkyActionButton.qml", "qrc:/qml/QVSkySwitch.qml",
                                           "qrc:/qml/QVSkyEmptyState.qml"),
                         [](const auto& tested) {
                             const std::string path = tested.param;
                             // The length argument drops the slash and ".qml". For
                             // "qrc:/qml/QVSkySwitch.qml" the suffix after the last slash is
                             // "QVSkySwitch.qml", and cutting four more characters leaves
                             // "QVSkySwitch".
                             return path.substr(path.rfind('/') + 1, path.size() - path.rfind('/') - 5);
                         });

// --- Home: pausing and resuming ---------------------------------------------------------------

class DashboardTest : public ::testing::Test {
protected:
    // page_ is already built by its member initializer. SetUp binds the full English dashboard,
    // shows it, and discards the warnings from that start-up, so that TearDown judges only what
    // the test itself triggers.
    void SetUp() override {
        page_.Bind(DashboardBindings());
        ShowAndSettle(page_.Window());
        TakeQtWarnings();
    }

    // Runs after every dashboard test, so each interaction in it must also raise no warning.
    void TearDown() override { EXPECT_THAT(TakeQtWarnings(), ::testing::IsEmpty()); }

    // Visible buttons other than Pause and Resume are taken to be pause choices. The English names
    // are matched, which holds because SetUp binds the en_GB texts.
    std::vector<QString> VisibleChoices() const {
        std::vector<QString> choices;
        for (const QString& name : page_.VisibleNames(QAccessible::Button)) {
            if (name != QStringLiteral("Pause") && name != QStringLiteral("Resume")) {
                choices.push_back(name);
            }
        }
        return choices;
    }

    // Each test gets a fresh page, so state such as open choices does not carry over between
    // tests.
    HostedPage page_{"qrc:/qml/QVSkyDashboard.qml", "main dashboard", QSize(680, 330)};
};

struct PausePolicyCase {
    const char* name;
    bool allowed;
    int maxSeconds;
    bool indefiniteAllowed;
    std::vector<const char*> choices;  // the visible choices after pressing Pause
};

// Combines the dashboard fixture with a parameter, so every policy starts from the same bound and
// settled page.
class PauseChoicesTest : public DashboardTest, public ::testing::WithParamInterface<PausePolicyCase> {};

TEST_P(PauseChoicesTest, OffersOnlyAllowedPauses) {
    const PausePolicyCase& c = GetParam();
    // Only the three policy properties are overridden, and the rest stay as SetUp bound them.
    page_.Bind({{"protectionPauseAllowed", c.allowed},
                {"protectionPauseMaxSeconds", c.maxSeconds},
                {"protectionPauseIndefiniteAllowed", c.indefiniteAllowed}});
    page_.Press(QAccessible::Button, QStringLiteral("Pause"));
    std::vector<QString> expected;
    for (const char* choice : c.choices) {
        expected.push_back(QString::fromUtf8(choice));
    }
    EXPECT_EQ(VisibleChoices(), expected);
    // pauseChoicesVisible follows whether pausing is allowed, not whether any choice is shown. In
    // "NegativeMaximum" it is true even though the list is empty.
    EXPECT_EQ(page_.Root()->property("pauseChoicesVisible").toBool(), c.allowed);
}

// A timed choice appears only when its duration fits within the maximum. For example, 3599 is one
// second short of 3600, so only "15 min" (900) is offered. A maximum of 0 or less offers no timed
// choice, and "Until resumed" depends only on the indefinite flag. Disallowed pausing offers
// nothing at all.
const PausePolicyCase kPausePolicies[] = {
    {"AWeek", true, 604800, true, {"15 min", "1 hour", "1 day", "1 week", "Until resumed"}},
    {"AWeekNoIndefinite", true, 604800, false, {"15 min", "1 hour", "1 day", "1 week"}},
    {"AnHour", true, 3600, true, {"15 min", "1 hour", "Until resumed"}},
    {"AnHourNoIndefinite", true, 3600, false, {"15 min", "1 hour"}},
    {"JustUnderAnHour", true, 3599, false, {"15 min"}},
    {"ADay", true, 86400, false, {"15 min", "1 hour", "1 day"}},
    {"NoMaximum", true, 0, true, {"Until resumed"}},
    {"NegativeMaximum", true, -5, false, {}},
    {"Largest", true, 2147483647, false, {"15 min", "1 hour", "1 day", "1 week"}},
    {"NotAllowed", false, 604800, true, {}},
};

INSTANTIATE_TEST_SUITE_P(Policies, PauseChoicesTest, ::testing::ValuesIn(kPausePolicies),
                         [](const auto& tested) { return std::string(tested.param.name); });

struct PauseChoiceCase {
    const char* choice;
    int seconds;
};

class PauseChoiceTest : public DashboardTest, public ::testing::WithParamInterface<PauseChoiceCase> {};

TEST_P(PauseChoiceTest, ChoosingRequestsItsSecondsAndHidesTheChoices) {
    // The spy attaches by the signal's signature, which the QML root has to declare with an int
    // parameter.
    QSignalSpy requests(page_.Root(), SIGNAL(protectionPauseRequested(int)));
    page_.Press(QAccessible::Button, QStringLiteral("Pause"));
    page_.Press(QAccessible::Button, QString::fromUtf8(GetParam().choice));
    ASSERT_EQ(requests.count(), 1);
    // The first recorded emission's first argument is the requested number of seconds.
    EXPECT_EQ(requests.front().front().toInt(), GetParam().seconds);
    EXPECT_FALSE(page_.Root()->property("pauseChoicesVisible").toBool());
    EXPECT_TRUE(VisibleChoices().empty());
}

// "Until resumed" asks for -1, which is distinct from every timed duration and from the 0 that
// Resume requests.
const PauseChoiceCase kPauseChoices[] = {
    {"15 min", 900}, {"1 hour", 3600}, {"1 day", 86400}, {"1 week", 604800}, {"Until resumed", -1},
};

// Adding one turns -1 into "Seconds0", so no name carries a minus sign, which gtest does not
// accept in test names. The other cases become Seconds901, Seconds3601 and so on.
INSTANTIATE_TEST_SUITE_P(Choices, PauseChoiceTest, ::testing::ValuesIn(kPauseChoices),
                         [](const auto& tested) { return "Seconds" + std::to_string(tested.param.seconds + 1); });

TEST_F(DashboardTest, PausedOffersResumeWhichRequestsZero) {
    // Pausing is also disallowed here, so the missing choices and the Resume button cannot come
    // from the pause policy offering them.
    page_.Bind({{"protectionPaused", true}, {"protectionEnabled", false}, {"protectionPauseAllowed", false}});
    QSignalSpy requests(page_.Root(), SIGNAL(protectionPauseRequested(int)));
    // While paused, the Pause button is absent rather than hidden behind Resume.
    EXPECT_EQ(page_.Find(QAccessible::Button, QStringLiteral("Pause")), nullptr);
    page_.Press(QAccessible::Button, QStringLiteral("Resume"));
    ASSERT_EQ(requests.count(), 1);
    EXPECT_EQ(requests.front().front().toInt(), 0);
    EXPECT_TRUE(VisibleChoices().empty());
}

TEST_F(DashboardTest, PressingPauseAgainHidesTheChoices) {
    // The second press toggles the same button, rather than a separate close control closing the
    // choices.
    page_.Press(QAccessible::Button, QStringLiteral("Pause"));
    EXPECT_FALSE(VisibleChoices().empty());
    page_.Press(QAccessible::Button, QStringLiteral("Pause"));
    EXPECT_TRUE(VisibleChoices().empty());
}

TEST_F(DashboardTest, DisabledProtectionShowsNoButton) {
    page_.Bind({{"protectionEnabled", false}, {"protectionPaused", false}});
    // With protection off and not paused, neither Pause nor Resume is offered.
    EXPECT_TRUE(page_.VisibleNames(QAccessible::Button).empty());
}

struct ChoicesHideCase {
    const char* name;
    const char* property;
    QVariant value;
};

class ChoicesHideTest : public DashboardTest, public ::testing::WithParamInterface<ChoicesHideCase> {};

TEST_P(ChoicesHideTest, OpenChoicesCloseWhenTheStateMovesOn) {
    page_.Press(QAccessible::Button, QStringLiteral("Pause"));
    ASSERT_TRUE(page_.Root()->property("pauseChoicesVisible").toBool());
    // Binds a single property after the choices have opened. Each case represents a state change
    // that has to close them by itself.
    page_.Bind({{GetParam().property, GetParam().value}});
    EXPECT_FALSE(page_.Root()->property("pauseChoicesVisible").toBool());
}

// Binding "visible" false hides the root item, so the choices must not stay open on a page that
// has been hidden.
const ChoicesHideCase kChoicesHide[] = {
    {"ProtectionDisabled", "protectionEnabled", false},
    {"ProtectionPaused", "protectionPaused", true},
    {"PausingDisallowed", "protectionPauseAllowed", false},
    {"PageHidden", "visible", false},
};

INSTANTIATE_TEST_SUITE_P(Changes, ChoicesHideTest, ::testing::ValuesIn(kChoicesHide),
                         [](const auto& tested) { return std::string(tested.param.name); });

struct LinkListsCase {
    const char* name;
    QStringList titles;
    QStringList urls;
    QStringList icons;
    std::vector<const char*> links;
};

class LinkRowTest : public DashboardTest, public ::testing::WithParamInterface<LinkListsCase> {};

TEST_P(LinkRowTest, ShowsAsManyLinksAsTheShortestList) {
    const LinkListsCase& c = GetParam();
    // The three lists are replaced together, and each case shortens a different one.
    page_.Bind({{"aboutLinkTitles", c.titles}, {"aboutLinkUrls", c.urls}, {"aboutLinkIcons", c.icons}});
    // Gives the page's link repeater 50 ms to rebuild before the visible links are counted.
    ProcessEventsFor(50);
    std::vector<QString> expected;
    for (const char* link : c.links) {
        expected.push_back(QString::fromUtf8(link));
    }
    EXPECT_EQ(page_.VisibleNames(QAccessible::Link), expected);
    // aboutLinkCount has to agree with the visible links. It equals the length of the shortest
    // list, so "NoTitles" shows none even though a url and an icon are given.
    EXPECT_EQ(page_.Root()->property("aboutLinkCount").toInt(), static_cast<int>(c.links.size()));
}

// A single code point, used as the same icon for every link.
const QString kGlyph = QString::fromUcs4(U"\U0000F0AC", 1);

const LinkListsCase kLinkLists[] = {
    {"Complete",
     {"Dashboard", "About us", "Support"},
     {"u1", "u2", "u3"},
     {kGlyph, kGlyph, kGlyph},
     {"Dashboard", "About us", "Support"}},
    {"TwoAddresses",
     {"Dashboard", "About us", "Support"},
     {"u1", "u2"},
     {kGlyph, kGlyph, kGlyph},
     {"Dashboard", "About us"}},
    {"OneIcon", {"Dashboard", "About us"}, {"u1", "u2"}, {kGlyph}, {"Dashboard"}},
    {"NoTitles", {}, {"u1"}, {kGlyph}, {}},
};

INSTANTIATE_TEST_SUITE_P(Lists, LinkRowTest, ::testing::ValuesIn(kLinkLists),
                         [](const auto& tested) { return std::string(tested.param.name); });

// --- Every page: the canvas shrinks with a small view, never grows, and stays centred -----------

struct ScalingCase {
    const char* name;
    const char* document;
    QSize view;
    double scale;
};

class CanvasScalingTest : public ::testing::TestWithParam<ScalingCase> {};

TEST_P(CanvasScalingTest, ScalesByTheTighterAxisAtMostOne) {
    const ScalingCase& c = GetParam();
    HostedPage page(c.document, "page", c.view);
    ShowAndSettle(page.Window());
    // The canvas is taken to be the root's first child. value(0) yields null when the root has no
    // children, which the next assertion catches.
    QQuickItem* canvas = page.Root()->childItems().value(0);
    ASSERT_NE(canvas, nullptr);
    EXPECT_NEAR(canvas->scale(), c.scale, 1e-6);
    // Mapping the canvas's own rectangle into root coordinates includes its scale, so the centre
    // check covers both scaling and placement.
    const QRectF shown = canvas->mapRectToItem(page.Root(), QRectF(0, 0, canvas->width(), canvas->height()));
    EXPECT_NEAR(shown.center().x(), c.view.width() / 2.0, 0.5);
    EXPECT_NEAR(shown.center().y(), c.view.height() / 2.0, 0.5);
    EXPECT_THAT(TakeQtWarnings(), ::testing::IsEmpty());
}

const ScalingCase kScaling[] = {
    {"HomeExact", "qrc:/qml/QVSkyDashboard.qml", QSize(680, 330), 1.0},
    {"HomeLarge", "qrc:/qml/QVSkyDashboard.qml", QSize(900, 600), 1.0},
    {"HomeHalfWidth", "qrc:/qml/QVSkyDashboard.qml", QSize(340, 330), 0.5},
    {"HomeLow", "qrc:/qml/QVSkyDashboard.qml", QSize(680, 165), 0.5},
    {"SettingsLow", "qrc:/qml/QVSkySettings.qml", QSize(680, 240), 0.75},
    {"BlocksNarrow", "qrc:/qml/QVSkyActivity.qml", QSize(510, 320), 0.75},
    {"AboutBothSmall", "qrc:/qml/QVSkyAbout.qml", QSize(340, 240), 0.5},
};

INSTANTIATE_TEST_SUITE_P(Views, CanvasScalingTest, ::testing::ValuesIn(kScaling),
                         [](const auto& tested) { return std::string(tested.param.name); });

// --- Settings: the switch reports a wish and does not change by itself ------------------------

class SettingsSwitchTest : public ::testing::TestWithParam<bool> {};

// The switch only reports the opposite of its bound state. The test reads the checked state before
// and after pressing, and the signal argument, for both starting states.
TEST_P(SettingsSwitchTest, RequestsTheOppositeAndKeepsShowingTheBoundState) {
    HostedPage page("qrc:/qml/QVSkySettings.qml", "settings", QSize(680, 320));
    page.Bind(SettingsBindings());
    // Overrides the default of true from SettingsBindings, so the false parameter really starts
    // the switch unchecked.
    page.Bind({{"notificationsEnabled", GetParam()}});
    ShowAndSettle(page.Window());
    QSignalSpy requests(page.Root(), SIGNAL(notificationsRequested(bool)));
    const QString name = QStringLiteral("Show Block Notifications");
    QAccessibleInterface* toggle = page.Find(QAccessible::CheckBox, name);
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(toggle->state().checked, GetParam());
    page.Press(QAccessible::CheckBox, name);
    ASSERT_EQ(requests.count(), 1);
    EXPECT_EQ(requests.front().front().toBool(), !GetParam());
    // The interface is looked up again rather than reused, so the check reads the state after the
    // press has been processed.
    EXPECT_EQ(page.Find(QAccessible::CheckBox, name)->state().checked, GetParam());
    EXPECT_THAT(TakeQtWarnings(), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(States, SettingsSwitchTest, ::testing::Bool(),
                         [](const auto& tested) { return tested.param ? "Enabled" : "Disabled"; });

// The row's text turns to the accent colour while the pointer is anywhere over the row, the switch
// included (the switch is off here, so the accent can come from the text only).
struct HoverCase {
    const char* name;
    QPoint pointer;  // in the page's view, whose canvas is unscaled at 680 x 320
    bool accent;
};

class SettingsHoverTest : public ::testing::TestWithParam<HoverCase> {};

TEST_P(SettingsHoverTest, RowTextFollowsThePointer) {
    HostedPage page("qrc:/qml/QVSkySettings.qml", "settings", QSize(680, 320));
    page.Bind(SettingsBindings());
    page.Bind({{"notificationsEnabled", false}});
    ShowAndSettle(page.Window());
    // The pointer moves in view coordinates, which equal window coordinates because of the zero
    // margins.
    QTest::mouseMove(page.View(), GetParam().pointer);
    const auto drawn = [&](const QImage& image) {
        // Since the switch is off, accent pixels can only come from the row's text, so their
        // presence alone tells whether the row is hovered.
        return ShowsColour(image, QColor(QStringLiteral("#e5c738"))) == GetParam().accent;
    };
    const QImage shot = GrabWhenDrawn(page.Window(), drawn);
    SaveScreenshot(shot, QStringLiteral("page-SettingsHover") + QString::fromLatin1(GetParam().name));
    EXPECT_TRUE(drawn(shot));
    EXPECT_THAT(TakeQtWarnings(), ::testing::IsEmpty());
}

// The three hovered points lie within the row at 680 × 320. The panel area below it and the page
// title above it must leave the text unhighlighted.
const HoverCase kSettingsHovers[] = {
    {"OverText", QPoint(100, 85), true},         {"OverSwitch", QPoint(605, 97), true},
    {"OverDescription", QPoint(100, 112), true}, {"BelowThePanel", QPoint(300, 250), false},
    {"OverTheTitle", QPoint(100, 40), false},
};

INSTANTIATE_TEST_SUITE_P(Pointer, SettingsHoverTest, ::testing::ValuesIn(kSettingsHovers),
                         [](const auto& tested) { return std::string(tested.param.name); });

// --- Blocks: rows, their details and the copy ---------------------------------------------------

class ActivityTest : public ::testing::Test {
protected:
    // Like DashboardTest, SetUp binds the three sample rows and drops the start-up warnings, so
    // TearDown judges each test alone.
    void SetUp() override {
        page_.Bind(ActivityBindings(SampleRows()));
        ShowAndSettle(page_.Window());
        TakeQtWarnings();
    }

    void TearDown() override { EXPECT_THAT(TakeQtWarnings(), ::testing::IsEmpty()); }

    // Reads the overlay state that the page publishes on its root.
    bool DetailsVisible() const { return page_.Root()->property("detailsVisible").toBool(); }

    HostedPage page_{"qrc:/qml/QVSkyActivity.qml", "activity", QSize(680, 320)};
};

struct RowCase {
    const char* row;  // the row's accessible name
    bool opens;
    const char* details;
};

class ActivityRowTest : public ActivityTest, public ::testing::WithParamInterface<RowCase> {};

TEST_P(ActivityRowTest, OpensDetailsOnlyForRowsThatHaveThem) {
    // Rows are pressed through their accessible name, which joins time, target, reason and
    // direction with ", ".
    page_.Press(QAccessible::ListItem, QString::fromUtf8(GetParam().row));
    EXPECT_EQ(DetailsVisible(), GetParam().opens);
    // A row without details leaves selectedDetailsText empty and keeps the overlay closed.
    EXPECT_EQ(page_.Root()->property("selectedDetailsText").toString(), QString::fromUtf8(GetParam().details));
}

const RowCase kRows[] = {
    {"2026-12-14 09:41:07, malware.example.invalid, Known threat domain, Outbound", true,
     "Target: malware.example.invalid"},
    {"2026-12-14 09:40:52, 198.51.100.23, Known threat address, Inbound", true, "Target: 198.51.100.23"},
    {"2026-12-14 09:38:10, 203.0.113.7, Known threat address, Outbound", false, ""},
};

INSTANTIATE_TEST_SUITE_P(Rows, ActivityRowTest, ::testing::ValuesIn(kRows), [](const auto& tested) {
    // The index keeps the names unique, because two rows both open details: Details0, Details1 and
    // None2.
    return std::string(tested.param.opens ? "Details" : "None") + std::to_string(tested.index);
});

TEST_F(ActivityTest, FlagsNameTheirCountry) {
    QAccessibleInterface* flag = page_.Find(QAccessible::Graphic, QStringLiteral("Country se"));
    ASSERT_NE(flag, nullptr);
    EXPECT_EQ(flag->text(QAccessible::Description), QStringLiteral("se"));
    // The row without a country must expose no nameless flag graphic.
    EXPECT_EQ(page_.Find(QAccessible::Graphic, QStringLiteral("")), nullptr);
}

TEST_F(ActivityTest, CopyReportsTheDetailsAndShowsCopiedUntilTheOverlayCloses) {
    QSignalSpy copies(page_.Root(), SIGNAL(copyDetailsRequested(QString)));
    page_.Press(QAccessible::ListItem,
                QStringLiteral("2026-12-14 09:40:52, 198.51.100.23, Known threat address, Inbound"));
    ASSERT_TRUE(DetailsVisible());
    // Settling again after the overlay opens, before the grab waits for a non-background centre
    // pixel, which is where the overlay is drawn.
    ShowAndSettle(page_.Window());
    SaveScreenshot(GrabWhenDrawn(page_.Window(),
                                 [](const QImage& image) {
                                     return image.pixelColor(image.width() / 2, image.height() / 2) !=
                                            QColor(QStringLiteral("#0a0a0a"));
                                 }),
                   QStringLiteral("page-ActivityDetails"));
    page_.Press(QAccessible::Button, QStringLiteral("Copy details"));
    ASSERT_EQ(copies.count(), 1);
    EXPECT_EQ(copies.front().front().toString(), QStringLiteral("Target: 198.51.100.23"));
    // After a copy, a button named "Copied" is visible, and it stays until Close is pressed.
    EXPECT_NE(page_.Find(QAccessible::Button, QStringLiteral("Copied")), nullptr);
    page_.Press(QAccessible::Button, QStringLiteral("Close"));
    EXPECT_FALSE(DetailsVisible());
}

struct ColumnCase {
    const char* name;
    QStringList titles;
    QVariantList widths;
    std::vector<const char*> shownTitles;
    int reasonWidth;  // for the row's inner width of 580
};

class ActivityColumnsTest : public ActivityTest, public ::testing::WithParamInterface<ColumnCase> {};

// Invokes a QML function on the root, with one QVariant argument and a QVariant result, which is
// how untyped QML functions are called from C++.
QVariant Call(QObject* root, const char* function, int argument) {
    QVariant result;
    QMetaObject::invokeMethod(root, function, Q_RETURN_ARG(QVariant, result), Q_ARG(QVariant, argument));
    return result;
}

TEST_P(ActivityColumnsTest, FallsBackAndSharesTheWidth) {
    const ColumnCase& c = GetParam();
    page_.Bind({{"historyColumnTitles", c.titles}, {"historyColumnWidths", c.widths}});
    // All five columns are checked, so every case lists five shown titles, including the empty
    // one.
    for (int column = 0; column < 5; ++column) {
        SCOPED_TRACE(column);
        EXPECT_EQ(Call(page_.Root(), "columnTitle", column).toString(), QString::fromUtf8(c.shownTitles[column]));
    }
    // 580 is the row's inner width, as noted on ColumnCase::reasonWidth.
    EXPECT_EQ(Call(page_.Root(), "reasonWidth", 580).toInt(), c.reasonWidth);
}

// The expectations are consistent with the inner width less the other four columns less 40, with
// negative or missing widths counted as zero and 100 as the least. For example,
// 580−160−28−140−72−40 = 140, 580−140−72−40 = 328, and 580−300−28−200−72−40 is below zero, giving
// 100. Missing titles fall back to the English ones.
const ColumnCase kColumns[] = {
    {"Catalogue",
     {"Time", "", "Target", "Reason", "Direction"},
     {160, 28, 140, 0, 72},
     {"Time", "", "Target", "Reason", "Direction"},
     140},
    {"Swedish",
     {"Tid", "", "Mål", "Orsak", "Riktning"},
     {160, 28, 140, 0, 72},
     {"Tid", "", "Mål", "Orsak", "Riktning"},
     140},
    {"ShortTitles", {"Tid", ""}, {160, 28, 140, 0, 72}, {"Tid", "", "Target", "Reason", "Direction"}, 140},
    {"NoLists", {}, {}, {"Time", "", "Target", "Reason", "Direction"}, 540},
    {"NegativeWidths", {}, {-160, -28, 140, 0, 72}, {"Time", "", "Target", "Reason", "Direction"}, 328},
    {"WideColumnsLeaveTheMinimum", {}, {300, 28, 200, 0, 72}, {"Time", "", "Target", "Reason", "Direction"}, 100},
};

INSTANTIATE_TEST_SUITE_P(Columns, ActivityColumnsTest, ::testing::ValuesIn(kColumns),
                         [](const auto& tested) { return std::string(tested.param.name); });

TEST(ActivityLongListTest, ScrollsWithoutWarnings) {
    HostedPage page("qrc:/qml/QVSkyActivity.qml", "activity", QSize(680, 320));
    QVariantList rows;
    // Builds 200 rows, alternating between two country codes, so that many flagged rows are
    // created in one list.
    for (int i = 0; i < 200; ++i) {
        rows << HistoryRow("2026-12-14 09:41:07", i % 2 == 0 ? "de" : "xx", "example.invalid", "Known threat domain",
                           "Outbound", "details");
    }
    page.Bind(ActivityBindings(rows));
    ShowAndSettle(page.Window());
    SaveScreenshot(
        GrabWhenDrawn(page.Window(),
                      [](const QImage& image) { return ShowsColour(image, QColor(QStringLiteral("#141414"))); }),
        QStringLiteral("page-ActivityLong"));
    EXPECT_THAT(TakeQtWarnings(), ::testing::IsEmpty());
}

// --- About: the support-information feedback ----------------------------------------------------

struct FeedbackCase {
    const char* name;
    const char* text;
    bool shows;
};

class AboutFeedbackTest : public ::testing::TestWithParam<FeedbackCase> {};

TEST_P(AboutFeedbackTest, EachSerialShowsANonEmptyText) {
    HostedPage page("qrc:/qml/QVSkyAbout.qml", "about", QSize(680, 320));
    page.Bind(AboutBindings());
    ShowAndSettle(page.Window());
    QSignalSpy requests(page.Root(), SIGNAL(supportInformationRequested()));
    page.Press(QAccessible::Button, QStringLiteral("Copy support information"));
    EXPECT_EQ(requests.count(), 1);
    // Feedback is bound with serial 1. A non-empty text then shows the feedback, and an empty text
    // does not.
    page.Bind({{"supportFeedbackText", QString::fromUtf8(GetParam().text)}, {"supportFeedbackSerial", 1}});
    EXPECT_EQ(page.Root()->property("supportFeedbackVisible").toBool(), GetParam().shows);
    // The same serial again is no new copy.
    page.Bind({{"supportFeedbackText", QStringLiteral("Support information copied")}, {"supportFeedbackSerial", 1}});
    // The serial is unchanged, so the new text must not change visibility. In "Empty", the
    // feedback stays hidden even though the text is now non-empty.
    EXPECT_EQ(page.Root()->property("supportFeedbackVisible").toBool(), GetParam().shows);
    EXPECT_THAT(TakeQtWarnings(), ::testing::IsEmpty());
}

// Each case presses Copy first and then binds its text, with the same serial used twice.
const FeedbackCase kFeedback[] = {
    {"Copied", "Support information copied", true},
    {"Empty", "", false},
};

INSTANTIATE_TEST_SUITE_P(Texts, AboutFeedbackTest, ::testing::ValuesIn(kFeedback),
                         [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace qvsky::desktop
