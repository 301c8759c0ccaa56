/*
 * Opens the real main window and checks its title and that the pixel at its centre is dark.
 */
#include "desktop/desktop_main.h"
#include "desktop/theme.h"

#include <QApplication>
#include <QWidget>

#include <gtest/gtest.h>

namespace hopwatch
{
namespace
{

TEST(MainWindow, IsDarkAndTitled)
{
    int argc = 1;
    char name[] = "desktop_tests";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    theme::apply(app);
    auto window = create_main_window();
    window->show();
    EXPECT_EQ(window->windowTitle(), QString("Hopwatch by vorn"));
    const QImage shot = window->grab().toImage();
    // Lightness runs from 0 to 255, so 64 demands the darkest quarter.
    EXPECT_LT(QColor(shot.pixel(shot.width() / 2, shot.height() / 2)).lightness(), 64);
}

} // namespace
} // namespace hopwatch
