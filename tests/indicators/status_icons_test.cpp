// The cloud summary's states and hover texts, the count badge, and the glyphs' colours and shapes.
#include "../desktop/qt_app.h"
#include "desktop/status_icons.h"

#include <gtest/gtest.h>

#include <QColor>

namespace hopwatch
{
namespace
{

TEST(RemoteSummaryTest, StatesAndHoverTexts)
{
    struct Case
    {
        const char* name;
        Json info;
        std::string state;
        std::string hover;
    };
    const std::vector<Case> cases = {
        {"nothing known", Json::object(), "offline",
         "Not connected to cloud.test.\n\nClick to copy the saved remote-access key."},
        {"not signed in",
         {{"connected", false}, {"status", "Not signed in"}},
         "offline",
         "Not connected to cloud.test.\nNot signed in\nClick to copy the saved remote-access key."},
        {"linked but the last cycle failed",
         {{"connected", false}, {"linked", true}, {"status", "Offline"}, {"remote_accounts", {"ann"}}},
         "offline",
         "Not connected to cloud.test.\nOffline\nClick to copy the saved remote-access key."},
        {"connected, list not yet known",
         {{"connected", true}},
         "unlinked",
         "Connected to cloud.test.\nRemote account status is not available yet.\nClick to copy the remote-access key."},
        {"connected, known empty list",
         {{"connected", true}, {"accounts_known", true}, {"remote_accounts", Json::array()}},
         "unlinked",
         "Connected to cloud.test.\nNo remote accounts connected.\nClick to copy the remote-access key."},
        {"one account",
         {{"connected", true}, {"remote_accounts", {"ann"}}},
         "linked",
         "Connected to cloud.test \u00b7 1 remote accounts\nann\nClick to copy the remote-access key."},
        {"three and more",
         {{"connected", true}, {"remote_accounts", {"ann", "bob", "cy"}}, {"remote_accounts_more", true}},
         "linked",
         "Connected to cloud.test \u00b7 3+ remote accounts\nann, bob, cy\nClick to copy the remote-access key."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const RemoteSummary summary = remote_summary(c.info, "cloud.test");
        EXPECT_EQ(summary.state, c.state);
        EXPECT_EQ(summary.hover, c.hover);
    }
}

TEST(BadgeTest, TextAndSize)
{
    struct Case
    {
        int count;
        bool more;
        const char* text;
        int size;
    };
    for (const Case& c : {Case{12, false, "12", 32}, Case{9, true, "9+", 32}, Case{100, false, "99+", 25},
                          Case{250, true, "99+", 25}, Case{99, true, "99+", 25}, Case{1, false, "1", 32}})
    {
        SCOPED_TRACE(c.count);
        const auto [text, size] = badge_text(c.count, c.more);
        EXPECT_EQ(text.toStdString(), c.text);
        EXPECT_EQ(size, c.size);
    }
}

// The opaque pixel nearest in colour to `colour`, as a distance (0 = exact).
int closest(const QImage& image, QColor colour)
{
    int best = 1 << 30;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
        {
            const QColor pixel = QColor::fromRgba(image.pixel(x, y));
            if (pixel.alpha() < 250)
                continue;
            const int distance = std::abs(pixel.red() - colour.red()) + std::abs(pixel.green() - colour.green()) +
                                 std::abs(pixel.blue() - colour.blue());
            best = std::min(best, distance);
        }
    return best;
}

TEST(StatusIconTest, EachStateIsDrawnInItsColourOnATransparentCanvas)
{
    test_application();
    struct Case
    {
        const char* kind;
        const char* state;
        QColor colour;
    };
    const std::vector<Case> cases = {
        {"remote", "offline", QColor("#939393")},  {"remote", "unlinked", QColor("#e5b55a")},
        {"remote", "linked", QColor("#64cf8d")},   {"npcap", "missing", QColor("#e5b55a")},
        {"npcap", "installed", QColor("#64cf8d")}, {"npcap", "busy", QColor("#7db5ff")},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.kind) + " " + c.state);
        const QImage image = status_icon(c.kind, c.state, 3);
        ASSERT_EQ(image.size(), QSize(32, 32));
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "the corner stays transparent";
        EXPECT_LE(closest(image, c.colour), 24);
    }
    EXPECT_THROW(status_icon("remote", "sleeping"), std::invalid_argument);
}

TEST(StatusIconTest, StatesDifferWhereTheirShapesDo)
{
    test_application();
    // The linked badge is green behind white text at the lower right.
    const QImage linked = status_icon("remote", "linked", 5, false, 128);
    EXPECT_LE(closest(linked.copy(60, 81, 64, 40), QColor("#238636")), 24);
    EXPECT_LE(closest(linked.copy(60, 81, 64, 40), Qt::white), 60);
    // The offline slash crosses the middle of the cloud, where unlinked leaves the key ring's inside empty.
    const QImage offline = status_icon("remote", "offline", 0, false, 128);
    const QImage unlinked = status_icon("remote", "unlinked", 0, false, 128);
    EXPECT_GT(qAlpha(offline.pixel(64, 58)), 200);
    EXPECT_EQ(qAlpha(unlinked.pixel(64, 58)), 0);
    // Three dots, an arrow or a check mark below the adapter card.
    const QImage busy = status_icon("npcap", "busy", 0, false, 128);
    const QImage missing = status_icon("npcap", "missing", 0, false, 128);
    const QImage installed = status_icon("npcap", "installed", 0, false, 128);
    EXPECT_GT(qAlpha(busy.pixel(39, 106)), 200);
    EXPECT_EQ(qAlpha(missing.pixel(39, 106)), 0);
    EXPECT_GT(qAlpha(missing.pixel(64, 100)), 200);
    EXPECT_EQ(qAlpha(installed.pixel(64, 100)), 0);
    EXPECT_GT(qAlpha(installed.pixel(58, 112)), 200);
}

} // namespace
} // namespace hopwatch
