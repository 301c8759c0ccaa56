#include "desktop/tooltip.h"

#include "qt_app.h"

#include <QCursor>
#include <QElapsedTimer>
#include <QEnterEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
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
    const Case cases[] = {
        {{100, 100}, {300, 60}, {112, 118}},   // room everywhere: right of and below the pointer
        {{1800, 100}, {300, 60}, {1610, 118}}, // right edge: moves left
        {{100, 1050}, {300, 60}, {112, 982}},  // bottom edge: above the pointer, never under it
        {{1900, 1070}, {300, 60}, {1610, 1002}},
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

// Under the pointer a tooltip takes the hover from its widget and closes at once, again and again: near
// the bottom of the screen (a maximised window's footer) and for tall wrapped texts it goes elsewhere.
TEST(Tooltip, NeverCoversThePointer)
{
    const QRect screen(0, 0, 1920, 1080);
    // The widest a tooltip gets is its wrap width and padding.
    for (const QSize tip : {QSize(300, 60), QSize(360, 400), QSize(378, 700), QSize(378, 1000)})
        for (int y = 0; y < 1080; y += 15)
            for (int x = 0; x < 1920; x += 120)
            {
                const QPoint mouse(x, y);
                const QRect placed(Tooltip::position(mouse, tip, screen), tip);
                SCOPED_TRACE(testing::Message() << x << "," << y << " " << tip.width() << "x" << tip.height());
                EXPECT_FALSE(placed.contains(mouse));
                EXPECT_TRUE(screen.contains(placed));
            }
}

// The tooltip at the footer of a maximised window, the pointer 30 px above the bottom of the screen.
TEST(Tooltip, AtTheBottomOfTheScreenItOpensAboveThePointer)
{
    test_application();
    QPushButton button("footer");
    button.show();
    const QRect area = button.screen()->geometry();
    const QPoint pointer(area.left() + 300, area.bottom() - 30);
    QCursor::setPos(pointer);
    if (QCursor::pos() != pointer)
        GTEST_SKIP() << "this platform does not move the pointer";
    auto* tip = new Tooltip(&button, QString("Not connected to localhost.\nSigned out\nClick to copy the saved "
                                             "remote-access key."));
    tip->show_now();
    ASSERT_NE(tip->window(), nullptr);
    const QRect placed = tip->window()->geometry();
    EXPECT_FALSE(placed.contains(pointer)) << placed.y() << " " << placed.height();
    EXPECT_LT(placed.bottom(), pointer.y());
    EXPECT_TRUE(area.contains(placed));
    if (const char* folder = std::getenv("HOPWATCH_SCREENSHOTS"))
        tip->window()->grab().save(QString(folder) + "/tooltip-bottom.png");
}

// Ink of a text drawn without any bound, in the label's font: how wide the label must show it.
int ink_width(const QImage& image, QColor background)
{
    int left = image.width(), right = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y) != background)
            {
                left = std::min(left, x);
                right = std::max(right, x);
            }
    return right < left ? 0 : right - left + 1;
}

TEST(Tooltip, TheLastCharacterOfTheLongestLineIsNotCut)
{
    test_application();
    QPushButton button("x");
    const QColor background(0x30, 0x30, 0x30);
    for (const QString& text : {QString("Connected to localhost \u00b7 12 remote accounts"), QString("ffff"),
                               QString("Short\nA longer second line, ending in W"), QString("y\u2026")})
    {
        SCOPED_TRACE(text.toStdString());
        auto* tip = new Tooltip(&button, text);
        tip->show_now();
        QLabel* window = tip->window();
        ASSERT_NE(window, nullptr);
        ASSERT_FALSE(window->wordWrap());
        // Inside the border.
        const QImage shown = window->grab().toImage().copy(window->rect().adjusted(1, 1, -1, -1));
        QImage free(2000, 200, QImage::Format_RGB32);
        free.fill(background);
        {
            QPainter painter(&free);
            painter.setFont(window->font());
            painter.setPen(QColor(0xee, 0xee, 0xee));
            painter.drawText(QRect(100, 20, 1800, 160), Qt::AlignLeft | Qt::AlignTop, text);
        }
        EXPECT_EQ(ink_width(shown, background), ink_width(free, background));
        delete tip;
    }
}

// A service's 3 MB error costs a bounded tooltip: a few lines of a few hundred characters.
TEST(Tooltip, HugeTextsAreCut)
{
    test_application();
    QPushButton button("x");
    const QString huge = QString("x").repeated(3'000'000);
    auto* tip = new Tooltip(&button, QString("Not connected.\n") + huge + QString("\nend").repeated(40));
    tip->show_now();
    ASSERT_NE(tip->window(), nullptr);
    const QStringList lines = tip->window()->text().split('\n');
    EXPECT_EQ(lines.size(), Tooltip::MAX_LINES);
    EXPECT_EQ(lines[1].size(), Tooltip::MAX_LINE);
    EXPECT_TRUE(lines[1].endsWith(QChar(0x2026)));
    EXPECT_LE(tip->window()->width(), Tooltip::WRAP_WIDTH + 2 * 9);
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
