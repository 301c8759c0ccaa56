// The tab strip, the latency chart widget and the view's drawing of the chart.
#include "desktop/ping_view.h"
#include "desktop/ping_view_support.h"

#include "ping/ping_runner.h"

#include "chart/layer_painter.h"
#include "desktop/chart_image.h"
#include "desktop/theme.h"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSpacerItem>
#include <QTextBlock>
#include <QTextCursor>
#include <QWheelEvent>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace hopwatch
{

using namespace ping_view_support;

// Draws the icon with QPainter, so no image file has to be shipped or found. The grey polyline is
// the pair of axes and the blue one a sample curve, both in coordinates of the 64 by 64 canvas.
QImage graph_image()
{
    QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0xbb, 0xbb, 0xbb), 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QPointF axes[] = {{9, 8}, {9, 54}, {57, 54}};
    painter.drawPolyline(axes, 3);
    painter.setPen(QPen(QColor(0x75, 0xba, 0xff), 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QPointF line[] = {{14, 43}, {26, 30}, {36, 37}, {50, 15}, {58, 24}};
    painter.drawPolyline(line, 5);
    return image;
}

// Drops the oldest lines from the top. Text that ends in a line feed has an empty last block, so
// limit + 1 blocks stay: with a limit of 100 and 103 blocks, the selection runs to the start of
// block 2 and 101 remain.
void trim_text(QPlainTextEdit* box, int limit)
{
    QTextDocument* document = box->document();
    // Lines as the line number of the end position: one more than the line feeds.
    const int count = document->blockCount();
    if (count <= limit)
        return;
    // A cursor of its own on the document leaves the box's visible cursor and selection out of the
    // edit.
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::Start);
    cursor.setPosition(document->findBlockByNumber(count - limit - 1).position(), QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
}

// Shortens by code points, not UTF-16 units, so a surrogate pair is never cut in half. Up to 20
// points pass unchanged; anything longer becomes 18 points and an ellipsis, 19 in all.
QString tab_label(const std::string& host)
{
    const QString text = from_utf8(host);
    const QList<uint> points = text.toUcs4();
    if (points.size() <= 20)
        return text;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), 18) + QStringLiteral("…");
}

// Estimates 7 pixels a code point plus 16 for padding: 10 points give 86, and 7 points give 65,
// which is raised to the floor of 70. A label from tab_label() has at most 20 points and so needs
// at most 156.
int tab_width(const QString& label)
{
    const auto length = static_cast<int>(label.toUcs4().size());
    return std::clamp(7 * length + 16, 70, 170);
}

// ---- tab strip

TabStrip::TabStrip(QWidget* parent) : QScrollArea(parent), content_(new QWidget(this))
{
    setObjectName("ping_tabs");
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::NoFocus);
    // The bars are hidden but still hold the range and the value, and scroll_units() moves the
    // strip through them.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The content keeps the width it is given instead of being fitted to the viewport. It starts
    // at 0 and has to be widened as tabs are added.
    setWidgetResizable(false);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(HEIGHT);
    setMinimumWidth(0);
    setStyleSheet(
        QStringLiteral("QScrollArea#ping_tabs, QWidget#ping_tabs_content { background: #222222; border: none; }"));
    content_->setObjectName("ping_tabs_content");
    content_->resize(0, HEIGHT);
    setWidget(content_);
    viewport()->setAutoFillBackground(false);
}

// One unit is a tenth of the visible width, so a strip 400 pixels wide moves by 40. The scroll bar
// clamps the value to its range, so overshooting at either end does no harm.
void TabStrip::scroll_units(int units)
{
    QScrollBar* bar = horizontalScrollBar();
    const int unit = std::max(1, viewport()->width() / 10);
    bar->setValue(bar->value() + units * unit);
}

// Routes the tab's events through eventFilter(), so that turning the wheel over a tab scrolls the
// strip.
void TabStrip::watch(QWidget* tab)
{
    tab->installEventFilter(this);
}

bool TabStrip::eventFilter(QObject* watched, QEvent* event)
{
    // Wheel events of the viewport are left to the base class, which hands them to wheelEvent().
    // Returning true keeps the others from the tab itself. The base call below must stay, as
    // QScrollArea follows size changes of its content there.
    if (event->type() == QEvent::Wheel && watched != viewport())
    {
        wheel(static_cast<QWheelEvent*>(event));
        return true;
    }
    return QScrollArea::eventFilter(watched, event);
}

void TabStrip::wheelEvent(QWheelEvent* event)
{
    wheel(event);
}

// Only the sign of the turn counts, so each event moves one unit however large its delta is. A
// sideways turn is used when there is no vertical one, and the event is accepted even if nothing
// moved, so no parent scrolls instead.
void TabStrip::wheel(QWheelEvent* event)
{
    const int delta = event->angleDelta().y() != 0 ? event->angleDelta().y() : event->angleDelta().x();
    if (delta != 0)
        scroll_units(delta > 0 ? -1 : 1);
    event->accept();
}

void TabStrip::resizeEvent(QResizeEvent* event)
{
    QScrollArea::resizeEvent(event);
    // Called after the base class has handled the new size, so the callback finds the scroll range
    // up to date.
    if (on_resize)
        on_resize();
}

// ---- chart

LatencyChart::LatencyChart(QWidget* parent) : QWidget(parent)
{
    setObjectName("ping_chart");
    // Without tracking, Qt sends move events only while a button is held, and on_move would miss
    // plain hovering.
    setMouseTracking(true);
    setFocusPolicy(Qt::ClickFocus);
    // Promises Qt that every pixel gets painted, so it skips erasing first. paintEvent() keeps the
    // promise by filling the whole rectangle before anything else.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setMinimumSize(0, 0);
}

// Empties the contents without asking for a repaint; the caller has to call update(), as redraw()
// does.
void LatencyChart::clear()
{
    grid.clear();
    labels.clear();
    plot = QImage();
    notes.clear();
    details.reset();
}

bool LatencyChart::empty() const
{
    return grid.empty() && labels.empty() && plot.isNull() && notes.empty() && !details;
}

// Treats the position as the anchor point and shifts the box from there. Text 30 pixels wide,
// right-aligned at x = 38, starts at x = 8; without an alignment flag the position is the left or
// top edge itself.
QRectF LatencyChart::text_rect(const ChartText& text)
{
    const QFontMetricsF metrics(text.font);
    const QSizeF size(metrics.horizontalAdvance(text.text), metrics.height());
    QPointF corner = text.position;
    if (text.anchor & Qt::AlignRight)
        corner.rx() -= size.width();
    else if (text.anchor & Qt::AlignHCenter)
        corner.rx() -= size.width() / 2;
    if (text.anchor & Qt::AlignBottom)
        corner.ry() -= size.height();
    else if (text.anchor & Qt::AlignVCenter)
        corner.ry() -= size.height() / 2;
    return {corner, size};
}

// The order is the stacking: grid and axis labels lie under the plot, notes and the details box
// above it.
void LatencyChart::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), CHART_BACKGROUND);
    for (const ChartLine& line : grid)
    {
        painter.setPen(QPen(line.color, 1));
        // Whole pixels keep one-pixel rules sharp.
        const double y = std::floor(line.line.y1()) + 0.5;
        painter.drawLine(QPointF(line.line.x1(), y), QPointF(line.line.x2(), y));
    }
    painter.setRenderHint(QPainter::TextAntialiasing);
    const auto draw_texts = [&painter](const std::vector<ChartText>& texts) {
        for (const ChartText& text : texts)
        {
            painter.setFont(text.font);
            painter.setPen(text.color);
            painter.drawText(text_rect(text), Qt::AlignLeft | Qt::AlignVCenter, text.text);
        }
    };
    draw_texts(labels);
    if (!plot.isNull())
        painter.drawImage(QPointF(0, 0), plot);
    draw_texts(notes);
    if (details)
    {
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.setPen(QPen(details->outline, 1));
        painter.setBrush(DETAILS_FILL);
        // Insetting by half a pixel puts the one-pixel outline on pixel centres, inside the box.
        painter.drawRect(details->box.adjusted(0.5, 0.5, -0.5, -0.5));
        painter.setFont(details->font);
        painter.setPen(DETAILS_TEXT);
        // The flags and font must match those hover() measured with, or the text could wrap
        // differently and leave its box.
        painter.drawText(details->text_box, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, details->text);
    }
}

void LatencyChart::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (on_resize)
        on_resize();
}

void LatencyChart::mouseMoveEvent(QMouseEvent* event)
{
    if (on_move)
        on_move(event->position());
}

void LatencyChart::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    if (on_leave)
        on_leave();
}

void LatencyChart::wheelEvent(QWheelEvent* event)
{
    const int delta = event->angleDelta().y() != 0 ? event->angleDelta().y() : event->angleDelta().x();
    if (delta != 0 && on_wheel)
        on_wheel(delta > 0 ? -1 : 1);
    event->accept();
}

void LatencyChart::keyPressEvent(QKeyEvent* event)
{
    // The three keys are consumed only when a callback is set; otherwise they go on to the base
    // class like any other key.
    if ((event->key() == Qt::Key_Left || event->key() == Qt::Key_Right || event->key() == Qt::Key_End) && on_key)
    {
        on_key(event->key());
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

// ---- plot

void PingView::redraw()
{
    // This call does the work of a pending redraw, so the timer is stopped. Everything old is
    // dropped before the checks below, which leaves an inactive view or a chart that is too small
    // blank instead of stale.
    redraw_timer_.stop();
    chart_->clear();
    chart_->update();
    hover_points_.clear();
    window_rows_.clear();
    if (!active_ || !graph_mode_)
        return;
    const int width = chart_->width();
    const int height = chart_->height();
    if (width < MIN_CHART_WIDTH || height < MIN_CHART_HEIGHT)
        return;
    const int left = PLOT_LEFT;
    const int top = PLOT_TOP;
    const int right = width - PLOT_RIGHT_GAP;
    const int bottom = height - PLOT_BOTTOM_GAP;

    double largest = 0;
    // Set for lost probes too, so a window of nothing but losses shows its crosses and not the
    // empty note.
    bool any = false;
    window_rows_.reserve(hosts_.size());
    for (const std::string& host : hosts_)
    {
        // One entry for each host, in the order of hosts_, even when it has no rows. draw_plot()
        // and the hover points find rows by that index.
        window_rows_.push_back(window_of(host));
        for (const WindowRow& row : window_rows_.back())
        {
            any = true;
            if (row.ms)
                largest = std::max(largest, *row.ms);
        }
    }
    // Leaves 15% of headroom above the slowest reply and never goes below 1, which also avoids
    // dividing by zero. A largest value of 40 gives 46, and the four grid lines read 0, 15, 31 and
    // 46.
    const double maximum = std::max(1.0, 1.15 * largest);

    const QFont small = theme::ui_font_points(9);
    for (int row = 0; row <= 3; ++row)
    {
        const double y = bottom - (bottom - top) * row / 3.0;
        chart_->grid.push_back({QLineF(left, y, right, y), GRID});
        chart_->labels.push_back({fixed(maximum * row / 3.0, maximum < 5 ? 1 : 0), QPointF(left - 6, y),
                                  Qt::AlignRight | Qt::AlignVCenter, AXIS_TEXT, small});
    }
    chart_->labels.push_back({QStringLiteral("Latency · ms · 100 samples · ") +
                                  (follow_live_ ? QStringLiteral("Live") : QStringLiteral("History")),
                              QPointF(left, 10), Qt::AlignLeft | Qt::AlignVCenter, CAPTION, small});
    // Both ends belong to the window, hence the minus one: with a WINDOW of 100, an end of 250
    // makes 151 the first probe.
    const std::int64_t first = window_end_ - (WINDOW - 1);
    chart_->labels.push_back({QStringLiteral("Probe ") + QString::number(first), QPointF(left, height - 10),
                              Qt::AlignLeft | Qt::AlignVCenter, AXIS_TEXT, small});
    chart_->labels.push_back({QString::number(window_end_), QPointF(right, height - 10),
                              Qt::AlignRight | Qt::AlignVCenter, AXIS_TEXT, small});

    draw_plot(width, height, left, top, right, bottom, maximum, first);

    if (!any)
        chart_->notes.push_back({empty_note, QPointF((left + right) / 2.0, (top + bottom) / 2.0), Qt::AlignCenter,
                                 CAPTION, theme::ui_font_points(10)});
    // Clearing the chart removed the details box. If the pointer is still over the chart, it is
    // rebuilt from the new points, which draw_plot() has to have filled by now.
    if (hover_position_)
        hover();
}

std::vector<PingView::WindowRow> PingView::window_of(const std::string& host)
{
    // The series covers the window whenever the view follows the live end; reading it spares parsing
    // every stored record again on each redraw.
    const Host& entry = entries_.at(host);
    // The series holds the newest samples, so its first position follows from the count: 250
    // received and 100 kept means it starts at 151.
    const auto size = static_cast<std::int64_t>(entry.series.size());
    const std::int64_t oldest = entry.received - size + 1;
    const std::int64_t start = std::max<std::int64_t>(1, window_end_ - WINDOW + 1);
    std::vector<WindowRow> rows;
    // The store is read only when the window begins before the series does. With 500 received, 100
    // kept and a window starting at 201, the series starts at 401 and cannot fill it.
    if (oldest > start && history_ && !history_failure_)
    {
        try
        {
            // Records stay in the store until a point's details are asked for.
            for (const HistoryPoint& point : history_->window(host, window_end_))
                rows.push_back({point.position, point.ms, nullptr});
            return rows;
        }
        catch (const std::exception& error)
        {
            // Rows read before the failure are dropped, and the code below then gives whatever
            // part of the window the series still covers.
            rows.clear();
            history_failed(error.what());
        }
    }
    rows.reserve(static_cast<std::size_t>(std::min(size, WINDOW)));
    // Skips samples older than the window. If the series starts later than the window, the
    // difference is negative and reading begins at index 0.
    for (std::int64_t i = std::max<std::int64_t>(0, start - oldest); i < size; ++i)
    {
        const std::int64_t position = oldest + i;
        if (position > window_end_)
            break;
        const auto index = static_cast<std::size_t>(i);
        rows.push_back({position, entry.round_trips[index], entry.series[index]});
    }
    return rows;
}

void PingView::draw_plot(int width, int height, int left, int top, int right, int bottom, double maximum,
                         std::int64_t first)
{
    constexpr double k = SUPERSAMPLE;
    const QSize size(width, height);
    // Spreads the window so that its first position falls on the left edge and its last on the
    // right, with WINDOW - 1 gaps between them.
    const auto x_of = [&](std::int64_t position) {
        return left + (right - left) * static_cast<double>(position - first) / (WINDOW - 1);
    };

    // While the window stands still, new samples only add points at the right of their host's line, so
    // only the strip between each host's last drawn point and its new ones needs drawing again: with
    // hosts out of step, samples arrive all through the second.
    bool whole = plot_.size() != size || plotted_.window_end != window_end_ || plotted_.maximum != maximum ||
                 plotted_.rows.size() != hosts_.size();
    // The range starts inverted, so from <= to holds below only if some host gained rows.
    double changed_from = std::numeric_limits<double>::max();
    double changed_to = std::numeric_limits<double>::lowest();
    for (std::size_t h = 0; h < hosts_.size() && !whole; ++h)
    {
        const auto& rows = window_rows_[h];
        const std::size_t drawn = plotted_.rows[h];
        if (rows.size() < drawn)
            whole = true;
        else if (rows.size() > drawn)
        {
            // Begins at the last point already drawn, because the new line segment joins on there.
            // A host with nothing drawn yet begins at its first row.
            changed_from = std::min(changed_from, x_of(rows[drawn == 0 ? 0 : drawn - 1].position));
            changed_to = std::max(changed_to, x_of(rows.back().position));
        }
    }
    plotted_.window_end = window_end_;
    plotted_.maximum = maximum;
    plotted_.rows.clear();
    for (const auto& rows : window_rows_)
        plotted_.rows.push_back(rows.size());

    const QSize layer_size(width * SUPERSAMPLE, height * SUPERSAMPLE);
    if (layer_.size() != layer_size)
    {
        layer_ = lanczos_source_image(layer_size);
        // The old rectangle described pixels of the replaced image.
        layer_drawn_ = QRect();
    }
    int plot_first = 0;
    int plot_last = width - 1;
    int layer_first = 0;
    int layer_last = layer_size.width() - 1;
    if (whole)
    {
        // Only where the last drawings went is there anything to clear.
        for (int y = layer_drawn_.top(); y <= layer_drawn_.bottom(); ++y)
        {
            auto* line = reinterpret_cast<QRgb*>(layer_.scanLine(y));
            // QRect's right edge is inclusive, while std::fill stops before its end, hence the
            // plus one. An empty QRect has its bottom above its top, so the loop does not run.
            std::fill(line + layer_drawn_.left(), line + layer_drawn_.right() + 1, 0U);
        }
        layer_drawn_ = QRect();
        // Every pixel is scaled again; the chart may still share the old image, which then gets a copy.
        if (plot_.size() != size)
            plot_ = QImage(size, QImage::Format_ARGB32_Premultiplied);
    }
    else if (changed_from <= changed_to)
    {
        // Marks reach at most 4 pixels beside their point: a cross arm of 3 and half its line width.
        const auto reached =
            scaler_.columns_reached(layer_size.width(), width, static_cast<int>(std::floor((changed_from - 4) * k)),
                                    static_cast<int>(std::ceil((changed_to + 4) * k)));
        std::tie(plot_first, plot_last) = reached;
        // The scaler reads a wider strip of the layer than it writes to the plot. All of that
        // strip is cleared and painted again, or the edge columns would be scaled from half-drawn
        // input.
        std::tie(layer_first, layer_last) = scaler_.columns_read(layer_size.width(), width, plot_first, plot_last);
        for (int y = 0; y < layer_.height(); ++y)
        {
            auto* line = reinterpret_cast<QRgb*>(layer_.scanLine(y));
            std::fill(line + layer_first, line + layer_last + 1, 0U);
        }
    }
    else
        layer_last = -1; // nothing new to draw

    LayerPainter painter(pixels_of(layer_), layer_first, layer_last);
    // Runs over all rows even when there is nothing new to paint, since redraw() emptied
    // hover_points_ and they are filled again here.
    for (std::size_t h = 0; h < hosts_.size(); ++h)
    {
        painter.set_color(qPremultiply(QColor(QString::fromLatin1(entries_[hosts_[h]].color.c_str())).rgba()));
        const auto& rows = window_rows_[h];
        PixelPoint previous;
        bool connected = false; // the previous sample had a reply
        for (std::size_t i = 0; i < rows.size(); ++i)
        {
            const auto& [position, ms, record] = rows[i];
            const double x = x_of(position);
            // Zero lies on the bottom line and the maximum at the top; a lost probe also sits on
            // the bottom. With top 22, bottom 172 and maximum 46, a reply of 23 ms lands at 97.
            const double y = ms ? bottom - (bottom - top) * *ms / maximum : bottom;
            const PixelPoint point{x * k, y * k};
            if (ms)
            {
                // The dots, wider than the line, round off its joins and ends.
                if (connected)
                    painter.line(previous, point, 2 * k, false);
                painter.fill_disc(point, 1.5 * k);
                previous = point;
                connected = true;
            }
            else
            {
                // A cross just above the bottom line, and the line breaks here.
                painter.line(point + PixelPoint{-3 * k, -5 * k}, point + PixelPoint{3 * k, 1 * k}, 2 * k, false);
                painter.line(point + PixelPoint{-3 * k, 1 * k}, point + PixelPoint{3 * k, -5 * k}, 2 * k, false);
                connected = false;
            }
            // Kept in chart pixels, not layer pixels, so hover() can compare them with the mouse
            // position directly.
            hover_points_.push_back({x, y, h, i});
        }
    }
    // The rectangle grows with each partial drawing. It has to cover everything painted since the
    // last full clear, because that clear touches nothing outside it.
    if (const PixelRect drawn = painter.drawn(); !drawn.empty())
        layer_drawn_ |= QRect(QPoint(drawn.left, drawn.top), QPoint(drawn.right, drawn.bottom));
    // Rows outside the drawing are blank, so the scaler need not read them.
    if (layer_first <= layer_last)
        scaler_.scale_columns(pixels_of(std::as_const(layer_)), pixels_of(plot_), plot_first, plot_last,
                              layer_drawn_.top(), layer_drawn_.bottom());
    chart_->plot = plot_;
}

// Without an argument the last known position is used again, which is how redraw() refreshes the
// box under a resting pointer.
void PingView::hover(std::optional<QPointF> position)
{
    if (position)
        hover_position_ = position;
    // The old box goes first, so each early return below leaves the chart without one.
    if (chart_->details)
    {
        chart_->details.reset();
        chart_->update();
    }
    if (hover_points_.empty() || !hover_position_)
        return;
    const QPointF at = *hover_position_;
    const HoverPoint* nearest = nullptr;
    double best = 0;
    for (const HoverPoint& point : hover_points_)
    {
        const double distance = std::hypot(point.x - at.x(), point.y - at.y());
        // On a tie the earlier point wins, which is the one of the host listed first.
        if (nearest == nullptr || distance < best)
        {
            nearest = &point;
            best = distance;
        }
    }
    if (best > HOVER_DISTANCE)
        return;
    std::optional<PingSample> found;
    try
    {
        // Rows read from the store carry no record, so looking one up can fail here even though
        // the chart itself was drawn.
        found = record_of(*nearest);
    }
    catch (const std::exception& error)
    {
        history_failed(error.what());
        return;
    }
    const PingSample record = found.value_or(PingSample{});
    const std::string& host = hosts_[nearest->host];
    QString value;
    // A reply time of exactly 0 is shown as below 1 ms; without a reply the record's status text
    // takes its place.
    if (const auto ms = record.ms)
        // The figure of the report line, so the two never disagree.
        value = *ms == 0 ? QStringLiteral("<1 ms") : from_utf8(shortest_number(*ms)) + QStringLiteral(" ms");
    else
        value = from_utf8(record.status);
    const QString when = from_utf8(record.short_time.empty() ? record.time : record.short_time);
    const QString text = from_utf8(host) + "\n" + QStringLiteral("Probe ") +
                         (found ? QString::number(record.sequence) : QString()) + QStringLiteral(" · ") + value + "\n" +
                         when;

    const double width = chart_->width();
    const double height = chart_->height();
    // Places the box 12 pixels right of the pointer but no further than 290 from the right edge:
    // at x = 400 in a chart 600 wide it goes to 310, not 412. In a very narrow chart the left
    // margin of 8 wins. The next line does the same for the height.
    const double tx = std::min(std::max(8.0, at.x() + 12), std::max(8.0, width - 290));
    const double ty = std::min(std::max(6.0, at.y() + 12), std::max(6.0, height - 65));
    ChartDetails details;
    details.text = text;
    details.font = theme::ui_font_points(10);
    details.outline = QColor(QString::fromLatin1(entries_[host].color.c_str()));
    const QRectF bounds = QFontMetricsF(details.font)
                              .boundingRect(QRectF(0, 0, LatencyChart::WRAP, 100000),
                                            Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, text);
    details.text_box = QRectF(tx + 8, ty + 6, bounds.width(), bounds.height());
    details.box = details.text_box.adjusted(-6, -4, 6, 4);
    chart_->details = details;
    chart_->update();
}

// Forgetting the position matters as much as removing the box: otherwise the next redraw() would
// bring the box back after the pointer has left.
void PingView::clear_hover()
{
    hover_position_.reset();
    if (chart_->details)
    {
        chart_->details.reset();
        chart_->update();
    }
}

} // namespace hopwatch
