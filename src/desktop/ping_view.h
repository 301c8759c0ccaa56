#pragma once

#include "chart/lanczos.h"
#include "common/json.h"
#include "desktop/text_ring.h"
#include "ping/ping_history.h"
#include "ping/series_color.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QLineF>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QRect>
#include <QRectF>
#include <QScrollArea>
#include <QScrollBar>
#include <QSize>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QAbstractButton;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace hopwatch
{

// The graph toggle's icon: 64 x 64, shown at 20 x 20.
QImage graph_image();

// Keeps the last `limit` lines of a text box (for text that ends in a line feed).
void trim_text(QPlainTextEdit* box, int limit = 1200);

// A tab's label: the host, or its first 18 characters and "…" beyond 20.
QString tab_label(const std::string& host);
// A tab's width for its label: 7 per character plus 16, within 70 to 170.
int tab_width(const QString& label);

// The horizontally scrollable row of host tabs in a pane's header.
class TabStrip : public QScrollArea
{
public:
    static constexpr int HEIGHT = 28;

    explicit TabStrip(QWidget* parent);

    QWidget* content() const { return content_; }
    // Scrolls by whole units (a tenth of the visible width); negative goes left.
    void scroll_units(int units);

    // Lets the wheel over a tab scroll the strip as well.
    void watch(QWidget* tab);

    std::function<void()> on_resize;

protected:
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void wheel(QWheelEvent* event);

    QWidget* content_;
};

// Items of the latency chart, kept so that they can be painted, inspected and removed.
struct ChartText
{
    QString text;
    QPointF position;
    Qt::Alignment anchor; // which side of the text sits at `position`
    QColor color;
    QFont font;
};

struct ChartLine
{
    QLineF line;
    QColor color;
};

struct ChartDetails
{
    QString text;
    QRectF text_box; // where the wrapped text goes
    QRectF box;      // the framed background
    QColor outline;
    QFont font;
};

// The drawing area of the chart. It only holds and paints items; the view decides what they are.
class LatencyChart : public QWidget
{
public:
    static constexpr int WRAP = 270;

    explicit LatencyChart(QWidget* parent);

    void clear();
    bool empty() const;

    std::vector<ChartLine> grid;
    std::vector<ChartText> labels;
    QImage plot; // drawn above grid and labels
    std::vector<ChartText> notes;
    std::optional<ChartDetails> details;

    // The rectangle a text item covers.
    static QRectF text_rect(const ChartText& text);

    std::function<void()> on_resize;
    std::function<void(QPointF)> on_move;
    std::function<void()> on_leave;
    std::function<void(int)> on_wheel; // -1 back, +1 forward
    std::function<void(int)> on_key;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

// The parts of an output pane that a ping view uses. The pane keeps owning them.
struct PingPane
{
    QWidget* body = nullptr;          // text boxes and chart go here, in place of `output`
    QWidget* header = nullptr;        // the title row; the tab strip goes beside the title
    QPlainTextEdit* output = nullptr; // the pane's own output box, shown while the view is inactive
    QAbstractButton* toggle = nullptr;
    QLabel* title = nullptr; // left alone: retitling belongs to the window
    // Attaches a hover text, asked for each time it opens.
    std::function<void(QWidget*, std::function<QString()>)> tooltip;
};

// Text boxes per host, host tabs and a latency chart in one output pane during a continuous ping.
// Window thread only.
class PingView : public QObject
{
public:
    static constexpr int TEXT_LIMIT = 1200;
    static constexpr int REDRAW_DELAY_MS = 80;
    static constexpr double HOVER_DISTANCE = 14;
    static constexpr std::int64_t UNIT = 10;
    static constexpr std::int64_t PAGE = 90;
    static constexpr int MIN_CHART_WIDTH = 80;
    static constexpr int MIN_CHART_HEIGHT = 65;
    static constexpr int SUPERSAMPLE = 3;
    static inline const QString TAB_TIP =
        QStringLiteral("Select text output. Graph mode shows all destinations together.");
    static inline const QString WAITING = QStringLiteral("Waiting for ping replies…");

    // Records are immutable once received; the series and the chart window share them.
    using Record = std::shared_ptr<const PingSample>;

    // A plotted point and where its record is: hosts()[host], window_rows(host)[row].
    struct HoverPoint
    {
        double x;
        double y;
        std::size_t host;
        std::size_t row;
    };

    using HistoryFactory = std::function<std::unique_ptr<PingHistory>()>;

    // `history` makes the store of each run; empty: a PingHistory.
    explicit PingView(PingPane pane, QObject* parent = nullptr, HistoryFactory history = {});
    ~PingView() override;
    PingView(const PingView&) = delete;
    PingView& operator=(const PingView&) = delete;

    void reset();
    void activate(const std::vector<std::string>& hosts);
    void position_tabs();
    void select(const std::string& host);
    void toggle();
    void show_view();
    void append(const std::string& host, const std::string& text);
    void sample(const std::string& host, const PingSample& record);
    // Keeps the record itself, without a copy.
    void sample(const std::string& host, Record record);
    void update_scrollbar();
    // action "moveto" with a fraction of the whole range, or "scroll" with a signed count of
    // `units` ("units" or "pages").
    void scroll(const std::string& action, double value, const std::string& units = "units");
    void redraw();
    // Without a position, the remembered one.
    void hover(std::optional<QPointF> position = std::nullopt);
    void clear_hover();

    bool active() const { return active_; }
    bool graph_mode() const { return graph_mode_; }
    const std::vector<std::string>& hosts() const { return hosts_; }
    const std::deque<Record>& series(const std::string& host) const;
    std::string color(const std::string& host) const;
    QPlainTextEdit* textbox(const std::string& host) const;
    QPushButton* button(const std::string& host) const;
    const std::optional<std::string>& selected() const { return selected_; }
    PingHistory* history() { return history_.get(); } // null while no ping is shown
    std::int64_t window_end() const { return window_end_; }
    bool follow_live() const { return follow_live_; }
    bool redraw_pending() const { return redraw_timer_.isActive(); }
    const std::vector<HoverPoint>& hover_points() const { return hover_points_; }
    const std::optional<QPointF>& hover_position() const { return hover_position_; }
    // The record of a hover point.
    // Read from the history store when the point was drawn from it; throws when the store fails.
    std::optional<PingSample> record_of(const HoverPoint& point) const;

    // Why the history store was given up for this run, shown in the view's status line; empty
    // while it works. The run and the last 100 samples per host go on without it.
    const std::optional<std::string>& history_failure() const { return history_failure_; }
    QLabel* status() const { return status_; }
    // Told once per run when the history store fails, so the window can say so too.
    std::function<void(const std::string&)> on_failure;
    // A host's loss and outage figures for its tab's hover text; empty when it has none yet.
    std::function<std::string(const std::string& host)> summary;
    // Told after each show_view: the selected host or the mode may have changed.
    std::function<void()> on_show;
    // What an empty chart says.
    QString empty_note = WAITING;

    TabStrip* tab_strip() const { return strip_; }
    LatencyChart* chart() const { return chart_; }
    QScrollBar* scrollbar() const { return scrollbar_; }
    const PingPane& pane() const { return pane_; }

private:
    struct Host
    {
        std::string color;
        std::deque<Record> series;
        std::deque<std::optional<double>> round_trips; // of the series, read once

        std::int64_t received = 0; // samples so far; the position of the newest
        // The host's text; only the selected host's box holds a copy of it.
        TextRing text{TEXT_LIMIT};
        QPointer<QPlainTextEdit> textbox;
        QPointer<QPushButton> button;
    };

    void style_toggle();
    void style_tab(const std::string& host, bool selected);
    struct WindowRow
    {
        std::int64_t position;
        std::optional<double> ms; // the round-trip time, none for a lost sample
        Record record;            // null when drawn from the history store
    };

    std::vector<WindowRow> window_of(const std::string& host);
    void history_failed(const std::string& what);
    std::int64_t total() const;
    void draw_plot(int width, int height, int left, int top, int right, int bottom, double maximum, std::int64_t first);
    void on_scrollbar_action(int action);

    PingPane pane_;
    QPointer<QWidget> area_;
    QVBoxLayout* area_layout_ = nullptr;
    QPointer<TabStrip> strip_;
    QPointer<LatencyChart> chart_;
    QPointer<QScrollBar> scrollbar_;
    QPointer<QLabel> status_;

    bool active_ = false;
    bool graph_mode_ = false;
    std::vector<std::string> hosts_;
    std::map<std::string, Host> entries_;
    std::optional<std::string> selected_;
    HistoryFactory history_factory_;
    std::unique_ptr<PingHistory> history_;
    std::optional<std::string> history_failure_;
    std::int64_t window_end_ = WINDOW;
    bool follow_live_ = true;
    QTimer redraw_timer_;
    std::vector<std::vector<WindowRow>> window_rows_;
    std::vector<HoverPoint> hover_points_;
    std::optional<QPointF> hover_position_;
    QImage layer_;      // the plot at three times the chart's size, kept for the next redraw
    QImage plot_;       // the layer scaled down, kept so that a redraw can redo just a strip of it
    QRect layer_drawn_; // where the layer may hold drawing; blank elsewhere
    struct Plotted
    {
        std::int64_t window_end = 0;
        double maximum = 0;
        std::vector<std::size_t> rows; // points drawn per host
    } plotted_;
    LanczosScaler scaler_;
};

} // namespace hopwatch
