/*
 * Drives the ping view inside real Qt windows and checks what a user would see: tabs, text, chart,
 * scrolling, hover details and the notice when the history store fails. Synthetic samples from
 * record() enter a view through sample(), often by way of feed(), and the tests read back its text
 * boxes, series, labels and hover points. PingViewTest sets a view on a PaneHarness, while
 * AppPanesTest lays two views over the panes of a whole App. A view needs activate() with its
 * hosts before toggle() can switch it to graph mode. Chart drawing after a sample is delayed, so
 * tests that inspect the chart call redraw() or wait.
 */
#include "desktop/ping_view.h"

#include "../desktop/qt_app.h"
#include "../desktop/window_widgets.h"
#include "../platform/env_guard.h"
#include "desktop/app.h"
#include "desktop/tooltip.h"
#include "pane_harness.h"

#include <QDir>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QToolButton>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace hopwatch
{
namespace
{

namespace fs = std::filesystem;
using test::ui;

// A ping sample record as the runner makes it, one second apart from 04:00:00.
PingSample record(std::int64_t sequence, std::optional<double> ms, const std::string& status = "Reply")
{
    // The clock is derived from the sequence alone, so expected times can be worked out by hand:
    // sequence 130 gives 130 / 60 = 2 minutes and 130 % 60 = 10 seconds, hence 04:02:10. The hour
    // is fixed, so clocks repeat after 3600 samples.
    char clock[16];
    std::snprintf(clock, sizeof clock, "04:%02d:%02d", static_cast<int>(sequence / 60 % 60),
                  static_cast<int>(sequence % 60));
    PingSample value;
    value.key = "k";
    value.host = "h";
    value.sequence = sequence;
    value.ms = ms;
    // A missing time marks a lost probe, and only then does the status argument count; a sample
    // with a time is a "Reply" whatever the caller passed.
    value.status = ms ? "Reply" : status;
    // Times under one millisecond read "time<1ms", so 0.0 and 0.062 give the same line; 14.0 gives
    // "time=14ms". A lost probe with status "Request timed out" gives "Request timed out." with no
    // address.
    const std::string result =
        !ms       ? status + "."
        : *ms < 1 ? std::string("Reply from 192.0.2.10: bytes=32 time<1ms TTL=57")
                  : "Reply from 192.0.2.10: bytes=32 time=" + std::to_string(std::lround(*ms)) + "ms TTL=57";
    // Each sample's text is exactly one line with its line feed, which lets tests count samples in
    // a text box by counting line feeds.
    value.text = "[" + std::string(clock) + "] " + result + "\n";
    value.time = "2026-12-15T" + std::string(clock) + "+00:00";
    value.short_time = clock;
    return value;
}

std::vector<QString> label_texts(const LatencyChart& chart)
{
    std::vector<QString> texts;
    for (const ChartText& text : chart.labels)
        texts.push_back(text.text);
    return texts;
}

// Matches the whole label text, so looking for "100" is not satisfied by a label such as "Probe
// 100".
bool has_label(const LatencyChart& chart, const QString& text)
{
    const auto texts = label_texts(chart);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

QString caption(const LatencyChart& chart)
{
    for (const ChartText& text : chart.labels)
    {
        if (text.text.startsWith("Latency"))
            return text.text;
    }
    // Without a caption the result is an empty string, so a comparison with the expected caption
    // fails as an ordinary test failure.
    return {};
}

class PingViewTest : public testing::Test
{
protected:
    // The Qt application has to exist before any widget is built, and the harness is made later,
    // inside each test.
    void SetUp() override { test_application(); }

    // A harness with a view in graph mode over the given hosts.
    PaneHarness& graph(const std::vector<std::string>& hosts, QSize size = {900, 360})
    {
        // Assigning a new harness destroys the previous one with its view, so references taken
        // from an earlier graph() call, such as chart(), are no longer valid after the next call.
        harness_ = std::make_unique<PaneHarness>(size);
        harness_->view->activate(hosts);
        // The order matters: toggle() does nothing on a view without hosts, so activate() has to
        // come first.
        harness_->view->toggle();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&harness_->window()));
        // Runs the event loop briefly so that layout and resize events are handled before a test
        // reads sizes and positions.
        QTest::qWait(20);
        return *harness_;
    }

    PingView& view() { return *harness_->view; }
    LatencyChart& chart() { return *harness_->view->chart(); }

    // Sends sequences first to first + count - 1. A second call for the same host must pass the
    // next sequence as first: after feed(host, 110) the next 20 samples start at 111.
    void feed(const std::string& host, int count, std::optional<double> ms = 20.0, int first = 1)
    {
        for (int i = 0; i < count; ++i)
            view().sample(host, record(first + i, ms));
    }

    // Empty until a test builds it. view() and chart() dereference it, so a test has to call
    // graph() or make a harness before using them.
    std::unique_ptr<PaneHarness> harness_;
};

TEST(SeriesColor, FixedListThenGoldenRatioHues)
{
    // The order of these colours is fixed because a host's place in the list picks its colour; the
    // tab test relies on entries 0 and 1 for its first two hosts.
    const std::vector<std::pair<std::size_t, std::string>> cases = {
        {0, "#75baff"}, {1, "#f6b76c"}, {2, "#bba0ff"}, {3, "#54d2c0"}, {4, "#f385a1"}, {5, "#c8db71"},
        {6, "#ff966c"}, {7, "#94a9ff"}, {8, "#f279a2"}, {9, "#79c5f2"}, {10, "#e8f279"}};
    for (const auto& [index, color] : cases)
    {
        SCOPED_TRACE(index);
        EXPECT_EQ(series_color(index), color);
    }
    // Further indexes are checked for form only: seven characters, as in "#rrggbb". This catches a
    // colour component written without its leading zero.
    for (std::size_t index = 11; index < 64; ++index)
        EXPECT_EQ(series_color(index).size(), 7U);
}

TEST(TabLabel, ShortensLongHostsAndBoundsTheWidth)
{
    struct Case
    {
        std::string host;
        QString label;
        int width;
    };
    // A name of 20 characters stays whole, while longer ones are cut to 18 characters plus an
    // ellipsis, 19 in all. The widths agree with 7 pixels a character plus 16: 19 * 7 + 16 = 149
    // and 20 * 7 + 16 = 156. Two characters would give 30, so 70 is the lower bound.
    const std::vector<Case> cases = {
        {"abcdefghij.example.net", QString("abcdefghij.example") + QChar(0x2026), 149}, // 22 characters
        {"host-with-25-characters.x", QString("host-with-25-chara") + QChar(0x2026), 149},
        {"20-characters.exampl", "20-characters.exampl", 156},
        {"ab", "ab", 70},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(tab_label(c.host), c.label);
        EXPECT_EQ(tab_width(tab_label(c.host)), c.width);
    }
    // Thirty characters at the same rate would need 226 pixels; the upper bound holds the tab at
    // 170.
    EXPECT_EQ(tab_width(QString(30, 'x')), 170);
}

TEST(TrimText, KeepsTheLastCompleteLines)
{
    test_application();
    QPlainTextEdit box;
    QString text;
    for (int i = 1; i <= 10; ++i)
        text += QString("line %1\n").arg(i);
    box.setPlainText(text);
    trim_text(&box, 4);
    EXPECT_EQ(box.toPlainText(), "line 7\nline 8\nline 9\nline 10\n");
    // Trimming again must change nothing, because text that already fits the limit may not lose
    // another line.
    trim_text(&box, 4);
    EXPECT_EQ(box.toPlainText(), "line 7\nline 8\nline 9\nline 10\n");
}

// A host's text is kept apart from its box as the box would keep it: the newest lines, cut as
// trim_text cuts, whatever pieces the text comes in.
TEST(TextRing, KeepsWhatATrimmedBoxKeeps)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> pieces;
    };
    // The pieces break lines anywhere but keep each multi-byte character whole: the box receives
    // every piece converted to a QString on its own, and half a character would not convert
    // correctly.
    const std::vector<Case> cases = {
        {"whole lines", {"1\n", "2\n", "3\n", "4\n", "5\n", "6\n"}},
        {"lines cut anywhere", {"on", "e\ntw", "o\nthree\nfo", "ur\n", "", "five\nsix\nsev"}},
        {"several lines at once", {"a\nb\nc\nd\ne\nf\ng\n"}},
        {"no line feed at all", {"just ", "a line"}},
        {"empty lines", {"\n\n\n", "\n\nx\n\n"}},
        {"multi-byte text", {"\xE2\x80\xA6 one\n", "two \xC3\xA9\n", "three\nfour\n", "five\n"}},
        {"many lines, over several chunks", {std::string(40, 'x') + "\n1\n2\n3\n4\n5\n6\n7\n8\n9\n", "10\n11", "\n12\n"}},
    };
    // Each case runs with chunk sizes 1, 3 and 100, against a limit of 4 lines. The kept text must
    // not depend on whether the limit falls inside a chunk, at its edge or far below its size.
    for (const auto& [c, chunk] : [&] {
             std::vector<std::pair<Case, std::size_t>> all;
             for (const Case& c : cases)
                 for (const std::size_t chunk : {1, 3, 100})
                     all.emplace_back(c, chunk);
             return all;
         }())
    {
        SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
        // The ring and the box get the same limit and the same pieces, so the box trimmed by
        // trim_text serves as the reference for the ring.
        TextRing ring(4, chunk);
        QPlainTextEdit box;
        for (const std::string& piece : c.pieces)
        {
            ring.append(piece);
            QTextCursor cursor(box.document());
            cursor.movePosition(QTextCursor::End);
            cursor.insertText(QString::fromStdString(piece));
            trim_text(&box, 4);
            // Compared after each piece and not just at the end, so that a wrong state in between,
            // such as an unfinished last line, can't be hidden by later text.
            EXPECT_EQ(QString::fromStdString(ring.text()), box.toPlainText());
        }
    }
}

// Only the selected host's box holds text (64 hosts' boxes of 1,200 lines each were most of the
// window's memory); a tab shows its host's newest lines from the host's own store.
TEST_F(PingViewTest, OnlyTheSelectedHostsBoxHoldsTextAndATabShowsItsHostsNewestLines)
{
    harness_ = std::make_unique<PaneHarness>();
    view().activate({"a.example", "b.example"});
    feed("a.example", 5);
    // One hundred lines over the limit, fed while this host is not selected, so trimming has to
    // happen in the host's store and not in its box.
    feed("b.example", PingView::TEXT_LIMIT + 100);
    EXPECT_EQ(view().selected(), "a.example");
    EXPECT_EQ(view().textbox("a.example")->toPlainText().count('\n'), 5);
    EXPECT_TRUE(view().textbox("b.example")->toPlainText().isEmpty());
    // An undo stack would keep removed text in memory, which would defeat emptying the box.
    EXPECT_FALSE(view().textbox("b.example")->document()->isUndoAvailable());

    view().button("b.example")->click();
    QPlainTextEdit* box = view().textbox("b.example");
    EXPECT_TRUE(box->isVisible());
    EXPECT_TRUE(view().textbox("a.example")->toPlainText().isEmpty());
    const QStringList lines = box->toPlainText().split('\n', Qt::SkipEmptyParts);
    // The store has dropped samples 1 to 100, so the box is filled with samples 101 to TEXT_LIMIT
    // + 100, one line each.
    ASSERT_EQ(lines.size(), PingView::TEXT_LIMIT);
    EXPECT_TRUE(lines.front().endsWith("time=20ms TTL=57")) << lines.front().toStdString();
    EXPECT_EQ(box->verticalScrollBar()->value(), box->verticalScrollBar()->maximum()) << "shows the newest";
    // New text goes on reaching the shown box.
    feed("b.example", 1, 20.0, PingView::TEXT_LIMIT + 101);
    EXPECT_EQ(box->toPlainText().split('\n', Qt::SkipEmptyParts).size(), PingView::TEXT_LIMIT);
    // The line count stays at the limit, so the oldest line must have gone: the first line moves
    // from sample 101 at 04:01:41 to sample 102 at 04:01:42.
    EXPECT_NE(box->toPlainText().split('\n', Qt::SkipEmptyParts).front(), lines.front());

    // The first box was emptied when the other tab was chosen; its five lines can only come back
    // from the host's own store.
    view().button("a.example")->click();
    EXPECT_EQ(view().textbox("a.example")->toPlainText().count('\n'), 5);
}

TEST_F(PingViewTest, OneHostHasNoTabsAndShowsItsText)
{
    harness_ = std::make_unique<PaneHarness>();
    // Before activate() the pane belongs to its own output box, and there is no graph to switch
    // to.
    EXPECT_FALSE(harness_->toggle->isEnabled());
    EXPECT_TRUE(harness_->output->isVisible());
    view().activate({"Default gateway"});
    EXPECT_TRUE(view().active());
    EXPECT_FALSE(harness_->output->isVisible());
    EXPECT_FALSE(view().tab_strip()->isVisible());
    // With a single host there is nothing to choose between, so no tab is made at all and callers
    // of button() have to expect null.
    EXPECT_EQ(view().button("Default gateway"), nullptr);
    ASSERT_NE(view().textbox("Default gateway"), nullptr);
    EXPECT_TRUE(view().textbox("Default gateway")->isVisible());
    EXPECT_EQ(view().selected(), "Default gateway");
    EXPECT_TRUE(harness_->toggle->isEnabled());
    EXPECT_EQ(harness_->title->text(), "Ping"); // the view leaves the title alone
}

TEST_F(PingViewTest, TabsCarryLabelWidthColourAndTooltip)
{
    harness_ = std::make_unique<PaneHarness>(QSize(700, 300));
    const std::string long_host = "host-with-25-characters.x";
    view().activate({"dns.google", long_host, "ab"});
    ASSERT_TRUE(view().tab_strip()->isVisible());
    EXPECT_EQ(view().tab_strip()->height(), TabStrip::HEIGHT);
    EXPECT_EQ(view().tab_strip()->parentWidget(), harness_->header);

    QPushButton* tab = view().button(long_host);
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(tab->text(), QString("host-with-25-chara") + QChar(0x2026));
    EXPECT_EQ(tab->size(), QSize(149, 24));
    EXPECT_EQ(view().button("ab")->size(), QSize(70, 24));
    EXPECT_EQ(harness_->tooltips.at(tab)(),
              QString::fromStdString(long_host) + "\nSelect text output. Graph mode shows all destinations together.");
    // Once the host has figures, they come between its name and the hint.
    view().summary = [](const std::string& host) { return host == "ab" ? "9/10 replies · 10% loss · 1 outage" : ""; };
    EXPECT_EQ(harness_->tooltips.at(view().button("ab"))(),
              QString("ab\n9/10 replies · 10% loss · 1 outage\nSelect text output. Graph mode shows all destinations "
                      "together."));
    // Laid out left to right, 5 apart, centred in the 28-pixel strip.
    const int first_width = view().button("dns.google")->width();
    // The y of 2 comes from centring a 24-pixel tab in 28 pixels: (28 - 24) / 2.
    EXPECT_EQ(view().button("dns.google")->geometry(), QRect(0, 2, first_width, 24));
    EXPECT_EQ(tab->x(), first_width + 5);
    EXPECT_EQ(view().button("ab")->x(), first_width + 5 + 149 + 5);
    // The content width includes a gap of 5 after the last tab as well, so three tabs add 15
    // pixels to their own widths.
    EXPECT_EQ(view().tab_strip()->content()->size(), QSize(first_width + 5 + 149 + 5 + 70 + 5, 28));

    // The first host is selected: its tab is filled with its colour.
    EXPECT_EQ(view().selected(), "dns.google");
    EXPECT_TRUE(view().button("dns.google")->styleSheet().contains("background: #75baff; color: #151515"));
    // An unselected tab reverses the scheme: the host's colour is used for its text on a dark
    // ground.
    EXPECT_TRUE(tab->styleSheet().contains("background: #292929; color: #f6b76c"));
}

TEST_F(PingViewTest, WheelScrollsTheTabStrip)
{
    harness_ = std::make_unique<PaneHarness>(QSize(400, 300));
    std::vector<std::string> hosts;
    for (int i = 0; i < 12; ++i)
        hosts.push_back("host-" + std::to_string(i) + ".example");
    view().activate(hosts);
    QTest::qWait(20);
    TabStrip* strip = view().tab_strip();
    QScrollBar* bar = strip->horizontalScrollBar();
    // The tabs have to overflow the strip for the rest to mean anything; with a maximum of 0 the
    // bar could not move and the later checks would prove nothing.
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), 0);
    const auto wheel = [](QWidget* target, int delta) {
        // A delta of 120 is one notch of an ordinary wheel, in the vertical direction only. The
        // strip has to turn this vertical movement into a horizontal one.
        QWheelEvent event(QPointF(10, 10), target->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, delta),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(target, &event);
    };
    // One notch moves the strip by a tenth of the visible width, and by at least one pixel, so
    // that a very narrow strip still scrolls.
    const int unit = std::max(1, strip->viewport()->width() / 10);
    // Sent to a tab first and to the bare viewport next, since the pointer may be over either and
    // both must scroll the same bar.
    wheel(view().button("host-1.example"), -120); // towards the user: right
    EXPECT_EQ(bar->value(), unit);
    wheel(strip->viewport(), 120); // away from the user: left
    EXPECT_EQ(bar->value(), 0);
}

TEST_F(PingViewTest, SwitchingTabsLeavesGraphModeAndTogglingNeedsAnActiveView)
{
    harness_ = std::make_unique<PaneHarness>();
    view().toggle();
    EXPECT_FALSE(view().graph_mode()); // inactive: nothing happens
    view().activate({"a.example", "b.example"});
    harness_->toggle->click();
    EXPECT_TRUE(view().graph_mode());
    EXPECT_TRUE(view().chart()->isVisible());
    EXPECT_TRUE(view().scrollbar()->isVisible());
    EXPECT_TRUE(harness_->toggle->styleSheet().contains("background: #3b4654; border"));
    view().button("b.example")->click();
    EXPECT_FALSE(view().graph_mode());
    EXPECT_EQ(view().selected(), "b.example");
    EXPECT_FALSE(view().chart()->isVisible());
    EXPECT_TRUE(view().textbox("b.example")->isVisible());
    EXPECT_FALSE(view().textbox("a.example")->isVisible());
    EXPECT_TRUE(harness_->toggle->styleSheet().contains("background: transparent"));
}

TEST_F(PingViewTest, SamplesFillSeriesTextAndHistory)
{
    harness_ = std::make_unique<PaneHarness>();
    view().activate({"a.example", "b.example"});
    view().sample("elsewhere", record(1, 5.0)); // not a host of this pane
    for (int i = 1; i <= 130; ++i)
        view().sample("a.example", record(i, 5.0));
    const auto& series = view().series("a.example");
    // The series keeps the newest 100 samples, so after 130 the oldest left is 130 - 100 + 1 = 31,
    // while the history still counts all 130.
    ASSERT_EQ(series.size(), 100U);
    EXPECT_EQ(series.front()->sequence, 31);
    EXPECT_EQ(series.back()->sequence, 130);
    ASSERT_NE(view().history(), nullptr);
    EXPECT_EQ(view().history()->total(), 130);
    EXPECT_EQ(view().window_end(), 130);
    QPlainTextEdit* box = view().textbox("a.example");
    EXPECT_TRUE(box->isReadOnly());
    EXPECT_TRUE(box->toPlainText().endsWith("[04:02:09] Reply from 192.0.2.10: bytes=32 time=5ms TTL=57\n"
                                            "[04:02:10] Reply from 192.0.2.10: bytes=32 time=5ms TTL=57\n"));
    // Asking for an unknown host gives an empty series and does not add the host or throw.
    EXPECT_EQ(view().series("elsewhere").size(), 0U);
}

TEST_F(PingViewTest, ResetDropsTheHistoryAndRestoresThePane)
{
    PaneHarness& h = graph({"a.example", "b.example"});
    feed("a.example", 150);
    view().reset();
    EXPECT_FALSE(view().active());
    EXPECT_FALSE(view().graph_mode());
    EXPECT_TRUE(view().hosts().empty());
    EXPECT_EQ(view().textbox("a.example"), nullptr);
    EXPECT_EQ(view().button("a.example"), nullptr);
    EXPECT_EQ(view().history(), nullptr);
    // 100 is the window's resting end: with no samples it spans probes 1 to 100, and it follows
    // live data again even if it was scrolled back before.
    EXPECT_EQ(view().window_end(), 100);
    EXPECT_TRUE(view().follow_live());
    EXPECT_TRUE(h.output->isVisible());
    EXPECT_FALSE(view().tab_strip()->isVisible());
    EXPECT_FALSE(view().chart()->isVisible());
    EXPECT_FALSE(h.toggle->isEnabled());
    EXPECT_TRUE(h.toggle->styleSheet().contains("background: transparent"));
    // The next run starts with a store of its own.
    view().activate({"a.example"});
    ASSERT_NE(view().history(), nullptr);
    // The same host name is used again, so an empty answer for the window ending at 150 shows that
    // nothing of the earlier 150 samples is left.
    EXPECT_TRUE(view().history()->window("a.example", 150).empty());
}

TEST_F(PingViewTest, RedrawsAfterLaggingHostsMatchAFreshDrawing)
{
    // Hosts behind the longest series get samples without moving the window, so the view redraws only
    // the changed strip; the result must equal drawing the same samples from scratch.
    const auto ms = [](int host, int i) -> std::optional<double> {
        if (i % 17 == host + 3)
            return std::nullopt;
        return 40.0 - host * 9 + (i * 7 + host * 3) % 11 / 2.0;
    };
    const std::vector<std::string> hosts = {"a.example", "b.example", "c.example"};
    const std::vector<int> first_counts = {120, 104, 98};
    // Each inner list names the hosts that get one sample in that round. Host 1 goes from 104 to
    // 107 and host 2 from 98 to 102, both behind the 120 of host 0, so the window stays at 21 to
    // 120.
    const std::vector<std::vector<int>> later = {{1, 2}, {1}, {2}, {1, 2}, {2}};
    const auto feed_all = [&](PingView& target, bool redraw_between) {
        for (std::size_t h = 0; h < hosts.size(); ++h)
            for (int i = 1; i <= first_counts[h]; ++i)
                target.sample(hosts[h], record(i, ms(static_cast<int>(h), i), "Request timed out"));
        std::vector<int> counts = first_counts;
        for (const auto& round : later)
        {
            if (redraw_between)
                target.redraw();
            for (const int h : round)
            {
                const int i = ++counts[static_cast<std::size_t>(h)];
                target.sample(hosts[static_cast<std::size_t>(h)], record(i, ms(h, i), "Request timed out"));
            }
        }
        target.redraw();
    };
    graph(hosts);
    feed_all(view(), true);
    // Kept as a QImage value because the next graph() call destroys the chart it comes from.
    const QImage stepwise = chart().plot;
    EXPECT_EQ(view().window_end(), 120);

    graph(hosts);
    feed_all(view(), false);
    // Two null images compare equal, so without this check the test would pass if nothing had been
    // drawn.
    ASSERT_FALSE(chart().plot.isNull());
    EXPECT_TRUE(stepwise == chart().plot);
}

TEST_F(PingViewTest, YAxisTopsAtOneOrFifteenPercentAboveTheLargestTime)
{
    struct Case
    {
        const char* name;
        std::vector<std::optional<double>> samples;
        std::vector<QString> labels;
    };
    // The labels split the top value into thirds. For 40 ms the top is 40 * 1.15 = 46, giving 0,
    // 15.3, 30.7 and 46, shown as whole numbers; for 2 ms it is 2.3, shown with one decimal. With
    // lost samples only there is no largest time, and the top is 1.
    const std::vector<Case> cases = {
        {"only lost samples", {std::nullopt, std::nullopt, std::nullopt}, {"0.0", "0.3", "0.7", "1.0"}},
        {"largest 40 ms", {10.0, std::nullopt, 40.0, 3.0}, {"0", "15", "31", "46"}},
        {"largest 2 ms", {2.0, 1.0}, {"0.0", "0.8", "1.5", "2.3"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        graph({"a.example"});
        for (std::size_t i = 0; i < c.samples.size(); ++i)
            view().sample("a.example", record(static_cast<std::int64_t>(i) + 1, c.samples[i], "Request timed out"));
        view().redraw();
        ASSERT_GE(chart().labels.size(), 4U);
        for (std::size_t row = 0; row < 4; ++row)
            EXPECT_EQ(chart().labels[row].text, c.labels[row]);
        // Right-aligned 6 pixels left of the plot, rows from the bottom up.
        const int bottom = chart().height() - 28;
        EXPECT_DOUBLE_EQ(chart().labels[0].position.x(), 38);
        EXPECT_DOUBLE_EQ(chart().labels[0].position.y(), bottom);
        EXPECT_DOUBLE_EQ(chart().labels[3].position.y(), 22);
        EXPECT_EQ(chart().labels[0].anchor, Qt::AlignRight | Qt::AlignVCenter);
        EXPECT_EQ(chart().grid.size(), 4U);
    }
}

TEST_F(PingViewTest, ChartBelowEightyBySixtyFiveDrawsNothing)
{
    graph({"a.example"});
    feed("a.example", 10);
    // The first size is one pixel too narrow, the second one pixel too low and the third exactly
    // the smallest that is drawn.
    const std::vector<std::pair<QSize, bool>> cases = {
        {QSize(79, 200), false}, {QSize(300, 64), false}, {QSize(80, 65), true}};
    for (const auto& [size, drawn] : cases)
    {
        SCOPED_TRACE(size.width() * 1000 + size.height());
        chart().resize(size); // the resize redraws
        EXPECT_EQ(chart().empty(), !drawn);
        // The hover points must go together with the drawing, or the pointer could find samples
        // that are not on the chart.
        EXPECT_EQ(view().hover_points().empty(), !drawn);
    }
}

TEST_F(PingViewTest, WaitingTextUntilTheFirstSample)
{
    graph({"a.example", "b.example"});
    view().redraw();
    ASSERT_EQ(chart().notes.size(), 1U);
    EXPECT_EQ(chart().notes[0].text, "Waiting for ping replies…");
    EXPECT_EQ(caption(chart()), "Latency · ms · 100 samples · Live");
    EXPECT_TRUE(has_label(chart(), "Probe 1"));
    EXPECT_TRUE(has_label(chart(), "100"));
    // The sample is a lost probe on purpose: it has no time to plot, yet it counts as an answer
    // and ends the waiting note.
    feed("b.example", 1, std::nullopt);
    view().redraw();
    EXPECT_TRUE(chart().notes.empty());
}

TEST_F(PingViewTest, RedrawsAreCoalescedInGraphModeOnly)
{
    harness_ = std::make_unique<PaneHarness>();
    view().activate({"a.example"});
    feed("a.example", 3);
    EXPECT_FALSE(view().redraw_pending()); // text mode: no chart work
    view().toggle();
    feed("a.example", 3, 20.0, 4);
    EXPECT_TRUE(view().redraw_pending());
    QTRY_VERIFY_WITH_TIMEOUT(!view().redraw_pending(), 2000);
    // All six points are there, including the three samples that came in text mode, since the
    // series is filled in either mode and only the drawing is skipped.
    EXPECT_EQ(view().hover_points().size(), 6U);
}

TEST_F(PingViewTest, BeforeOneHundredSamplesTheWindowCannotScroll)
{
    graph({"a.example"});
    feed("a.example", 40);
    view().redraw();
    EXPECT_EQ(view().window_end(), 100);
    // Both kinds of scrolling aim at or before the start. The oldest and newest possible window
    // ends are both 100 here, so the view stays live and isn't marked as history.
    for (const auto& [action, value] : std::vector<std::pair<std::string, double>>{{"scroll", -1}, {"moveto", 0}})
    {
        view().scroll(action, value, "units");
        EXPECT_EQ(view().window_end(), 100);
        EXPECT_TRUE(view().follow_live());
    }
    // The points grow from the left edge of the plot.
    ASSERT_EQ(view().hover_points().size(), 40U);
    EXPECT_DOUBLE_EQ(view().hover_points().front().x, 44);
    EXPECT_LT(view().hover_points().back().x, chart().width() / 2);
    EXPECT_EQ(view().scrollbar()->maximum(), 0);
}

TEST_F(PingViewTest, ScrollingBackPausesAndEndReturnsToLive)
{
    graph({"a.example"});
    feed("a.example", 110);
    EXPECT_EQ(view().window_end(), 110);
    // One unit is ten samples, so the end goes from 110 to 100, the earliest there is, and the
    // window shows probes 1 to 100.
    view().scroll("scroll", -1, "units");
    EXPECT_EQ(view().window_end(), 100);
    EXPECT_FALSE(view().follow_live());
    EXPECT_EQ(caption(chart()), "Latency · ms · 100 samples · History");
    EXPECT_TRUE(has_label(chart(), "Probe 1"));
    EXPECT_TRUE(has_label(chart(), "100"));

    // The visible share of the whole range, computed as Qt sizes the slider. It shrinks as samples
    // arrive because the scroll range grows while the window still spans 100 samples.
    const auto thumb = [this] {
        const QScrollBar* bar = view().scrollbar();
        return static_cast<double>(bar->pageStep()) / (bar->maximum() - bar->minimum() + bar->pageStep());
    };
    const double before = thumb();
    feed("a.example", 20, 20.0, 111);
    EXPECT_EQ(view().window_end(), 100); // new samples no longer move the window
    EXPECT_LT(thumb(), before);
    EXPECT_EQ(view().scrollbar()->value(), 0);

    // End on the focused chart jumps back to the live end.
    chart().setFocus();
    QTest::keyClick(&chart(), Qt::Key_End);
    EXPECT_EQ(view().window_end(), 130);
    EXPECT_TRUE(view().follow_live());
    EXPECT_EQ(caption(chart()), "Latency · ms · 100 samples · Live");

    // Left, a page back through the scrollbar, and the wheel.
    QTest::keyClick(&chart(), Qt::Key_Left);
    EXPECT_EQ(view().window_end(), 120);
    // A full page back from 120 would go past the start, so the end stops at 100.
    view().scrollbar()->triggerAction(QAbstractSlider::SliderPageStepSub);
    EXPECT_EQ(view().window_end(), 100);
    EXPECT_EQ(view().scrollbar()->value(), 0);
    QTest::keyClick(&chart(), Qt::Key_Right);
    EXPECT_EQ(view().window_end(), 110);
    QWheelEvent wheel(QPointF(50, 50), chart().mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&chart(), &wheel);
    EXPECT_EQ(view().window_end(), 120);
    // Scrolling to the right end resumes following too.
    view().scroll("scroll", 5, "pages");
    EXPECT_EQ(view().window_end(), 130);
    EXPECT_TRUE(view().follow_live());
    feed("a.example", 1, 20.0, 131);
    EXPECT_EQ(view().window_end(), 131);
}

TEST_F(PingViewTest, MovetoRoundsHalvesToEven)
{
    graph({"a.example"});
    feed("a.example", 300);
    // The fraction applies to all 300 samples, not to the 200 that can be scrolled, and gives the
    // window's start; adding 100 gives the end, so 38 becomes 138. Rounding halves up would turn
    // 34.5 into 35 and fail the second check.
    view().scroll("moveto", 0.125); // 37.5 -> 38
    EXPECT_EQ(view().window_end(), 138);
    view().scroll("moveto", 0.115); // 34.5 -> 34
    EXPECT_EQ(view().window_end(), 134);
    // 0.9 * 300 = 270 lies beyond the last possible start of 200, so the window stops at 300 and
    // goes live.
    view().scroll("moveto", 0.9);
    EXPECT_EQ(view().window_end(), 300);
    EXPECT_TRUE(view().follow_live());
}

TEST_F(PingViewTest, HoverShowsDetailsOnlyNearAPointAndInsideTheChart)
{
    graph({"a.example", "b.example"}, QSize(700, 320));
    feed("a.example", 100, 20.0);
    view().sample("b.example", record(1, std::nullopt, "Request timed out"));
    view().sample("b.example", record(2, 14.0));
    view().sample("b.example", record(3, 0.0));
    view().sample("b.example", record(4, 0.062));
    view().redraw();
    const auto& points = view().hover_points();
    // The points are listed host by host: indexes 0 to 99 belong to a.example and 100 to 103 to
    // b.example. The cases below rely on this order.
    ASSERT_EQ(points.size(), 104U);

    // More than 14 pixels from every point: nothing.
    const QPointF far(points[0].x, points[0].y - 40);
    view().hover(far);
    EXPECT_FALSE(chart().details);
    // The position is remembered although no point was near it, and clear_hover() is what forgets
    // it.
    EXPECT_EQ(view().hover_position(), far);

    struct Case
    {
        std::size_t point;
        QString text;
    };
    // A time of 0.0 shows as "<1 ms" while 0.062 shows its figure, although record() writes
    // "time<1ms" for both; the details come from the sample's number and not from its text.
    const std::vector<Case> cases = {
        {100, "b.example\nProbe 1 · Request timed out\n04:00:01"},
        {101, "b.example\nProbe 2 · 14 ms\n04:00:02"},
        {102, "b.example\nProbe 3 · <1 ms\n04:00:03"},
        {103, "b.example\nProbe 4 · 0.062 ms\n04:00:04"}, // the report line's figure
        {99, "a.example\nProbe 100 · 20 ms\n04:01:40"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text.toStdString());
        const auto& p = points[c.point];
        // Three pixels off each way is about 4.2 from the point, inside the reach of 14.
        // Neighbouring probes are only a few pixels apart here and can be in reach as well, so the
        // nearest has to win.
        view().hover(QPointF(p.x + 3, p.y + 3));
        ASSERT_TRUE(chart().details);
        EXPECT_EQ(chart().details->text, c.text);
        EXPECT_EQ(chart().details->outline.name(), QString::fromStdString(view().color(view().hosts()[p.host])));
        EXPECT_TRUE(QRectF(chart().rect()).contains(chart().details->box));
    }
    // The lost sample's cross sits on the bottom line.
    EXPECT_DOUBLE_EQ(points[100].y, chart().height() - 28);

    // Near the right edge the details stay inside.
    const auto& last = points[99];
    view().hover(QPointF(last.x + 2, last.y));
    ASSERT_TRUE(chart().details);
    EXPECT_TRUE(QRectF(chart().rect()).contains(chart().details->box));
    EXPECT_LE(chart().details->box.right(), chart().width());

    // The details follow redraws, and leaving the chart removes them.
    view().redraw();
    EXPECT_TRUE(chart().details);
    view().clear_hover();
    EXPECT_FALSE(chart().details);
    EXPECT_FALSE(view().hover_position());
}

// A store that takes `room` samples and then fails as a full disk does; reads fail once `broken`.
class FullHistory : public PingHistory
{
public:
    FullHistory(int room, bool* broken) : room_(room), broken_(broken) {}

    void append(const std::string& host, const PingSample& record) override
    {
        // Counts samples of all hosts together. With room for 30, sample 31 is the first to throw,
        // and each later one throws too because the counter stays at or below zero.
        if (room_-- <= 0)
            throw std::runtime_error("database or disk is full");
        PingHistory::append(host, record);
    }

    std::vector<HistoryPoint> window(const std::string& host, std::int64_t end) override
    {
        // The flag belongs to the test and is read at each call, so reads can begin to fail after
        // the store has been created and filled.
        if (*broken_)
            throw std::runtime_error("disk I/O error");
        return PingHistory::window(host, end);
    }

private:
    int room_;
    bool* broken_;
};

TEST_F(PingViewTest, AFailingHistoryStoreIsShownAndTheRunGoesOn)
{
    struct Case
    {
        int room;
        bool broken_reads;
        std::string failure;
    };
    // The first case fails while samples are written, the second only when older ones are read
    // back; both must end in the same visible state.
    for (const Case& c : {Case{30, false, "database or disk is full"}, Case{1000, true, "disk I/O error"}})
    {
        SCOPED_TRACE(c.failure);
        bool broken = false;
        harness_ = std::make_unique<PaneHarness>(QSize(900, 360),
                                                 [&] { return std::make_unique<FullHistory>(c.room, &broken); });
        std::vector<std::string> told;
        view().on_failure = [&](const std::string& text) { told.push_back(text); };
        view().activate({"a.example"});
        view().toggle();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&harness_->window()));

        ASSERT_NO_THROW(feed("a.example", 150, 20.0));
        // Set only after feeding, so in the second case all 150 samples are stored and the first
        // failure comes from the scroll below.
        broken = c.broken_reads;
        // Back one unit: positions 41 to 140, older than the 100 kept in memory.
        ASSERT_NO_THROW(view().scroll("scroll", -1, "units"));
        feed("a.example", 1, 20.0, 151);

        EXPECT_EQ(view().history_failure(), c.failure);
        EXPECT_TRUE(view().status()->isVisible());
        EXPECT_TRUE(view().status()->text().contains(QString::fromStdString(c.failure)));
        // Exactly one message is expected, although in the first case each sample from 31 on fails
        // to be stored. Reporting each failure would flood the user.
        EXPECT_EQ(told, std::vector<std::string>{"The ping chart history cannot be stored: " + c.failure});
        // The run goes on: new samples reach the text and the in-memory series, and the chart
        // shows what memory holds of the window.
        EXPECT_TRUE(view()
                        .textbox("a.example")
                        ->toPlainText()
                        .endsWith("04:02:31] Reply from 192.0.2.10: bytes=32 time=20ms TTL=57\n"));
        EXPECT_EQ(view().series("a.example").back()->sequence, 151);
        EXPECT_EQ(view().window_end(), 140);
        view().redraw();
        // Memory holds positions 52 to 151 after the last sample, and the paused window covers 41
        // to 140. The overlap is 140 - 52 + 1 = 89 points; the older ones are left out.
        EXPECT_EQ(view().hover_points().size(), 89u); // positions 52 to 140
        view().scroll("moveto", 1.0);
        EXPECT_EQ(view().window_end(), 151);
        // At the live end the window is 52 to 151, which memory holds in full, so the chart is
        // complete even with a failed store.
        EXPECT_EQ(view().hover_points().size(), 100u);

        // The next run starts with a working store again.
        view().activate({"a.example"});
        EXPECT_FALSE(view().history_failure());
        EXPECT_FALSE(view().status()->isVisible());
    }
}

TEST_F(PingViewTest, ScrollbarDragMovesTheWindow)
{
    graph({"a.example"});
    feed("a.example", 500);
    QScrollBar* bar = view().scrollbar();
    EXPECT_EQ(bar->maximum(), 400);
    EXPECT_EQ(bar->value(), 400);
    // With the slider marked as down, Qt treats the new position as a drag by the user, which is
    // the path under test here.
    bar->setSliderDown(true);
    bar->setSliderPosition(200);
    bar->setSliderDown(false);
    // The bar's value is the window's start: 200 + 100 = 300, just as the live end of 500 stands
    // at 400.
    EXPECT_EQ(view().window_end(), 300);
    EXPECT_FALSE(view().follow_live());
    EXPECT_EQ(bar->value(), 200);
}

// The views over the window's own panes, as the window will make them.
class AppPanesTest : public testing::Test
{
protected:
    void SetUp() override
    {
        test_application();
        std::random_device random;
        // A random suffix keeps test processes that run at the same time out of each other's
        // folder.
        root_ = fs::temp_directory_path() / ("hopwatch-ping-view-" + std::to_string(random()));
        fs::create_directories(root_);
        // Must come before the App is built, so that whatever it takes from this variable points
        // to the temporary folder.
        env_.set("LOCALAPPDATA", root_.string());
        AppOptions options;
        options.tcp_traceroute_missing = [] { return std::string(); };
        options.is_administrator = [] { return true; };
        // A fixed work area keeps the window's layout independent of the screen the tests run on.
        options.work_area = QSize(1920, 1080);
        app_ = std::make_unique<App>(std::move(options));
        // Over the window's own pane widgets, found by name, as the window makes them when a ping starts.
        const test::WindowWidgets w = test::ui(*app_);
        for (const std::string lane : {"left", "right"})
        {
            QPlainTextEdit* output = w.outputs.at(lane);
            QLabel* title = w.pane_titles.at(lane);
            // The parents of the output box and of the title serve as the pane's body and header.
            // The view adds its own widgets there, beside the ones it takes over.
            PingPane pane{output->parentWidget(),
                          title->parentWidget(),
                          output,
                          w.graph_toggles.at(lane),
                          title,
                          [](QWidget* widget, std::function<QString()> text) { new Tooltip(widget, std::move(text)); }};
            owned_.push_back(std::make_unique<PingView>(pane));
            views_[lane] = owned_.back().get();
        }
    }

    void TearDown() override
    {
        views_.clear();
        // The views work on widgets owned by the App, so they have to go before it. The plain
        // pointers in views_ are dropped first, and the folder is removed last, when the App no
        // longer uses it.
        owned_.clear();
        app_.reset();
        std::error_code error;
        // The form with an error code doesn't throw, so a folder that can't be removed doesn't
        // fail the test.
        fs::remove_all(root_, error);
    }

    App& shown(int width = 1100, int height = 840)
    {
        app_->resize(width, height);
        app_->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(app_.get()));
        QTest::qWait(250);
        return *app_;
    }

    void start(const std::vector<std::string>& hosts)
    {
        // The titles are set here because the view leaves them alone, and before activate()
        // because the tab strip starts where the title ends.
        ui(*app_).pane_titles.at("left")->setText("Ping");
        ui(*app_).pane_titles.at("right")->setText("Gateway Ping");
        views_.at("left")->activate(hosts);
        views_.at("right")->activate({"Default gateway"});
    }

    fs::path root_;
    EnvGuard env_;
    std::unique_ptr<App> app_;
    std::map<std::string, PingView*> views_;
    std::vector<std::unique_ptr<PingView>> owned_;
};

TEST_F(AppPanesTest, ViewsTakeOverThePanesAndGiveThemBack)
{
    App& app = shown();
    // Measured before the views start, while the output box is still laid out; its size is the
    // reference for the text box that replaces it.
    const QSize output_size = ui(app).outputs.at("left")->size();
    start({"dns.google", "example.com"});
    QTRY_VERIFY_WITH_TIMEOUT(!ui(app).outputs.at("left")->isVisible(), 2000);
    EXPECT_TRUE(views_.at("left")->textbox("dns.google")->isVisible());
    // The tabs sit in the header beside the title and fill the rest of it.
    TabStrip* strip = views_.at("left")->tab_strip();
    EXPECT_TRUE(strip->isVisible());
    // Qt's right() is the last pixel inside the rectangle, x + width - 1, so 1 is added to reach
    // the edge before the gap of 8.
    EXPECT_EQ(strip->x(), ui(app).pane_titles.at("left")->geometry().right() + 1 + 8);
    EXPECT_GT(strip->width(), 150);
    EXPECT_FALSE(views_.at("right")->tab_strip()->isVisible());
    EXPECT_TRUE(ui(app).graph_toggles.at("left")->isEnabled());
    // The text box takes the place of the pane's own output box; the header grew by the strip.
    QPlainTextEdit* box = views_.at("left")->textbox("dns.google");
    EXPECT_EQ(box->width(), output_size.width());
    // The header was as high as the title and is now as high as the strip, and the text box gives
    // up exactly that difference.
    EXPECT_EQ(box->height(), output_size.height() - (TabStrip::HEIGHT - ui(app).pane_titles.at("left")->height()));
    ui(app).graph_toggles.at("right")->click();
    EXPECT_TRUE(views_.at("right")->graph_mode());
    for (auto& [lane, view] : views_)
        view->reset();
    QTRY_VERIFY_WITH_TIMEOUT(ui(app).outputs.at("left")->isVisible(), 2000);
    // The pointer taken before reset() is still used here: the strip is hidden and kept for the
    // next run, not destroyed.
    EXPECT_FALSE(strip->isVisible());
}

// Writes screenshots for review when HOPWATCH_SCREENSHOTS names a folder.
TEST_F(AppPanesTest, Screenshots)
{
    const char* folder = std::getenv("HOPWATCH_SCREENSHOTS");
    if (folder == nullptr)
        GTEST_SKIP() << "set HOPWATCH_SCREENSHOTS to a folder to write screenshots";
    App& app = shown();
    const std::vector<std::string> hosts = {"dns.google", "one.one.one.one", "192.0.2.44"};
    start(hosts);
    PingView& left = *views_.at("left");
    PingView& right = *views_.at("right");
    right.activate({"192.0.2.1"});
    // A fixed seed gives the same jitter on each run, so screenshots of two builds can be
    // compared.
    std::mt19937 random(7);
    std::normal_distribution<double> jitter(0, 1.0);
    for (int i = 1; i <= 130; ++i)
    {
        left.sample("dns.google", record(i, 12.0 + jitter(random) + (i % 40 == 0 ? 9 : 0)));
        left.sample("one.one.one.one", record(i, 24.0 + 2 * jitter(random)));
        // Single losses at multiples of 17 and a run of three, probes 97 to 99, show both an
        // isolated cross and a longer gap.
        const bool lost = (i % 17 == 0) || (i > 96 && i < 100);
        left.sample("192.0.2.44",
                    lost ? record(i, std::nullopt, "Request timed out") : record(i, 38.0 + 3 * jitter(random)));
        right.sample("192.0.2.1", record(i, i % 23 == 0 ? 0.0 : 1.0 + std::abs(jitter(random)) * 0.6));
    }
    left.toggle();
    right.toggle();
    QTest::qWait(200);
    const auto& points = left.hover_points();
    ASSERT_FALSE(points.empty());
    // The search can be dereferenced without a check because the window, probes 31 to 130,
    // contains lost probes of the third host; the first found is 34, as 34 % 17 = 0.
    const auto& lost = *std::find_if(points.begin(), points.end(), [&left](const PingView::HoverPoint& p) {
        const std::optional<PingSample> r = left.record_of(p);
        return r && !r->ms;
    });
    left.hover(QPointF(lost.x, lost.y));
    QTest::qWait(50);
    EXPECT_TRUE(app.grab().save(QDir(folder).filePath("ping_chart_1100x840.png")));
    EXPECT_TRUE(left.chart()->grab().save(QDir(folder).filePath("ping_chart_detail.png")));

    left.select("one.one.one.one");
    // The right pane has a single host and so no tab to pick; toggle() is its way back to text.
    right.toggle();
    QTest::qWait(100);
    EXPECT_TRUE(app.grab().save(QDir(folder).filePath("ping_text_tabs_1100x840.png")));
}

} // namespace
} // namespace hopwatch
