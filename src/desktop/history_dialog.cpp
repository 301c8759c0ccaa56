/*
 * Draws recorded probe times and outages over a stretch of time, with a table of totals for each
 * host below. HistoryDialog holds the stretch: pick makes it live, ending at the current time,
 * while show_stretch fixes it, and both end in reload, which reads the store and fills the chart,
 * caption and table. HistoryChart keeps its own copy of the data for painting and turns a drag
 * into two times, which it hands back through its zoomed callback to show_stretch. A timer repeats
 * reload while the stretch is live and the window is visible.
 */
#include "desktop/history_dialog.h"

#include "desktop/qt_text.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <chrono>

namespace hopwatch
{

namespace
{

const std::array<QColor, 8> COLORS{QColor(0x75, 0xba, 0xff), QColor(0xf2, 0xa6, 0x5a), QColor(0x8f, 0xd1, 0x9e),
                                   QColor(0xe0, 0xa0, 0xff), QColor(0xff, 0x8f, 0x87), QColor(0xf5, 0xe1, 0x7a),
                                   QColor(0x7f, 0xe0, 0xd8), QColor(0xc8, 0xc8, 0xc8)};
// Candidate distances between time gridlines in milliseconds, from one second to one day. They
// must stay in ascending order, because paintEvent takes the first one that fits.
const std::array<HistoryTime, 13> TICKS{1000,    5000,    10000,    30000,    60000,    300000,  600000,
                                        1800000, 3600000, 10800000, 21600000, 43200000, 86400000};

HistoryTime now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

QString ms_text(const std::optional<double>& ms)
{
    // Two decimals below 10 and one from there on: 9.87 gives "9.87 ms" and 12.34 gives "12.3 ms".
    // A missing value gives a dash.
    return ms ? QString::number(*ms, 'f', *ms < 10 ? 2 : 1) + QStringLiteral(" ms") : QStringLiteral("–");
}

QString local_text(HistoryTime time, const char* format)
{
    return QDateTime::fromMSecsSinceEpoch(time).toString(QString::fromLatin1(format));
}

} // namespace

HistoryChart::HistoryChart(QWidget* parent) : QWidget(parent)
{
    setMinimumHeight(220);
    setCursor(Qt::CrossCursor);
    setToolTip(QStringLiteral("Drag across the chart to zoom into that stretch of time."));
}

void HistoryChart::show_range(const HistoryRange& range, const std::vector<HistoryOutage>& outages)
{
    range_ = range;
    outages_ = outages;
    update();
}

QRectF HistoryChart::plot() const
{
    // Leaves 56 pixels on the left for the millisecond labels, 26 below for the time labels and 10
    // on the other two sides. The minimum of 10 keeps the box from collapsing in a tiny widget,
    // since time_at divides by its width.
    return QRectF(56, 10, std::max(10, width() - 66), std::max(10, height() - 36));
}

HistoryTime HistoryChart::time_at(double x) const
{
    const QRectF box = plot();
    // A drag may end outside the plot; the clamp turns such a position into the start or end of
    // the range.
    const double share = std::clamp((x - box.left()) / box.width(), 0.0, 1.0);
    return range_.from + static_cast<HistoryTime>(share * static_cast<double>(range_.to - range_.from));
}

void HistoryChart::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), QColor(0x1c, 0x1c, 0x1c));
    const QRectF box = plot();
    // At least 1, since both x_of and the choice of gridlines work with this span and x_of divides
    // by it.
    const HistoryTime span = std::max<HistoryTime>(1, range_.to - range_.from);
    auto x_of = [&](HistoryTime t) {
        return box.left() + static_cast<double>(t - range_.from) / static_cast<double>(span) * box.width();
    };
    // The scale follows the highest maximum, although the lines show averages, and gets a tenth of
    // headroom: a maximum of 50 ms gives a top of 55. Starting at 0.1 avoids a division by zero
    // when no bucket has a maximum.
    double top = 0.1;
    for (const auto& [host, buckets] : range_.hosts)
        for (const HistoryBucket& bucket : buckets)
            top = std::max(top, bucket.max.value_or(0));
    top *= 1.1;
    auto y_of = [&](double ms) { return box.bottom() - ms / top * box.height(); };

    painter.setPen(QColor(0xaa, 0xaa, 0xaa));
    // Takes the first step that divides the span into ten or fewer whole parts. For one hour, five
    // minutes would give 12, so ten minutes is chosen with 6. The search stops before the last
    // entry, so when nothing fits the result is that entry, one day, and can still be
    // dereferenced.
    const HistoryTime step = *std::find_if(TICKS.begin(), TICKS.end() - 1, [&](HistoryTime tick) { return span / tick <= 10; });
    // Shifting by the local offset before rounding, and back afterwards, puts gridlines on round
    // local times: at UTC+2 a daily line falls on local midnight rather than 02:00.
    const HistoryTime offset = static_cast<HistoryTime>(QDateTime::currentDateTime().offsetFromUtc()) * 1000;
    // Rounds up to the first multiple of the step inside the range: with no offset, a start of
    // 1234 and a step of 1000 begin at 2000.
    for (HistoryTime t = (range_.from + offset + step - 1) / step * step - offset; t <= range_.to; t += step)
    {
        const double x = x_of(t);
        painter.setPen(QColor(0x33, 0x33, 0x33));
        painter.drawLine(QPointF(x, box.top()), QPointF(x, box.bottom()));
        painter.setPen(QColor(0xaa, 0xaa, 0xaa));
        const char* format = step >= HISTORY_DAY ? "MM-dd" : step >= HISTORY_MINUTE ? "HH:mm" : "HH:mm:ss";
        painter.drawText(QRectF(x - 40, box.bottom() + 4, 80, 18), Qt::AlignCenter, local_text(t, format));
    }
    for (int i = 0; i <= 4; ++i)
    {
        const double ms = top / 4 * i;
        painter.drawText(QRectF(0, y_of(ms) - 9, box.left() - 6, 18), Qt::AlignRight | Qt::AlignVCenter,
                         QString::number(ms, 'f', ms < 1 ? 2 : 1) + QStringLiteral(" ms"));
    }
    for (const HistoryOutage& outage : outages_)
    {
        const double x0 = std::max(box.left(), x_of(outage.start));
        // An outage without an end reaches to the end of the range. Both edges are clipped to the
        // plot, and an outage wholly outside it ends up with no width and is skipped.
        const double x1 = std::min(box.right(), x_of(outage.end.value_or(range_.to)));
        if (x1 > x0)
            painter.fillRect(QRectF(x0, box.top(), x1 - x0, box.height()), QColor(224, 90, 90, 46));
    }
    std::size_t index = 0;
    for (const auto& [host, buckets] : range_.hosts)
    {
        // Colours go by the host's position in the range, and a ninth host starts again with the
        // first colour.
        const QColor color = COLORS[index++ % COLORS.size()];
        QPainterPath line;
        bool drawing = false;
        for (const HistoryBucket& bucket : buckets)
        {
            const std::optional<double> average = bucket.average();
            if (!average)
            {
                // A bucket without an average interrupts the line and leaves a short red mark on
                // the time axis. The next point then begins with moveTo, so no line is drawn
                // across the gap.
                drawing = false;
                painter.fillRect(QRectF(x_of(bucket.time) - 1, box.bottom() - 6, 2, 6), QColor(0xe0, 0x5a, 0x5a));
                continue;
            }
            const QPointF point(x_of(bucket.time), y_of(*average));
            if (drawing)
                line.lineTo(point);
            else
                line.moveTo(point);
            drawing = true;
        }
        painter.setPen(QPen(color, 1.5));
        painter.drawPath(line);
    }
    if (drag_from_)
        painter.fillRect(QRectF(std::min(*drag_from_, drag_to_), box.top(), std::abs(drag_to_ - *drag_from_), box.height()),
                         QColor(117, 186, 255, 64));
}

void HistoryChart::mousePressEvent(QMouseEvent* event)
{
    // A set drag_from_ means that a drag is under way; the move and release handlers do nothing
    // without it, and paintEvent draws the selection band from it.
    drag_from_ = event->position().x();
    drag_to_ = *drag_from_;
}

void HistoryChart::mouseMoveEvent(QMouseEvent* event)
{
    if (!drag_from_)
        return;
    drag_to_ = event->position().x();
    update();
}

void HistoryChart::mouseReleaseEvent(QMouseEvent* event)
{
    if (!drag_from_)
        return;
    const double start = *drag_from_;
    const double end = event->position().x();
    // The start was copied above because this clears it; it ends the drag before the callback
    // runs, so the next paint shows no band.
    drag_from_.reset();
    update();
    // Less than 5 pixels counts as a click, not a zoom. Taking the smaller position first lets a
    // drag from right to left work as well.
    if (std::abs(end - start) >= 5 && zoomed)
        zoomed(time_at(std::min(start, end)), time_at(std::max(start, end)));
}

HistoryDialog::HistoryDialog(std::filesystem::path history, QWidget* parent)
    : QDialog(parent), path_(std::move(history)), chart_(new HistoryChart(this)), table_(new QTableWidget(this)),
      caption_(new QLabel(this))
{
    setWindowTitle(QStringLiteral("Watch history"));
    resize(960, 600);
    auto* layout = new QVBoxLayout(this);
    auto* ranges = new QHBoxLayout;
    const std::array<std::pair<const char*, HistoryTime>, 4> picks{
        {{"10 min", 10 * HISTORY_MINUTE}, {"1 h", HISTORY_HOUR}, {"24 h", HISTORY_DAY}, {"7 days", 7 * HISTORY_DAY}}};
    for (const auto& [label, span] : picks)
    {
        auto* button = new QPushButton(QString::fromUtf8(label), this);
        connect(button, &QPushButton::clicked, this, [this, span = span] { pick(span); });
        ranges->addWidget(button);
    }
    auto* earlier = new QPushButton(QStringLiteral("Earlier"), this);
    auto* later = new QPushButton(QStringLiteral("Later"), this);
    // Moves by half the stretch, so 10:00 to 11:00 becomes 09:30 to 10:30. Going through
    // show_stretch also ends live mode, which only the range buttons turn on again.
    connect(earlier, &QPushButton::clicked, this, [this] { show_stretch(from_ - (to_ - from_) / 2, to_ - (to_ - from_) / 2); });
    connect(later, &QPushButton::clicked, this, [this] { show_stretch(from_ + (to_ - from_) / 2, to_ + (to_ - from_) / 2); });
    ranges->addWidget(earlier);
    ranges->addWidget(later);
    ranges->addStretch();
    layout->addLayout(ranges);
    layout->addWidget(caption_);
    layout->addWidget(chart_, 1);
    table_->setColumnCount(8);
    table_->setHorizontalHeaderLabels({QStringLiteral("Host"), QStringLiteral("Probes"), QStringLiteral("Lost"),
                                       QStringLiteral("Loss"), QStringLiteral("Min"), QStringLiteral("Avg"),
                                       QStringLiteral("Max"), QStringLiteral("Jitter")});
    table_->verticalHeader()->hide();
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setMaximumHeight(180);
    layout->addWidget(table_);
    chart_->zoomed = [this](HistoryTime from, HistoryTime to) { show_stretch(from, to); };
    auto* refresh = new QTimer(this);
    connect(refresh, &QTimer::timeout, this, [this] {
        if (live_ && isVisible())
            reload();
    });
    refresh->start(5000);
    // Loads data at once, so it comes after the table's columns have been set up.
    pick(HISTORY_HOUR);
}

void HistoryDialog::pick(HistoryTime span)
{
    span_ = span;
    live_ = true;
    reload();
}

void HistoryDialog::show_stretch(HistoryTime from, HistoryTime to)
{
    live_ = false;
    from_ = from;
    // Keeps the stretch at least one second long, even when a short drag or reversed arguments
    // would give less.
    to_ = std::max(to, from + 1000);
    reload();
}

void HistoryDialog::reload()
{
    if (live_)
    {
        // Both ends come from a single clock reading, so a live stretch moves forward without
        // changing its length.
        to_ = now_ms();
        from_ = to_ - span_;
    }
    HistoryOptions reading;
    reading.read_only = true;
    // Opened anew for each load and released when the method returns; the window only reads the
    // history.
    const HistoryStore store(path_, reading);
    const HistoryRange range = store.read(from_, to_);
    chart_->show_range(range, store.outages(from_, to_));
    caption_->setText(local_text(from_, "yyyy-MM-dd HH:mm:ss") + QStringLiteral(" to ") +
                      local_text(to_, "yyyy-MM-dd HH:mm:ss") + QStringLiteral(" · ") +
                      (range.level == HistoryLevel::raw ? QStringLiteral("every probe")
                                                        : QStringLiteral("per ") + qt(history_level_name(range.level))) +
                      (live_ ? QStringLiteral(" · live") : QString()));
    table_->setRowCount(static_cast<int>(range.hosts.size()));
    int row = 0;
    for (const auto& [host, buckets] : range.hosts)
    {
        // Merging the buckets gives figures for the whole stretch. The loss comes from the summed
        // counts, not from averaged percentages: 3 lost of 200 gives 1.5 %.
        HistoryBucket whole;
        for (const HistoryBucket& bucket : buckets)
            whole.add(bucket);
        const double loss = whole.count == 0 ? 0 : 100.0 * static_cast<double>(whole.lost) / static_cast<double>(whole.count);
        const QStringList cells{qt(host),
                                QString::number(whole.count),
                                QString::number(whole.lost),
                                QString::number(loss, 'f', 1) + QStringLiteral(" %"),
                                ms_text(whole.min),
                                ms_text(whole.average()),
                                ms_text(whole.max),
                                ms_text(whole.jitter())};
        for (int column = 0; column < cells.size(); ++column)
            table_->setItem(row, column, new QTableWidgetItem(cells[column]));
        ++row;
    }
}

} // namespace hopwatch
