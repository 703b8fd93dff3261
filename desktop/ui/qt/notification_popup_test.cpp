// The popup on the X server's 1920 x 1040 screen (the test program runs there, see CMakeLists.txt).
#include "desktop/ui/qt/notification_popup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <string>
#include <vector>

#include "desktop/shell/view_model.h"
#include "desktop/texts/text_catalog.h"
#include "desktop/ui/qt/qt_test_application.h"

namespace qvsky::desktop {
namespace {

using testing::GrabWhenDrawn;
using testing::SaveScreenshot;
using testing::ShowAndSettle;
using testing::TakeQtWarnings;

// Returns the first label whose accessible name matches; the title step and SetElidedLabelText set
// these names.
QLabel* LabelNamed(const QWidget& popup, const QString& accessibleName) {
    for (QLabel* label : popup.findChildren<QLabel*>()) {
        if (label->accessibleName() == accessibleName) {
            return label;
        }
    }
    return nullptr;
}

// Matches on the exact displayed text, so an elided label is not found by its full text.
QLabel* LabelShowing(const QWidget& popup, const QString& text) {
    for (QLabel* label : popup.findChildren<QLabel*>()) {
        if (label->text() == text) {
            return label;
        }
    }
    return nullptr;
}

// Picks the first label that is 20 x 16, which the tests take to be the flag label's fixed size.
QLabel* FlagLabel(const QWidget& popup) {
    for (QLabel* label : popup.findChildren<QLabel*>()) {
        if (label->size() == QSize(20, 16)) {
            return label;
        }
    }
    return nullptr;
}

// Matches either the accessible name or the text, so glyph buttons are found by their tooltip name
// and text buttons such as "View Details" by their label.
QPushButton* ButtonNamed(const QWidget& popup, const QString& accessibleName) {
    for (QPushButton* button : popup.findChildren<QPushButton*>()) {
        if (button->accessibleName() == accessibleName || button->text() == accessibleName) {
            return button;
        }
    }
    return nullptr;
}

// The baseline is the second of two notifications, so Previous is enabled and Next is disabled.
NotificationPopupView DomainView() {
    NotificationPopupView view;
    view.hasNotification = true;
    view.canShowPrevious = true;
    view.canShowNext = false;
    view.position = 2;
    view.count = 2;
    view.counterText = "2/2";
    view.titleText = "Domain Blocked - QV Skyrampart";
    view.flagResourcePath = ":/images/flags/se.png";
    view.targetCaption = "Domain:";
    view.targetText = "malware.example.invalid";
    view.hostnameText = "malware.example.invalid";
    view.reasonText = "Known threat domain";
    view.timeText = "09:41:07";
    return view;
}

// Each case changes the baseline view through `change` and lists the visibility and enabled states
// it expects.
struct ContentCase {
    const char* name;
    void (*change)(NotificationPopupView&);
    bool flagShown;
    bool reasonShown;
    bool previousEnabled;
    bool nextEnabled;
};

class PopupContentTest : public ::testing::TestWithParam<ContentCase> {};

TEST_P(PopupContentTest, ShowsTheView) {
    const ContentCase& c = GetParam();
    NotificationPopupView view = DomainView();
    c.change(view);
    DesktopNotificationPopup popup;
    popup.SetContent(view);
    popup.PlaceAtBottomRight();
    ShowAndSettle(popup);

    const QString title = QString::fromStdString(view.titleText);
    EXPECT_EQ(popup.accessibleName(), title);
    ASSERT_NE(LabelNamed(popup, title), nullptr);
    EXPECT_EQ(LabelNamed(popup, title)->text(), title);
    // The flag label is expected to exist even when hidden, because BuildUi always creates it.
    ASSERT_NE(FlagLabel(popup), nullptr);
    EXPECT_EQ(FlagLabel(popup)->isVisible(), c.flagShown);
    if (c.flagShown) {
        EXPECT_EQ(FlagLabel(popup)->pixmap(Qt::ReturnByValue).size(), QSize(16, 12));
    }
    EXPECT_NE(LabelShowing(popup, QString::fromStdString(view.targetCaption)), nullptr);
    EXPECT_NE(LabelShowing(popup, QString::fromStdString(view.counterText)), nullptr);
    EXPECT_NE(LabelShowing(popup, QString::fromStdString(view.timeText)), nullptr);
    // A hidden label keeps its text, so the reason caption is found even in the NoReason case,
    // where only its visibility differs.
    QLabel* reasonCaption = LabelShowing(popup, QStringLiteral("Reason:"));
    ASSERT_NE(reasonCaption, nullptr);
    EXPECT_EQ(reasonCaption->isVisible(), c.reasonShown);
    EXPECT_EQ(ButtonNamed(popup, QStringLiteral("Previous notification"))->isEnabled(), c.previousEnabled);
    EXPECT_EQ(ButtonNamed(popup, QStringLiteral("Next notification"))->isEnabled(), c.nextEnabled);
    // The time row keeps its place under a hidden reason.
    EXPECT_GT(LabelShowing(popup, QStringLiteral("Time:"))->y(), LabelShowing(popup, QStringLiteral("Hostname:"))->y());

    // The image is grabbed once it is non-null and saved under the case's name.
    SaveScreenshot(GrabWhenDrawn(popup, [](const QImage& image) { return !image.isNull(); }),
                   QStringLiteral("popup-") + QString::fromLatin1(c.name));
    // Each case must leave no Qt warnings behind.
    EXPECT_THAT(TakeQtWarnings(), ::testing::IsEmpty());
}

const ContentCase kContents[] = {
    {"Domain", [](NotificationPopupView&) {}, true, true, true, false},
    {"NoFlag", [](NotificationPopupView& v) { v.flagResourcePath.clear(); }, false, true, true, false},
    {"MissingFlag", [](NotificationPopupView& v) { v.flagResourcePath = ":/images/flags/gb-eng.png"; }, false, true,
     true, false},
    {"FlagOutsideResources", [](NotificationPopupView& v) { v.flagResourcePath = "/nonexistent/se.png"; }, false, true,
     true, false},
    {"NoReason", [](NotificationPopupView& v) { v.reasonText.clear(); }, true, false, true, false},
    {"OnlyOne",
     [](NotificationPopupView& v) {
         v.counterText = "1/1";
         v.canShowPrevious = false;
     },
     true, true, false, false},
    {"FirstOfThree",
     [](NotificationPopupView& v) {
         v.counterText = "1/3";
         v.canShowPrevious = false;
         v.canShowNext = true;
     },
     true, true, false, true},
    {"Address",
     [](NotificationPopupView& v) {
         v.titleText = "IP Blocked - QV Skyrampart";
         v.targetCaption = "IP Address:";
         v.targetText = "198.51.100.23";
         v.hostnameText = "Unknown";
         v.flagResourcePath = ":/images/flags/us.png";
     },
     true, true, true, false},
};

INSTANTIATE_TEST_SUITE_P(Views, PopupContentTest, ::testing::ValuesIn(kContents),
                         [](const auto& tested) { return std::string(tested.param.name); });

struct ElideCase {
    const char* name;
    QString text;
    bool shortened;
};

class ElidedLabelTest : public ::testing::TestWithParam<ElideCase> {};

TEST_P(ElidedLabelTest, ElidesAtTheRightWithTheFullTextInTooltipAndName) {
    QLabel label;
    // 210 pixels is the elide width that each case is checked against.
    SetElidedLabelText(&label, GetParam().text, 210);
    EXPECT_EQ(label.accessibleName(), GetParam().text);
    EXPECT_LE(QFontMetrics(label.font()).horizontalAdvance(label.text()), 210);
    if (GetParam().shortened) {
        EXPECT_NE(label.text(), GetParam().text);
        // When shortened, the text ends in U+2026, and everything before that ellipsis must be a
        // prefix of the original.
        EXPECT_TRUE(label.text().endsWith(QChar(0x2026)));
        EXPECT_TRUE(GetParam().text.startsWith(label.text().chopped(1)));
        EXPECT_EQ(label.toolTip(), GetParam().text);
    } else {
        EXPECT_EQ(label.text(), GetParam().text);
        EXPECT_TRUE(label.toolTip().isEmpty());
    }
}

// LongDomain is 184 "a"s plus a 16-character suffix, 200 characters in all. LongNonAscii is a
// non-ASCII string repeated 60 times, to test elision on multi-byte text. Empty must stay empty,
// with no tooltip.
const ElideCase kElides[] = {
    {"Short", QStringLiteral("example.invalid"), false},
    {"Empty", QString(), false},
    {"LongDomain", QString(QStringLiteral("a")).repeated(184) + QStringLiteral(".example.invalid"), true},
    {"LongNonAscii", QString::fromUtf8("\xc3\xa5\xc3\xa4\xc3\xb6").repeated(60), true},
};

INSTANTIATE_TEST_SUITE_P(Texts, ElidedLabelTest, ::testing::ValuesIn(kElides),
                         [](const auto& tested) { return std::string(tested.param.name); });

// The test passes simply by returning without a crash.
TEST(ElidedLabelTest, NullLabelIsIgnored) { SetElidedLabelText(nullptr, QStringLiteral("text"), 210); }

// A 200-character target must not grow the fixed card, and the full text must reach the tooltip.
TEST(PopupTest, LongDomainKeepsTheCardsSize) {
    NotificationPopupView view = DomainView();
    view.targetText = std::string(184, 'a') + ".example.invalid";
    DesktopNotificationPopup popup;
    popup.SetContent(view);
    ShowAndSettle(popup);
    EXPECT_EQ(popup.size(), QSize(320, 176));
    QLabel* target = LabelNamed(popup, QString::fromStdString(view.targetText));
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->toolTip(), QString::fromStdString(view.targetText));
}

TEST(PopupTest, PlacedAtTheBottomRightOfTheScreen) {
    // The pixel expectation below only holds on this screen, so the test asserts the screen first.
    ASSERT_EQ(QGuiApplication::primaryScreen()->availableGeometry(), QRect(0, 0, 1920, 1040));
    DesktopNotificationPopup popup;
    popup.PlaceAtBottomRight();
    // 16 pixels free to the right and below, as the margin says.
    EXPECT_EQ(popup.pos(), QPoint(1920 - 320 - 16, 1040 - 176 - 16));
}

// The constructor applies English; after Swedish is applied, the English button text must no
// longer be found.
TEST(PopupTest, TextsFollowTheLanguage) {
    DesktopNotificationPopup popup;
    EXPECT_NE(ButtonNamed(popup, QStringLiteral("View Details")), nullptr);
    const NotificationPopupTexts swedish = BuildTextCatalog("sv_SE").popup;
    popup.ApplyTexts(swedish);
    EXPECT_NE(ButtonNamed(popup, QString::fromStdString(swedish.viewDetails)), nullptr);
    EXPECT_NE(ButtonNamed(popup, QString::fromStdString(swedish.closeAll)), nullptr);
    EXPECT_NE(ButtonNamed(popup, QString::fromStdString(swedish.nextTooltip)), nullptr);
    EXPECT_NE(LabelShowing(popup, QString::fromStdString(swedish.hostnameCaption)), nullptr);
    EXPECT_EQ(ButtonNamed(popup, QStringLiteral("View Details")), nullptr);
}

// A blocked name as the service records it (the name in the host name, no address), in Swedish: the
// popup names the domain under its caption, as the Blocks page's row does.
TEST(PopupTest, DomainBlockOfTheServiceInSwedish) {
    DesktopNotificationPopup popup;
    popup.ApplyTexts(BuildTextCatalog("sv_SE").popup);
    // The record carries the name only as its hostname, with no address.
    const agent_contract::BlockedConnectionRecord record{
        .unixTimestamp = 1'765'000'000, .hostname = "ads.example", .countryCode = "DE", .blockType = "Domain"};
    const NotificationPopupView view = BuildNotificationPopupView(record, 1, 1, "sv_SE");
    popup.SetContent(view);
    popup.PlaceAtBottomRight();
    ShowAndSettle(popup);
    QLabel* caption = LabelShowing(popup, QString::fromUtf8("Dom\xC3\xA4n:"));
    ASSERT_NE(caption, nullptr);
    // The domain should appear twice: once as the target value and once as the host name.
    int named = 0;
    for (QLabel* label : popup.findChildren<QLabel*>()) {
        if (label->text() == QStringLiteral("ads.example")) {
            ++named;
        }
    }
    EXPECT_EQ(named, 2) << "the domain under its caption and the host name";
    EXPECT_EQ(LabelShowing(popup, QString::fromUtf8("Ok\xC3\xA4nd")), nullptr);
    SaveScreenshot(GrabWhenDrawn(popup, [](const QImage& image) { return !image.isNull(); }),
                   QStringLiteral("popup-DomainSwedish"));
}

struct ButtonCase {
    const char* button;  // accessible name or text
    const char* signal;
};

class PopupButtonTest : public ::testing::TestWithParam<ButtonCase> {};

// Next is enabled here because a disabled button's click() emits nothing, which would leave that
// case untested.
TEST_P(PopupButtonTest, EachButtonHasItsSignal) {
    DesktopNotificationPopup popup;
    NotificationPopupView view = DomainView();
    view.canShowNext = true;
    popup.SetContent(view);
    const std::vector<const char*> signalNames = {SIGNAL(PreviousRequested()), SIGNAL(NextRequested()),
                                                  SIGNAL(DetailsRequested()), SIGNAL(CloseRequested()),
                                                  SIGNAL(CloseAllRequested())};
    std::vector<std::unique_ptr<QSignalSpy>> spies;
    for (const char* name : signalNames) {
        spies.push_back(std::make_unique<QSignalSpy>(&popup, name));
    }
    QPushButton* button = ButtonNamed(popup, QString::fromUtf8(GetParam().button));
    ASSERT_NE(button, nullptr);
    button->click();
    for (std::size_t i = 0; i < signalNames.size(); ++i) {
        SCOPED_TRACE(signalNames[i]);
        // Matches the expected name as a substring of the string produced by the SIGNAL macro, so
        // exactly one spy should count one emission.
        const bool expected = std::string(signalNames[i]).find(GetParam().signal) != std::string::npos;
        EXPECT_EQ(spies[i]->count(), expected ? 1 : 0);
    }
}

const ButtonCase kButtons[] = {
    {"Previous notification", "PreviousRequested"},
    {"Next notification", "NextRequested"},
    {"View Details", "DetailsRequested"},
    {"Dismiss notification", "CloseRequested"},
    {"Close All", "CloseAllRequested"},
};

INSTANTIATE_TEST_SUITE_P(Buttons, PopupButtonTest, ::testing::ValuesIn(kButtons),
                         [](const auto& tested) { return std::string(tested.param.signal); });

// The pointer actions a hover case replays in order.
enum class Pointer { kEnter, kLeave, kHide, kShow };

struct HoverCase {
    const char* name;
    std::vector<Pointer> steps;
    int started;
    int ended;
    bool hoveredAtEnd;
};

class PopupHoverTest : public ::testing::TestWithParam<HoverCase> {};

// Enter and leave are sent as synthetic events rather than real pointer moves, so no mouse is
// needed.
TEST_P(PopupHoverTest, ReportsEachHoverOnce) {
    DesktopNotificationPopup popup;
    popup.SetContent(DomainView());
    ShowAndSettle(popup);
    QSignalSpy started(&popup, SIGNAL(HoverStarted()));
    QSignalSpy ended(&popup, SIGNAL(HoverEnded()));
    for (Pointer step : GetParam().steps) {
        switch (step) {
            case Pointer::kEnter: {
                // The global position is mapped from the popup's local point, so it lies inside
                // the popup wherever it was placed.
                QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), popup.mapToGlobal(QPoint(10, 10)));
                QCoreApplication::sendEvent(&popup, &enter);
                break;
            }
            case Pointer::kLeave: {
                QEvent leave(QEvent::Leave);
                QCoreApplication::sendEvent(&popup, &leave);
                break;
            }
            case Pointer::kHide:
                popup.hide();
                break;
            case Pointer::kShow:
                popup.show();
                break;
        }
    }
    EXPECT_EQ(started.count(), GetParam().started);
    EXPECT_EQ(ended.count(), GetParam().ended);
    EXPECT_EQ(popup.IsHovered(), GetParam().hoveredAtEnd);
}

using P = Pointer;
// EnterTwice gives one start. HiddenWhileHovered clears the hover with no end signal.
// EnterAgainAfterHide gives two starts because the hide cleared the flag. LeaveAfterHide emits
// nothing, since the flag is already clear.
const HoverCase kHovers[] = {
    {"EnterLeave", {P::kEnter, P::kLeave}, 1, 1, false},
    {"EnterTwice", {P::kEnter, P::kEnter}, 1, 0, true},
    {"LeaveAlone", {P::kLeave}, 0, 0, false},
    {"LeaveTwice", {P::kEnter, P::kLeave, P::kLeave}, 1, 1, false},
    {"HiddenWhileHovered", {P::kEnter, P::kHide}, 1, 0, false},
    {"EnterAgainAfterHide", {P::kEnter, P::kHide, P::kShow, P::kEnter}, 2, 0, true},
    {"LeaveAfterHide", {P::kEnter, P::kHide, P::kLeave}, 1, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Steps, PopupHoverTest, ::testing::ValuesIn(kHovers),
                         [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace qvsky::desktop
