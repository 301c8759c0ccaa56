// The window's history view: the browser's ranges over the same database, and a drag to zoom.
#include "desktop/history_dialog.h"

#include "qt_app.h"

#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

namespace hopwatch::test
{
namespace
{

namespace fs = std::filesystem;

TEST(HistoryDialogTest, RangesReadTheHistoryAndADragZoomsIn)
{
    test_application();
    std::random_device random;
    const fs::path folder = fs::temp_directory_path() / ("hopwatch-history-dialog-" + std::to_string(random()));
    const HistoryTime now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    {
        HistoryStore store(folder / "history.sqlite");
        std::vector<HistorySample> samples;
        // Two hours of two hosts; b.example loses every tenth probe.
        for (HistoryTime t = now - 2 * HISTORY_HOUR; t < now; t += 1000)
        {
            samples.push_back({"a.example", t, 5.0});
            samples.push_back({"b.example", t, (t / 1000) % 10 == 0 ? std::nullopt : std::optional(9.0)});
        }
        ASSERT_TRUE(store.append(samples));
    }
    HistoryDialog dialog(folder / "history.sqlite");
    dialog.resize(900, 600);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));

    dialog.pick(10 * HISTORY_MINUTE);
    EXPECT_EQ(dialog.to() - dialog.from(), 10 * HISTORY_MINUTE);
    ASSERT_EQ(dialog.table().rowCount(), 2);
    EXPECT_EQ(dialog.table().item(0, 0)->text(), QStringLiteral("a.example"));
    // The last 10 minutes hold 600 probes, give or take the one at the edge.
    EXPECT_NEAR(dialog.table().item(0, 1)->text().toDouble(), 600, 1);
    EXPECT_NEAR(dialog.table().item(1, 2)->text().toDouble(), 60, 1); // every tenth lost
    EXPECT_NEAR(dialog.table().item(1, 3)->text().split(' ').at(0).toDouble(), 10.0, 0.2);
    EXPECT_EQ(dialog.table().item(0, 5)->text(), QStringLiteral("5.00 ms"));

    // A drag across the middle half shows that half.
    const HistoryTime from = dialog.from(), to = dialog.to();
    HistoryChart& chart = dialog.chart();
    const int left = 56, width = chart.width() - 66, y = chart.height() / 2;
    QTest::mousePress(&chart, Qt::LeftButton, {}, QPoint(left + width / 4, y));
    QTest::mouseMove(&chart, QPoint(left + width / 2, y));
    QTest::mouseRelease(&chart, Qt::LeftButton, {}, QPoint(left + 3 * width / 4, y));
    const HistoryTime span = to - from;
    EXPECT_NEAR(static_cast<double>(dialog.from()), static_cast<double>(from + span / 4), span * 0.01);
    EXPECT_NEAR(static_cast<double>(dialog.to() - dialog.from()), static_cast<double>(span / 2), span * 0.01);
    const long long zoomed = dialog.table().item(0, 1)->text().toLongLong();
    EXPECT_NEAR(static_cast<double>(zoomed), 300.0, 3.0);

    if (const char* shots = std::getenv("HOPWATCH_SCREENSHOTS"))
    {
        EXPECT_TRUE(dialog.grab().save(QString::fromUtf8(shots) + QStringLiteral("/history-dialog.png")));
    }

    // 24 hours read the per-minute roll-ups: the same probes, counted by minute.
    dialog.pick(HISTORY_DAY);
    EXPECT_EQ(dialog.table().item(0, 1)->text().toLongLong(), 7200);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

} // namespace
} // namespace hopwatch::test
