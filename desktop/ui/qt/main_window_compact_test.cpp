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
    }
    EXPECT_EQ(TakeQmlWarnings(), QStringList());
}

}  // namespace
}  // namespace qvsky::desktop::testing
