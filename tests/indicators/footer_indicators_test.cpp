// The footer buttons: repaint only on change, the glyph cache, the capture button's clickability, and
// screenshots of every state when HOPWATCH_FOOTER_SHOTS names a folder.
#include "../desktop/qt_app.h"
#include "desktop/footer_indicators.h"
#include "desktop/widgets.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>

#include <cmath>
#include <cstdlib>
#include <memory>

namespace hopwatch
{
namespace
{

// The window's footer row in small: the status line and the two buttons at its right end.
struct Footer
{
    Footer()
    {
        test_application();
        row = std::make_unique<QWidget>();
        row->setObjectName("main_frame");
        row->setStyleSheet(window_style_sheet());
        row->resize(420, 52);
        auto* layout = new QHBoxLayout(row.get());
        layout->setContentsMargins(8, 8, 8, 8);
        status = new QLabel(QStringLiteral("Ready"), row.get());
        status->setProperty("status", true);
        layout->addWidget(status, 1);
        auto* container = new QWidget(row.get());
        container->setFixedSize(104, 36);
        remote = new QPushButton(container);
        capture = new QPushButton(container);
        for (QPushButton* button : {remote, capture})
        {
            button->setObjectName("indicator");
            button->setFixedSize(48, 36);
        }
        capture->move(56, 0);
        layout->addWidget(container);
        indicators = std::make_unique<FooterIndicators>(remote, capture, "cloud.test", [] { return QString(); });
    }

    std::unique_ptr<QWidget> row;
    QLabel* status = nullptr;
    QPushButton* remote = nullptr;
    QPushButton* capture = nullptr;
    std::unique_ptr<FooterIndicators> indicators;
};

Json linked(int accounts, bool more = false)
{
    Json names = Json::array();
    for (int i = 0; i < accounts; ++i)
        names.push_back("user" + std::to_string(i));
    return {{"connected", true}, {"remote_accounts", names}, {"remote_accounts_more", more}};
}

TEST(FooterIndicatorsTest, RepaintsOnlyWhenWhatItShowsChanges)
{
    Footer footer;
    FooterIndicators& indicators = *footer.indicators;
    const int initial = indicators.repaints();
    EXPECT_EQ(initial, 1) << "the cloud button starts offline";
    indicators.show_remote(Json::object());
    EXPECT_EQ(indicators.repaints(), initial) << "offline again repaints nothing";
    indicators.show_remote(linked(3));
    indicators.show_remote(linked(3));
    EXPECT_EQ(indicators.repaints(), initial + 1);
    indicators.show_remote(linked(4));
    EXPECT_EQ(indicators.repaints(), initial + 2) << "3 to 4 accounts repaints once";
    indicators.show_remote(linked(3));
    EXPECT_EQ(indicators.repaints(), initial + 3);
    EXPECT_EQ(indicators.cached_images(), 3u) << "the 3-account glyph comes from the cache";
    EXPECT_EQ(
        indicators.remote_hint().toStdString(),
        "Connected to cloud.test \u00b7 3 remote accounts\nuser0, user1, user2\nClick to copy the remote-access key.");
}

TEST(FooterIndicatorsTest, CaptureButtonIsClickableOnlyWhenMissingAndIdle)
{
    Footer footer;
    struct Case
    {
        bool busy;
        bool present;
        bool clickable;
    };
    for (const Case& c :
         {Case{false, false, true}, Case{false, true, false}, Case{true, false, false}, Case{false, false, true}})
    {
        SCOPED_TRACE(std::to_string(c.busy) + std::to_string(c.present));
        footer.indicators->show_capture(c.busy, c.present);
        EXPECT_EQ(footer.capture->isEnabled(), c.clickable);
        EXPECT_FALSE(footer.capture->icon().isNull());
    }
}

// The account count on the cloud button can be read: its white digits stand some 8 px tall on the 28 px
// glyph, not the 6 px the glyph's own badge shrinks to.
TEST(FooterIndicatorsTest, TheAccountCountIsLegible)
{
    Footer footer;
    for (const auto& [count, more] : {std::pair{3, false}, std::pair{12, true}, std::pair{100, false}})
    {
        SCOPED_TRACE(count);
        const QImage glyph = footer.indicators->indicator_image({"remote", "linked", count, more}, 1.0)
                                 .pixmap(QSize(FooterIndicators::GLYPH, FooterIndicators::GLYPH))
                                 .toImage();
        int top = glyph.height(), bottom = -1;
        for (int y = 0; y < glyph.height(); ++y)
            for (int x = 0; x < glyph.width(); ++x)
            {
                const QColor pixel = glyph.pixelColor(x, y);
                if (pixel.alpha() > 200 && pixel.red() > 200 && pixel.green() > 200 && pixel.blue() > 200)
                {
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
            }
        EXPECT_GE(bottom - top + 1, 7) << "white text rows " << top << ".." << bottom;
    }
}

// Not a check: writes footer-{state}-{scale}.png for looking at. Run once with QT_SCALE_FACTOR=1 and
// once with 2.
TEST(FooterIndicatorsTest, Screenshots)
{
    const char* folder = std::getenv("HOPWATCH_FOOTER_SHOTS");
    if (folder == nullptr)
        GTEST_SKIP() << "HOPWATCH_FOOTER_SHOTS is not set";
    Footer footer;
    footer.row->show();
    const int scale = static_cast<int>(std::lround(footer.row->devicePixelRatioF() * 100));
    struct Shot
    {
        const char* name;
        Json info;
        bool busy;
        bool present;
    };
    const std::vector<Shot> shots = {
        {"offline-missing", Json::object(), false, false},
        {"unlinked-installed", {{"connected", true}, {"accounts_known", true}}, false, true},
        {"linked3-installed", linked(3), false, true},
        {"linked12more-busy", linked(12, true), true, false},
        {"linked100-missing", linked(100), false, false},
    };
    for (const Shot& shot : shots)
    {
        footer.indicators->show_remote(shot.info);
        footer.indicators->show_capture(shot.busy, shot.present);
        QApplication::processEvents();
        const QString path = QStringLiteral("%1/footer-%2-%3.png").arg(QString::fromUtf8(folder), shot.name).arg(scale);
        EXPECT_TRUE(footer.row->grab().save(path)) << path.toStdString();
    }
}

} // namespace
} // namespace hopwatch
