/*
 * Checks a hover tooltip's placement, timing, wrapping and lifetime on real Qt widgets. The
 * placement test calls a plain function on rectangles, while the others first call
 * test_application(), since widgets need an application object before they are built. Events are
 * sent straight to the button, so its tooltip reacts to enter, leave and press without a real
 * pointer, and show_now() skips the delay where timing is not the subject.
 */
#include "desktop/tooltip.h"

#include "qt_app.h"

#include <QElapsedTimer>
#include <QEnterEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace hopwatch
{
namespace
{

TEST(Tooltip, PositionStaysTenPixelsInsideTheScreen)
{
    struct Case
    {
        QPoint mouse;
        QSize tip;
        QPoint expected;
    };
    const QRect screen(0, 0, 1920, 1080);
    // The tip goes 12 right of and 18 below the pointer, then is pulled back to leave 10 pixels
    // free at the right and bottom: 1920 - 300 - 10 = 1610 and 1080 - 60 - 10 = 1010.
    const Case cases[] = {
        {{100, 100}, {300, 60}, {112, 118}},   // room everywhere: right of and below the pointer
        {{1800, 100}, {300, 60}, {1610, 118}}, // right edge: moves left
        {{100, 1050}, {300, 60}, {112, 1010}}, // bottom edge: moves up
        {{1900, 1070}, {300, 60}, {1610, 1010}},
        {{50, 50}, {2000, 1200}, {0, 0}}, // larger than the screen: pinned at the origin
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.mouse.x() << "," << c.mouse.y());
        EXPECT_EQ(Tooltip::position(c.mouse, c.tip, screen), c.expected);
    }
    // A second screen to the right keeps the rule within its own area.
    EXPECT_EQ(Tooltip::position({3800, 100}, {300, 60}, QRect(1920, 0, 1920, 1080)), QPoint(3530, 118));
}

TEST(Tooltip, OpensAfterTheDelayAndClosesOnLeaveOrPress)
{
    test_application();
    QPushButton button("hover me");
    button.show();
    int calls = 0;
    auto* tip = new Tooltip(&button, [&calls] { return QString("shown %1").arg(++calls); });
    ASSERT_EQ(tooltip_of(&button), tip);

    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QElapsedTimer clock;
    clock.start();
    QApplication::sendEvent(&button, &enter);
    EXPECT_TRUE(tip->pending());
    EXPECT_EQ(tip->window(), nullptr);
    // It opens once the delay has run, not before.
    QTRY_VERIFY_WITH_TIMEOUT(tip->window() != nullptr, 2000);
    // The 20 ms of slack keep a timer that fires slightly early from failing the test.
    EXPECT_GE(clock.elapsed(), Tooltip::DELAY_MS - 20);
    EXPECT_EQ(tip->window()->text(), "shown 1");

    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&button, &leave);
    EXPECT_EQ(tip->window(), nullptr);
    EXPECT_FALSE(tip->pending());

    // The text function runs again for every opening; a press cancels a pending one.
    QApplication::sendEvent(&button, &enter);
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(&button, &press);
    EXPECT_FALSE(tip->pending());
    tip->show_now();
    // The count is 2 and not 3, so the opening cancelled by the press did not call the text
    // function.
    EXPECT_EQ(tip->window()->text(), "shown 2");
}

TEST(Tooltip, LongTextWrapsAtTheWrapWidth)
{
    test_application();
    QPushButton button("x");
    auto* tip = new Tooltip(&button, QString("word ").repeated(60).trimmed());
    tip->show_now();
    ASSERT_NE(tip->window(), nullptr);
    EXPECT_TRUE(tip->window()->wordWrap());
    EXPECT_LE(tip->window()->width(), Tooltip::WRAP_WIDTH + 2 * 9 + 1);
    // More than two lines of height show that the 60 words really wrap, beyond the flag being set.
    EXPECT_GT(tip->window()->height(), 2 * tip->window()->fontMetrics().height());

    auto* short_tip = new Tooltip(&button, QString("short"));
    short_tip->show_now();
    EXPECT_FALSE(short_tip->window()->wordWrap());
    EXPECT_LT(short_tip->window()->width(), 120);
}

TEST(Tooltip, DestroyingTheWidgetClosesTheTooltip)
{
    test_application();
    auto button = std::make_unique<QPushButton>("x");
    auto* tip = new Tooltip(button.get(), QString("text"));
    tip->show_now();
    // QPointer turns null when the label is destroyed, whereas a raw pointer would dangle after
    // the reset.
    QPointer<QLabel> window = tip->window();
    ASSERT_FALSE(window.isNull());
    button.reset();
    EXPECT_TRUE(window.isNull());
}

} // namespace
} // namespace hopwatch
