// The main window on a 660 x 460 screen (screen 2 of the test's X server): the compact layout, with
// no header, a row of navigation buttons above the pages and the smaller title bar and footer.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "desktop/ui/qt/main_window_test_support.h"

namespace qvsky::desktop::testing {
namespace {

class CompactMainWindowTest : public MainWindowServiceTest {};

struct CardTops {
    int borders = 0;  // columns where a card's top border comes first
    QStringList cut;  // columns where a card's fill comes first: its top border is missing
};

// Looks down each column of the page from its top: the first thing on the page's background that is
// a card must be the card's top border, not its fill.
CardTops FindCardTops(const QImage& image, const QRect& page) {
    const QRgb background = qRgb(0x0a, 0x0a, 0x0a);
    const QRgb fill = qRgb(0x14, 0x14, 0x14);
    const QRgb border = qRgb(0x2a, 0x2a, 0x2a);
    CardTops tops;
    for (int x = page.left(); x <= page.right(); ++x) {
        for (int y = page.top(); y <= page.bottom(); ++y) {
            const QRgb pixel = image.pixel(x, y) & 0xffffff;
            if (pixel == (background & 0xffffff)) continue;
            if (pixel == (border & 0xffffff)) ++tops.borders;
            if (pixel == (fill & 0xffffff)) tops.cut.append(QStringLiteral("%1,%2").arg(x).arg(y));
            break;
        }
    }
    return tops;
}

TEST_F(CompactMainWindowTest, SmallScreenGivesTheCompactLayout) {
    EXPECT_TRUE(access_->Compact());
    // The screen less a margin of 16 on each side.
    EXPECT_EQ(window_->size(), QSize(628, 428));
    EXPECT_FALSE(access_->Header().isVisible());
    EXPECT_EQ(access_->NavigationPanel().height(), 36);
    for (int page = 1; page < 4; ++page) {
        SCOPED_TRACE(page);
        EXPECT_EQ(access_->NavigationButton(page).y(), access_->NavigationButton(0).y());
        EXPECT_GT(access_->NavigationButton(page).x(), access_->NavigationButton(page - 1).x());
        EXPECT_EQ(access_->NavigationButton(page).height(), 36);
    }
    EXPECT_EQ(access_->CloseButton().size(), QSize(42, 34));
    EXPECT_EQ(access_->DeviceIdLabel().parentWidget()->height(), 44);

    for (int page = 0; page < 4; ++page) {
        SCOPED_TRACE(page);
        QTest::mouseClick(&access_->NavigationButton(page), Qt::LeftButton);
        ASSERT_TRUE(WaitFor([&] { return access_->CurrentPage() == page; }));
        ProcessEventsFor(300);  // the stack's switch and the relayout reach the X server
        const QImage image = GrabWhenDrawn(*window_, [](const QImage& shot) { return !shot.isNull(); });
        SaveScreenshot(image, QStringLiteral("main_window_compact_%1").arg(page));
        EXPECT_EQ(image.size(), QSize(628, 428));
        // The page scales for the area it is shown in, and scaled down to fit it shows its cards whole.
        QWidget& stack = access_->PageStack();
        EXPECT_EQ(access_->Page(page).size(), QSizeF(stack.size()));
        const CardTops tops = FindCardTops(image, QRect(stack.mapTo(window_.get(), QPoint(0, 0)), stack.size()));
        EXPECT_GT(tops.borders, 0);
        EXPECT_EQ(tops.cut, QStringList()) << "columns (x,y) where a card starts without its top border";
    }
    EXPECT_EQ(TakeQmlWarnings(), QStringList());
}

}  // namespace
}  // namespace qvsky::desktop::testing
