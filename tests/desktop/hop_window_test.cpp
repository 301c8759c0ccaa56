// Every hop in the window: the selected destination's hop table, the chart of a picked hop, and both
// readable at the window's smallest size. Built into desktop_tests and, at twice the scale, into
// desktop_scaled_tests.

#include "../platform/env_guard.h"
#include "desktop/app.h"
#include "desktop/ping_view.h"
#include "fake_ping.h"
#include "qt_app.h"
#include "window_widgets.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#ifndef HOPWATCH_TEST_SCALE
#define HOPWATCH_TEST_SCALE 1
#endif

namespace hopwatch
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#if HOPWATCH_TEST_SCALE != 1
[[maybe_unused]] const bool scaled = qputenv("QT_SCALE_FACTOR", QByteArray::number(HOPWATCH_TEST_SCALE));
#endif

class QuietDialogs : public Dialogs
{
public:
    void message(MessageKind, const QString&, const QString&) override {}
    bool ask_yes_no(const QString&, const QString&) override { return false; }
    QString open_file(const QString&, const QString&, const QString&) override { return {}; }
    QString choose_folder(const QString&, const QString&) override { return {}; }
};

bool settle_until(const std::function<bool()>& condition, int timeout_ms = 10000)
{
    QDeadlineTimer deadline(timeout_ms);
    while (!condition())
    {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

HopStatistics hop_row(int number, std::vector<HopAddress> addresses, double ms, double loss = 0)
{
    HopStatistics hop;
    hop.hop = number;
    hop.sent = 1240;
    hop.received = addresses.empty() ? 0 : static_cast<long long>(1240 * (100 - loss) / 100);
    hop.loss_percent = addresses.empty() ? 100 : loss;
    if (!addresses.empty())
    {
        hop.last_ms = ms + 0.4;
        hop.average_ms = ms;
        hop.best_ms = ms * 0.8;
        hop.worst_ms = ms * 3.2;
        hop.stdev_ms = ms / 9;
    }
    hop.addresses = std::move(addresses);
    return hop;
}

// Ten hops with what the table must show: names, a shared hop, silence, rate limiting and loss.
std::shared_ptr<HopTable> path_to(const std::string& host)
{
    auto table = std::make_shared<HopTable>();
    table->key = host;
    table->host = host;
    table->address = "192.0.2.80";
    const auto one = [](const char* address, const char* name) {
        return std::vector<HopAddress>{HopAddress{address, name, 100, 100}};
    };
    table->hops = {
        hop_row(1, one("192.168.1.1", "gateway.home.example"), 0.9),
        hop_row(2, one("100.64.0.1", ""), 8.2),
        hop_row(3, one("203.0.113.17", "ae12-0.edge2.fra1.transit.example.net"), 9.4, 38.6),
        hop_row(4,
                {HopAddress{"203.0.113.41", "be-2041.core1.fra1.transit.example.net", 61, 61},
                 HopAddress{"203.0.113.45", "be-2042.core1.fra1.transit.example.net", 39, 39}},
                10.1),
        hop_row(5, {}, 0),
        hop_row(6, one("198.51.100.9", "xe-0-1-2.ams3.backbone.example.org"), 16.8),
        hop_row(7, one("198.51.100.33", ""), 17.5, 4.8),
        hop_row(8, one("198.51.100.70", "lb1.dc.example.org"), 1002.4, 4.6),
        hop_row(9, one("192.0.2.8", "edge.www.example.org"), 18.1, 4.7),
        hop_row(10, one("192.0.2.80", "www.example.org"), 18.3, 4.7),
    };
    table->hops[2].rate_limited = true;
    table->hops.back().destination = true;
    table->note = "Hop 3 loses answers that later hops do not: its router limits the ICMP answers it sends (rate "
                  "limiting). That is not loss on the path.";
    return table;
}

PingHops round_of(const std::string& host, long long sequence)
{
    PingHops event{Lane::left, host, host, path_to(host), {}};
    for (const HopStatistics& hop : event.table->hops)
        event.round.push_back(HopProbe{
            hop.hop, sequence, std::chrono::system_clock::now(),
            hop.addresses.empty() ? std::nullopt : std::optional<std::string>(hop.addresses[0].address),
            hop.average_ms ? std::optional<double>(*hop.average_ms + (sequence * 37 % 11) * 0.35) : std::nullopt,
            hop.addresses.empty() ? "Request timed out" : "TTL expired"});
    return event;
}

class HopWindowTest : public testing::Test
{
protected:
    void SetUp() override
    {
        test_application();
        std::random_device random;
        root_ = fs::temp_directory_path() / ("hopwatch-hops-" + std::to_string(random()));
        fs::create_directories(root_);
        env_.set("LOCALAPPDATA", root_.string());
        env_.set("XDG_CONFIG_HOME", (root_ / "config").string());
    }

    void TearDown() override
    {
        if (app_)
        {
            app_->stop();
            settle_until([this] { return !app_->controller().running(); }, 20000);
        }
        app_.reset();
        std::error_code error;
        fs::remove_all(root_, error);
    }

    App& make()
    {
        AppOptions options;
        options.dialogs = std::make_unique<QuietDialogs>();
        options.tcp_traceroute_missing = [] { return std::string(); };
        options.is_administrator = [] { return true; };
        options.work_area = QSize(1920, 1080);
        test::use_fake_ping(options, net_, 50ms);
        app_ = std::make_unique<App>(std::move(options));
        app_->set_output_folder(root_ / "reports");
        app_->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(app_.get()));
        return *app_;
    }

    template <class Widget> Widget* named(const char* name) const
    {
        return app_->findChild<Widget*>(QString::fromLatin1(name));
    }

    // The widget among those of a type that sits in a lane's pane.
    template <class Widget> Widget* in_pane(const char* lane, const char* name = nullptr) const
    {
        QWidget* body = test::ui(*app_).outputs.at(lane)->parentWidget();
        for (Widget* widget : app_->findChildren<Widget*>())
            if (body->isAncestorOf(widget) && (name == nullptr || widget->objectName() == QLatin1String(name)))
                return widget;
        return nullptr;
    }

    // A text box shows in the pane: its own or a host's.
    bool text_shown(const char* lane) const
    {
        QWidget* body = test::ui(*app_).outputs.at(lane)->parentWidget();
        for (QPlainTextEdit* box : body->findChildren<QPlainTextEdit*>())
            if (box->isVisible())
                return true;
        return false;
    }

    QLabel* title(const char* lane) const { return test::ui(*app_).pane_titles.at(lane); }
    QLabel* info_title() const
    {
        return test::ui(*app_).info_output->parentWidget()->parentWidget()->findChild<QLabel*>("card_title");
    }

    QPushButton* tab(const QString& text) const
    {
        for (QPushButton* button : app_->findChildren<QPushButton*>(QStringLiteral("ping_tab")))
            if (button->text() == text)
                return button;
        return nullptr;
    }

    void resize_and_settle(QSize size)
    {
        app_->resize(size);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QTRY_VERIFY_WITH_TIMEOUT(!test::layout_pending(*app_), 3000);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
    }

    // Starts a ping of two destinations with Every hop on, and hands the window `rounds` rounds of
    // the first one's path.
    void start_with_hops(int rounds)
    {
        named<QPlainTextEdit>("targets")->setPlainText("www.example.org, b.example");
        named<QCheckBox>("public_info_box")->setChecked(false);
        named<QCheckBox>("nslookup_box")->setChecked(false);
        named<QCheckBox>("every_hop_box")->setChecked(true);
        named<QPushButton>("ping_button")->click();
        ASSERT_TRUE(app_->controller().running());
        for (int n = 1; n <= rounds; ++n)
            app_->panel().handle(round_of("www.example.org", n));
    }

    EnvGuard env_;
    fs::path root_;
    test::FakeNetwork net_;
    std::unique_ptr<App> app_;
};

TEST_F(HopWindowTest, TheSelectedDestinationsTableFollowsItsRoundsAndTheTabs)
{
    make();
    start_with_hops(3);
    auto* rows = in_pane<QTableView>("info", "hop_rows");
    ASSERT_NE(rows, nullptr) << "no hop table in the information card";
    ASSERT_TRUE(settle_until([&] { return rows->isVisible(); }));
    EXPECT_EQ(info_title()->text(), "Hops to www.example.org");
    EXPECT_TRUE(test::ui(*app_).info_output->isVisible()) << "the information text stays below the table";
    EXPECT_TRUE(text_shown("left")) << "the destination's own text stays";
    QAbstractItemModel* model = rows->model();
    ASSERT_EQ(model->rowCount(), 10);
    const auto cell = [&](int row, int column) { return model->index(row, column).data().toString().toStdString(); };
    std::vector<std::string> headings;
    for (int column = 0; column < model->columnCount(); ++column)
        headings.push_back(model->headerData(column, Qt::Horizontal).toString().toStdString());
    EXPECT_EQ(headings, (std::vector<std::string>{"Hop", "Address and name", "Loss %", "Sent", "Last", "Avg", "Best",
                                                  "Worst", "StDev"}));
    struct Row
    {
        int row;
        std::vector<std::string> cells;
    };
    for (const Row& expected : std::vector<Row>{
             {0, {"1", "gateway.home.example (192.168.1.1)", "0.0", "1240", "1.3", "0.9", "0.7", "2.9", "0.1"}},
             {1, {"2", "100.64.0.1", "0.0", "1240"}},
             {3,
              {"4", "be-2041.core1.fra1.transit.example.net (203.0.113.41) 61%, "
                    "be-2042.core1.fra1.transit.example.net (203.0.113.45) 39%"}},
             {4, {"5", "no reply", "100.0", "1240", "", "", "", "", ""}},
             {7, {"8", "lb1.dc.example.org (198.51.100.70)", "4.6", "1240", "1003", "1002", "801.9", "3208", "111.4"}},
         })
        for (std::size_t column = 0; column < expected.cells.size(); ++column)
            EXPECT_EQ(cell(expected.row, static_cast<int>(column)), expected.cells[column])
                << "row " << expected.row << " column " << column;
    auto* note = in_pane<QLabel>("info", "hop_note");
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(note->isVisible());
    EXPECT_TRUE(note->text().contains(QStringLiteral("rate limiting")));

    // The other destination has had no round yet; going back shows the first one's table again.
    ASSERT_NE(tab(QStringLiteral("b.example")), nullptr);
    tab(QStringLiteral("b.example"))->click();
    EXPECT_EQ(model->rowCount(), 0);
    EXPECT_FALSE(note->isVisible());
    EXPECT_EQ(info_title()->text(), "Hops to b.example");
    tab(QStringLiteral("www.example.org"))->click();
    EXPECT_EQ(model->rowCount(), 10);

    // The destinations' chart keeps the selected destination's table.
    test::ui(*app_).graph_toggles.at("left")->click();
    EXPECT_TRUE(in_pane<LatencyChart>("left", "ping_chart")->isVisible());
    EXPECT_TRUE(rows->isVisible());
    EXPECT_EQ(model->rowCount(), 10);
}

TEST_F(HopWindowTest, APickedHopIsChartedLiveInTheRightPane)
{
    make();
    start_with_hops(30);
    auto* rows = in_pane<QTableView>("info", "hop_rows");
    ASSERT_NE(rows, nullptr);
    ASSERT_TRUE(settle_until([&] { return rows->isVisible(); }));
    QLabel* right_title = title("right");
    ASSERT_NE(right_title, nullptr);
    EXPECT_EQ(right_title->text(), "Hop Chart");
    auto* chart = in_pane<LatencyChart>("right", "ping_chart");
    ASSERT_NE(chart, nullptr);
    const auto notes = [&] {
        QStringList texts;
        for (const ChartText& text : chart->notes)
            texts.push_back(text.text);
        return texts.join("|");
    };
    ASSERT_TRUE(settle_until([&] { return chart->isVisible() && !chart->labels.empty(); }));
    EXPECT_EQ(notes(), "Pick a hop in the table to see its chart.");
    // The pane's status still tells of the gateway's pings, and says so.
    EXPECT_TRUE(settle_until([&] {
        return test::ui(*app_).lane_status.at("right")->text().startsWith(QStringLiteral("Gateway: Pinging"));
    })) << test::ui(*app_).lane_status.at("right")->text().toStdString();

    const QRect fourth = rows->visualRect(rows->model()->index(3, 1));
    QTest::mouseClick(rows->viewport(), Qt::LeftButton, {}, fourth.center());
    EXPECT_EQ(right_title->text(), "Hop Chart · Hop 4 · 203.0.113.41");
    ASSERT_TRUE(settle_until([&] { return notes().isEmpty(); })) << "the chart shows none of the hop's samples";
    const auto last_probe = [&] {
        for (const ChartText& text : chart->labels)
            if (text.anchor & Qt::AlignRight && text.position.y() > chart->height() - 20)
                return text.text.toInt();
        return 0;
    };
    EXPECT_EQ(last_probe(), 100) << "a window of 100 positions while fewer came";
    // Live: each round adds a point; after 100 the window moves.
    for (int n = 31; n <= 110; ++n)
        app_->panel().handle(round_of("www.example.org", n));
    ASSERT_TRUE(settle_until([&] { return last_probe() == 110; })) << last_probe();

    // The other destination has nothing picked: its chart waits for a pick.
    tab(QStringLiteral("b.example"))->click();
    EXPECT_EQ(right_title->text(), "Hop Chart");
    tab(QStringLiteral("www.example.org"))->click();
    EXPECT_EQ(right_title->text(), "Hop Chart · Hop 4 · 203.0.113.41") << "the pick is kept per destination";
}

TEST_F(HopWindowTest, TheTableIsReadableAtTheSmallestWindowAndAfterwardsTheViewsAreAsBefore)
{
    App& app = make();
    start_with_hops(60);
    auto* rows = in_pane<QTableView>("info", "hop_rows");
    ASSERT_NE(rows, nullptr);
    for (const QSize size : {app.minimumSize().expandedTo(QSize(900, 560)), QSize(1100, 840)})
    {
        SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height() << " at scale " << HOPWATCH_TEST_SCALE);
        resize_and_settle(size);
        QTest::mouseClick(rows->viewport(), Qt::LeftButton, {}, rows->visualRect(rows->model()->index(3, 1)).center());
        EXPECT_EQ(title("right")->text(), "Hop Chart · Hop 4 · 203.0.113.41");
        ASSERT_TRUE(rows->isVisible());
        QHeaderView* header = rows->horizontalHeader();
        const QFontMetrics cells(rows->font());
        const QFontMetrics headings(header->font());
        EXPECT_GE(cells.height(), 12) << "text too small to read";
        // Every figure and heading fits its column whole; only the address may be elided.
        for (int column = 0; column < rows->model()->columnCount(); ++column)
        {
            // The item view keeps 3 pixels clear on either side of the text.
            const int room = header->sectionSize(column) - 6;
            if (column == 1)
            {
                EXPECT_GE(room, cells.horizontalAdvance(QStringLiteral("203.0.113.255"))) << "address column";
                continue;
            }
            EXPECT_GE(room, headings.horizontalAdvance(rows->model()->headerData(column, Qt::Horizontal).toString()))
                << "heading " << column;
            for (int row = 0; row < rows->model()->rowCount(); ++row)
                EXPECT_GE(room, cells.horizontalAdvance(rows->model()->index(row, column).data().toString()))
                    << "row " << row << " column " << column;
        }
        // All columns in view without scrolling sideways, and at least three hops under the heading.
        EXPECT_LE(header->length(), rows->viewport()->width());
        EXPECT_GE(rows->viewport()->height(), 3 * rows->verticalHeader()->defaultSectionSize());
        auto* chart = in_pane<LatencyChart>("right", "ping_chart");
        // The picked hop's samples are drawn with the next redraw.
        EXPECT_TRUE(settle_until([&] { return chart->notes.empty() && !chart->labels.empty(); }));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        EXPECT_GE(chart->width(), PingView::MIN_CHART_WIDTH);
        EXPECT_GE(chart->height(), PingView::MIN_CHART_HEIGHT);
        EXPECT_FALSE(chart->plot.isNull()) << "the chart is too small to draw";
        if (const char* folder = std::getenv("HOPWATCH_SCREENSHOTS"))
        {
            const QString path = QDir(folder).filePath(
                QString("hops_window_%1x%2_scale%3.png").arg(size.width()).arg(size.height()).arg(HOPWATCH_TEST_SCALE));
            EXPECT_TRUE(app.grab().save(path)) << path.toStdString();
        }
    }

    // A ping without every hop shows the information text and the gateway again.
    app.stop();
    ASSERT_TRUE(settle_until([&] { return !app.controller().running(); }, 20000));
    named<QCheckBox>("every_hop_box")->setChecked(false);
    named<QPushButton>("ping_button")->click();
    ASSERT_TRUE(settle_until([&] { return text_shown("left"); }));
    EXPECT_FALSE(rows->isVisible());
    EXPECT_EQ(title("right")->text(), "Gateway Ping");
    EXPECT_EQ(info_title()->text(), "Local Network / Public IP / DNS Lookup");
    EXPECT_GE(test::ui(app).info_output->minimumHeight(), 120);
}

} // namespace
} // namespace hopwatch
