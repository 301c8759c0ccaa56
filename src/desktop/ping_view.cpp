/*
 * Runs the host tabs, text boxes and latency chart that take over an output pane during a
 * continuous ping. The constructor builds the lasting widgets once, activate starts a run by
 * clearing the last one through reset and then making a box per host, and sample and append feed
 * it. What is visible follows from graph_mode_ and selected_, which select and toggle change
 * before calling show_view. Samples go to short in-memory series and to a history store; if the
 * store fails, the run goes on from memory. window_end_ and follow_live_ tie the chart to its
 * scrollbar.
 */
#include "desktop/ping_view.h"
#include "desktop/ping_view_support.h"

#include "ping/ping_runner.h"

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

namespace
{

// Qt objects the view made go with it, unless their parent took them first.
template <typename T> void destroy(QPointer<T>& object)
{
    // A QPointer turns null when its object is deleted elsewhere, so the delete then does nothing.
    delete object.data();
    object.clear();
}

// Gives null for a missing widget, no layout or a layout of another kind, so callers need only one
// check.
QBoxLayout* box_layout(QWidget* widget)
{
    return widget != nullptr ? qobject_cast<QBoxLayout*>(widget->layout()) : nullptr;
}

} // namespace

// ---- view

PingView::PingView(PingPane pane, QObject* parent, HistoryFactory history)
    : QObject(parent), pane_(std::move(pane)), history_factory_(std::move(history))
{
    if (!history_factory_)
        history_factory_ = [] { return std::make_unique<PingHistory>(); };
    // Checked before any widget is made, since the code below uses these four without further
    // tests. The title and tooltip may be absent.
    if (pane_.body == nullptr || pane_.header == nullptr || pane_.output == nullptr || pane_.toggle == nullptr)
        throw std::invalid_argument("A ping view needs the pane's body, header, output box and toggle");

    area_ = new QWidget(pane_.body); // Qt parents own their children; the destructor removes them early
    area_->setObjectName("ping_view");
    area_layout_ = new QVBoxLayout(area_);
    area_layout_->setContentsMargins(0, 0, 0, 0);
    area_layout_->setSpacing(0);
    status_ = new QLabel(area_);
    status_->setObjectName("ping_view_status");
    status_->setWordWrap(true);
    status_->setStyleSheet(QStringLiteral("color: #f385a1; padding: 4px 8px;"));
    status_->hide();
    area_layout_->addWidget(status_);
    chart_ = new LatencyChart(area_);
    scrollbar_ = new QScrollBar(Qt::Horizontal, area_);
    scrollbar_->setObjectName("ping_chart_scrollbar");
    scrollbar_->setFixedHeight(12);
    scrollbar_->setStyleSheet(QStringLiteral(
        "QScrollBar:horizontal { background: #1c1c1c; height: 12px; margin: 2px 3px 2px 3px; border: none; }"
        "QScrollBar::handle:horizontal { background: #454545; border-radius: 4px; min-width: 24px; }"
        "QScrollBar::handle:horizontal:hover { background: #666666; }"
        "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }"
        "QScrollBar::add-page, QScrollBar::sub-page { background: none; }"));
    area_layout_->addWidget(chart_, 1);
    area_layout_->addWidget(scrollbar_);
    if (QBoxLayout* body = box_layout(pane_.body))
    {
        // indexOf gives -1 when the output box is not in this layout; the area then goes to the
        // front.
        const int at = body->indexOf(pane_.output);
        body->insertWidget(at < 0 ? 0 : at + 1, area_, 1);
    }
    else
    {
        // With no box layout to manage it, the area simply takes over the place the output box has
        // now.
        area_->setGeometry(pane_.output->geometry());
    }

    strip_ = new TabStrip(pane_.header);
    if (QBoxLayout* header = box_layout(pane_.header))
    {
        // Without a title this is -1, which puts the strip first and starts the loop below at the
        // item after it.
        const int at = pane_.title != nullptr ? header->indexOf(pane_.title) : -1;
        header->insertWidget(at + 1, strip_, 1);
        // The strip takes the room that a stretch after the title would otherwise get.
        for (int i = at + 2; i < header->count(); ++i)
        {
            if (header->itemAt(i)->spacerItem() != nullptr)
                header->setStretch(i, 0);
        }
    }
    strip_->on_resize = [this] { position_tabs(); };

    // These callbacks hold a bare pointer to the view. The destructor deletes the chart and the
    // strip while the view's members still exist, so none of them can run later.
    chart_->on_resize = [this] { redraw(); };
    chart_->on_move = [this](QPointF position) { hover(position); };
    chart_->on_leave = [this] { clear_hover(); };
    chart_->on_wheel = [this](int step) { scroll("scroll", step, "units"); };
    // End jumps to the newest samples and Left goes back one unit; any other key the chart passes
    // on goes forward one unit.
    chart_->on_key = [this](int key) {
        if (key == Qt::Key_End)
            scroll("moveto", 1.0);
        else
            scroll("scroll", key == Qt::Key_Left ? -1 : 1, "units");
    };
    connect(scrollbar_, &QScrollBar::actionTriggered, this, [this](int action) { on_scrollbar_action(action); });

    redraw_timer_.setSingleShot(true);
    redraw_timer_.setInterval(REDRAW_DELAY_MS);
    connect(&redraw_timer_, &QTimer::timeout, this, [this] { redraw(); });
    connect(pane_.toggle, &QAbstractButton::clicked, this, [this] { toggle(); });

    // Enters the idle state by the same path that ends a run, so it needs the widgets above to
    // exist.
    reset();
}

// Stops the timer first so that no redraw is due while the widgets go. The text boxes go with
// area_, and the pane's own widgets stay.
PingView::~PingView()
{
    redraw_timer_.stop();
    destroy(strip_);
    destroy(area_);
}

void PingView::reset()
{
    active_ = false;
    chart_->hide();
    scrollbar_->hide();
    strip_->hide();
    // The entries only point at their widgets, so the widgets are deleted before the map is
    // cleared; otherwise they would stay behind in the area and the strip.
    for (auto& [host, entry] : entries_)
    {
        destroy(entry.button);
        destroy(entry.textbox);
    }
    entries_.clear();
    hosts_.clear();
    graph_mode_ = false;
    selected_.reset();
    hover_points_.clear();
    hover_position_.reset();
    window_rows_.clear();
    plot_ = QImage();
    plotted_ = {};
    if (history_)
        history_->close();
    history_.reset();
    history_failure_.reset();
    status_->clear();
    status_->hide();
    // The first full window, which equals total() before any sample has come, so the view starts
    // out following.
    window_end_ = WINDOW;
    follow_live_ = true;
    redraw_timer_.stop();
    chart_->clear();
    chart_->update();
    area_->hide();
    pane_.output->show();
    pane_.toggle->setEnabled(false);
    style_toggle();
}

// Resets first, because reset would otherwise wipe the new store and any failure noted while
// opening it.
void PingView::activate(const std::vector<std::string>& hosts)
{
    reset();
    active_ = true;
    // A new store per run keeps a long run's samples on disk and lets the old ones go; made here, not in
    // reset, so a window that never pings opens no database.
    try
    {
        history_ = history_factory_();
    }
    catch (const std::exception& error)
    {
        history_failed(error.what());
    }
    pane_.output->hide();
    area_->show();
    for (std::size_t i = 0; i < hosts.size(); ++i)
    {
        const std::string& host = hosts[i];
        // A repeated host is skipped but still uses up its colour number: in a, a, b the last host
        // gets series_color(2).
        if (entries_.count(host) != 0)
            continue;
        Host& entry = entries_[host];
        // hosts_ keeps the caller's order for tabs and chart indexes, while entries_ is sorted by
        // name.
        hosts_.push_back(host);
        entry.color = series_color(i);
        auto* box = new QPlainTextEdit(area_);
        box->setObjectName("output");
        box->setReadOnly(true);
        box->setLineWrapMode(QPlainTextEdit::NoWrap);
        // Nobody edits it: an undo history would keep every line ever shown.
        box->setUndoRedoEnabled(false);
        box->setFont(theme::mono_font(12));
        box->document()->setDocumentMargin(8);
        box->setFrameShape(QFrame::NoFrame);
        box->setMinimumSize(48, 48); // asks for 100 x 100 but fills what the pane has
        box->hide();
        // Inserted just before the chart with the same stretch. Only one of the boxes and the
        // chart is shown at a time, so whichever it is fills the area.
        area_layout_->insertWidget(area_layout_->indexOf(chart_), box, 1);
        entry.textbox = box;
    }
    // A single host needs no tabs, so its button stays null and the tab code has to allow for
    // that.
    if (hosts_.size() > 1)
    {
        for (const std::string& host : hosts_)
        {
            Host& entry = entries_[host];
            const QString label = tab_label(host);
            auto* tab = new QPushButton(label, strip_->content());
            tab->setObjectName("ping_tab");
            tab->setFont(theme::ui_font(11));
            tab->setCursor(Qt::PointingHandCursor);
            tab->setFocusPolicy(Qt::NoFocus);
            tab->setFixedSize(tab_width(label), 24);
            strip_->watch(tab);
            connect(tab, &QPushButton::clicked, this, [this, host] { select(host); });
            // Built on demand so that the figures are current each time the pane's tooltip asks;
            // in the fallback below, the text is fixed at this moment.
            auto tip = [this, host] {
                const std::string figures = summary ? summary(host) : std::string();
                return from_utf8(host) + "\n" + (figures.empty() ? QString() : from_utf8(figures) + "\n") + TAB_TIP;
            };
            if (pane_.tooltip)
                pane_.tooltip(tab, tip);
            else
                tab->setToolTip(tip());
            // Must be set before style_tab, which returns early while the button is null.
            entry.button = tab;
            style_tab(host, false);
            tab->show();
        }
        strip_->show();
        position_tabs();
    }
    if (!hosts_.empty())
        select(hosts_.front());
    pane_.toggle->setEnabled(true);
}

// Sizes are worked out unscaled and then multiplied by SCALING. At a scale of 1, a label of 10
// characters gives a tab 86 wide, the next one starts at 91, and a tab 24 high sits 2 below the
// top of the 28 high strip.
void PingView::position_tabs()
{
    const auto scaled = [](double size) { return static_cast<int>(std::lround(size * SCALING)); };
    strip_->setFixedHeight(scaled(TabStrip::HEIGHT));
    double x = 0;
    for (const std::string& host : hosts_)
    {
        QPushButton* tab = entries_[host].button;
        if (tab == nullptr)
            continue;
        const int width = tab_width(tab->text());
        const int height = scaled(24);
        tab->setFixedSize(scaled(width), height);
        // x is kept as a fraction and rounded for each tab, so rounding errors do not add up along
        // the row.
        tab->move(static_cast<int>(std::lround(x)), scaled(TabStrip::HEIGHT / 2.0) - height / 2);
        x += (width + 5) * SCALING;
    }
    strip_->content()->resize(static_cast<int>(std::lround(x)), scaled(TabStrip::HEIGHT));
}

// Shows a host's text, leaving the chart even if that host was already selected. Unknown hosts are
// ignored.
void PingView::select(const std::string& host)
{
    const auto found = entries_.find(host);
    if (found == entries_.end() || found->second.textbox == nullptr)
        return;
    if (selected_ != host)
    {
        // Only the selected host's box holds text; the others' stays in their rings.
        if (QPlainTextEdit* previous = selected_ ? textbox(*selected_) : nullptr)
            previous->clear();
        QPlainTextEdit* box = found->second.textbox;
        // Refills the box from the ring, which kept collecting while the host was not selected.
        box->setPlainText(from_utf8(found->second.text.text()));
        box->verticalScrollBar()->setValue(box->verticalScrollBar()->maximum());
    }
    // Set before show_view, which uses it to choose the box to show.
    selected_ = host;
    graph_mode_ = false;
    show_view();
    for (const std::string& other : hosts_)
        style_tab(other, other == host);
}

void PingView::toggle()
{
    if (!active_)
        return;
    graph_mode_ = !graph_mode_;
    show_view();
}

// Hides everything and then shows one thing, so it works from any earlier state.
void PingView::show_view()
{
    chart_->hide();
    scrollbar_->hide();
    for (auto& [host, entry] : entries_)
    {
        if (entry.textbox != nullptr)
            entry.textbox->hide();
    }
    if (graph_mode_)
    {
        scrollbar_->show();
        chart_->show();
        // Samples that came in text mode did not start the redraw timer, so the chart is brought
        // up to date now.
        redraw();
    }
    else if (selected_)
    {
        if (QPlainTextEdit* box = textbox(*selected_))
            box->show();
    }
    style_toggle();
    if (on_show)
        on_show();
}

// The ring takes every text for a known host, but only the selected host's box is changed, which
// keeps the other boxes empty.
void PingView::append(const std::string& host, const std::string& text)
{
    const auto found = entries_.find(host);
    if (found == entries_.end() || found->second.textbox == nullptr)
        return;
    found->second.text.append(text);
    if (selected_ != host)
        return;
    QPlainTextEdit* box = found->second.textbox;
    // A separate cursor writes at the end, so text the user has selected in the box is not
    // replaced.
    QTextCursor cursor(box->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(from_utf8(text));
    // The same limit as the ring's, so the box does not grow without end during a long run.
    trim_text(box, TEXT_LIMIT);
    box->verticalScrollBar()->setValue(box->verticalScrollBar()->maximum());
}

// Copies the record once into shared ownership and hands it to the overload below.
void PingView::sample(const std::string& host, const PingSample& record)
{
    sample(host, std::make_shared<const PingSample>(record));
}

// Takes one reply or loss for a host: keeps it in memory, stores it, moves the window, then
// updates the text and the chart. Samples for hosts outside this run are dropped.
void PingView::sample(const std::string& host, Record shared)
{
    const auto found = entries_.find(host);
    if (found == entries_.end())
        return;
    // Stays valid after the move below, because the series then holds the record and trimming
    // removes only older ones.
    const PingSample& record = *shared;
    Host& entry = found->second;
    entry.series.push_back(std::move(shared));
    entry.round_trips.push_back(record.ms);
    // Counts on while the series is trimmed: with a window of 100, after 250 samples this is 250
    // and the series holds samples 151 to 250.
    ++entry.received;
    while (static_cast<std::int64_t>(entry.series.size()) > WINDOW)
    {
        entry.series.pop_front();
        entry.round_trips.pop_front();
    }
    // After the first failure the store gets no more samples in this run.
    if (history_ && !history_failure_)
    {
        try
        {
            history_->append(host, record);
        }
        catch (const std::exception& error)
        {
            history_failed(error.what());
        }
    }
    // While the user looks at older samples the window stays put; only the scrollbar range grows.
    if (follow_live_)
        window_end_ = total();
    update_scrollbar();
    if (!record.text.empty())
        append(host, record.text);
    // A running timer is not restarted, since samples arriving faster than the delay would then
    // put off the redraw for as long as they kept coming.
    if (graph_mode_ && !redraw_timer_.isActive())
        redraw_timer_.start(); // samples of the next 80 ms share this redraw
}

// The host with the most samples sets the length. The result is at least WINDOW, so total - WINDOW
// is never negative, which the scrollbar range and the clamp in scroll rely on.
std::int64_t PingView::total() const
{
    // The store's figure, kept here as well so that the chart outlives a failed store.
    std::int64_t longest = 0;
    for (const auto& [host, entry] : entries_)
        longest = std::max(longest, entry.received);
    return std::max(WINDOW, longest);
}

// Only the first failure of a run is reported. Setting history_failure_ is what stops further
// writes; history_ itself is left in place.
void PingView::history_failed(const std::string& what)
{
    if (history_failure_)
        return;
    history_failure_ = what;
    status_->setText(QStringLiteral("The chart history cannot be stored (") + from_utf8(what) +
                     QStringLiteral("): the ping goes on, and the chart keeps the last 100 samples of each host."));
    status_->show();
    if (on_failure)
        on_failure("The ping chart history cannot be stored: " + what);
}

// With 350 samples and a window of 100, the range is 0 to 250, and a window ending at 350 puts the
// thumb at 250. setValue does not emit actionTriggered, so this does not lead back into scroll.
void PingView::update_scrollbar()
{
    const std::int64_t total = this->total();
    // Range and page in positions: the thumb spans (window_end - 100) / total to window_end / total.
    scrollbar_->setRange(0, static_cast<int>(total - WINDOW));
    scrollbar_->setPageStep(static_cast<int>(WINDOW));
    scrollbar_->setSingleStep(static_cast<int>(UNIT));
    scrollbar_->setValue(static_cast<int>(std::max<std::int64_t>(0, window_end_ - WINDOW)));
}

// With 350 samples, moveto 0.5 starts the window at 175 and ends it at 275. One page back from the
// right end goes from a start of 250 to 160, so ten samples stay in view between pages.
void PingView::scroll(const std::string& action, double value, const std::string& units)
{
    const std::int64_t total = this->total();
    std::int64_t start = 0;
    if (action == "moveto")
        start = static_cast<std::int64_t>(std::nearbyint(value * static_cast<double>(total)));
    else
        start = window_end_ - WINDOW + static_cast<std::int64_t>(value * (units == "pages" ? PAGE : UNIT));
    // A moveto of 1.0 asks for a start at the total itself; the clamp brings it back to the last
    // full window.
    start = std::clamp<std::int64_t>(start, 0, total - WINDOW);
    window_end_ = start + WINDOW;
    // Reaching the right end resumes following; anything else pauses it.
    follow_live_ = window_end_ >= total;
    update_scrollbar();
    // The hover belongs to points of the window just left.
    clear_hover();
    redraw();
}

void PingView::on_scrollbar_action(int action)
{
    const std::int64_t total = this->total();
    switch (action)
    {
    case QAbstractSlider::SliderSingleStepAdd:
        scroll("scroll", 1, "units");
        break;
    case QAbstractSlider::SliderSingleStepSub:
        scroll("scroll", -1, "units");
        break;
    case QAbstractSlider::SliderPageStepAdd:
        scroll("scroll", 1, "pages");
        break;
    case QAbstractSlider::SliderPageStepSub:
        scroll("scroll", -1, "pages");
        break;
    case QAbstractSlider::SliderToMinimum:
        scroll("moveto", 0.0);
        break;
    case QAbstractSlider::SliderToMaximum:
        scroll("moveto", 1.0);
        break;
    case QAbstractSlider::SliderMove:
        // scroll multiplies this fraction by the same total and rounds, which gives back the
        // slider position.
        scroll("moveto", static_cast<double>(scrollbar_->sliderPosition()) / static_cast<double>(total));
        break;
    default:
        break;
    }
    // Qt applies the slider position after this signal; keep it where the view put it.
    scrollbar_->setSliderPosition(static_cast<int>(std::max<std::int64_t>(0, window_end_ - WINDOW)));
}

const std::deque<PingView::Record>& PingView::series(const std::string& host) const
{
    // A shared empty series, so that an unknown host can also be answered with a reference.
    static const std::deque<Record> none;
    const auto found = entries_.find(host);
    return found == entries_.end() ? none : found->second.series;
}

std::string PingView::color(const std::string& host) const
{
    const auto found = entries_.find(host);
    return found == entries_.end() ? std::string() : found->second.color;
}

QPlainTextEdit* PingView::textbox(const std::string& host) const
{
    const auto found = entries_.find(host);
    return found == entries_.end() ? nullptr : found->second.textbox.data();
}

QPushButton* PingView::button(const std::string& host) const
{
    const auto found = entries_.find(host);
    return found == entries_.end() ? nullptr : found->second.button.data();
}

std::optional<PingSample> PingView::record_of(const HoverPoint& point) const
{
    // The indexes refer to the window last drawn. After a reset the rows are gone, and at() throws
    // std::out_of_range for an old point.
    const WindowRow& row = window_rows_.at(point.host).at(point.row);
    // A row drawn from memory carries its record; otherwise the store is asked by position, and
    // without a store there is no answer.
    if (row.record)
        return *row.record;
    return history_ ? history_->record(hosts_.at(point.host), row.position) : std::nullopt;
}

void PingView::style_toggle()
{
    // The button's own sheet wins over the window's, so it restates the hover colour.
    pane_.toggle->setStyleSheet(
        graph_mode_ ? QStringLiteral("QAbstractButton { background: #3b4654; border: none; border-radius: 5px; }")
                    : QStringLiteral("QAbstractButton { background: transparent; border: none; border-radius: 5px; }"
                                     "QAbstractButton:hover { background: #3b4654; }"));
}

// The border has the host's colour in both states, so an unselected tab still shows which line in
// the chart is its own.
void PingView::style_tab(const std::string& host, bool selected)
{
    const auto found = entries_.find(host);
    if (found == entries_.end() || found->second.button == nullptr)
        return;
    const QString color = QString::fromLatin1(found->second.color.c_str());
    const QString background = selected ? color : QStringLiteral("#292929");
    const QString text = selected ? QStringLiteral("#151515") : color;
    // Under the pointer a selected tab only brightens: its dark text needs the light fill.
    const QString hover = selected ? QColor(color).lighter(115).name() : QStringLiteral("#3d3d3d");
    found->second.button->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 5px; "
                       "padding: 0; }"
                       "QPushButton:hover { background: %4; }")
            .arg(background, text, color, hover));
}

} // namespace hopwatch
