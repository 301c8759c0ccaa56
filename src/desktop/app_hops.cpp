// Every hop in the window: the hop table of the destination selected in the left pane's tabs fills
// the information card, the tallest place of the window, above the information text; the chart of
// the hop picked there takes the right pane, in place of the gateway's.
#include "desktop/app.h"

#include "desktop/hop_table_view.h"
#include "desktop/ping_view.h"
#include "desktop/qt_text.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSplitter>

#include <cmath>
#include <cstdio>

namespace hopwatch
{

namespace
{

const QString HOP_CHART = QStringLiteral("Hop Chart");
const QString INFO_TITLE = QStringLiteral("Local Network / Public IP / DNS Lookup");
const QString PICK_HOP = QStringLiteral("Pick a hop in the table to see its chart.");

QString one_decimal(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", value >= 1000 ? 0 : 1, value);
    return QString::fromLatin1(text);
}

QString ms_text(const std::optional<double>& ms)
{
    return ms ? one_decimal(*ms) : QString();
}

QString address_text(const HopAddress& address)
{
    return address.name.empty() ? qt(address.address) : qt(address.name + " (" + address.address + ")");
}

HopTableRow table_row(const HopStatistics& hop)
{
    HopTableRow row;
    row.hop = hop.hop;
    row.answered = hop.answered() && !hop.addresses.empty();
    QStringList addresses;
    QStringList tips;
    for (const HopAddress& address : hop.addresses)
    {
        const QString share = QString::number(std::lround(address.share)) + QStringLiteral("%");
        addresses.push_back(hop.addresses.size() == 1 ? address_text(address) : address_text(address) + " " + share);
        tips.push_back(qt(address.name.empty() ? address.address : address.name) + " " + qt(address.address) +
                       QStringLiteral(" · ") + share);
    }
    row.address = addresses.join(QStringLiteral(", "));
    row.address_tip = tips.join(QStringLiteral("\n"));
    char loss[32];
    std::snprintf(loss, sizeof loss, "%.1f", hop.loss_percent);
    row.figures = {QString::fromLatin1(loss), QString::number(hop.sent), ms_text(hop.last_ms), ms_text(hop.average_ms),
                   ms_text(hop.best_ms),      ms_text(hop.worst_ms),     ms_text(hop.stdev_ms)};
    row.lossy = hop.loss_percent > 0 && !hop.rate_limited;
    row.rate_limited = hop.rate_limited;
    return row;
}

// The chart's series name: unique beside the gateway's, so its samples never land on it.
std::string chart_host(const std::string& destination, const HopStatistics& hop)
{
    std::string label = destination + " \xC2\xB7 Hop " + std::to_string(hop.hop);
    if (!hop.addresses.empty())
        label += " \xC2\xB7 " + hop.addresses.front().address;
    return label;
}

PingSample chart_sample(const HopPanel::Sample& sample, const std::string& host)
{
    const std::string value =
        sample.ms ? (sample.ms == 0.0 ? std::string("<1 ms") : one_decimal(*sample.ms).toStdString() + " ms")
                  : sample.status;
    PingSample record;
    record.host = host;
    record.sequence = sample.sequence;
    record.ms = sample.ms;
    record.status = sample.status;
    record.time = sample.short_time;
    record.short_time = sample.short_time;
    record.text = "[" + sample.short_time + "] " + host + ": " + value + "\n";
    return record;
}

} // namespace

void App::begin_hop_view()
{
    hop_chart_ = {};
    picked_hops_.clear();
    auto* info = qobject_cast<QBoxLayout*>(info_output_->parentWidget()->layout());
    QLabel* info_title = info_output_->parentWidget()->parentWidget()->findChild<QLabel*>("card_title");
    if (!hop_view_shown())
    {
        // Views never built have no hop view to leave.
        if (ping_views_[lane_index(Lane::left)])
            ping_view(Lane::left).on_show = nullptr;
        if (ping_views_[lane_index(Lane::right)])
            ping_view(Lane::right).empty_note = PingView::WAITING;
        if (hop_table_)
        {
            hop_table_->hide();
            info_title->setText(INFO_TITLE);
            info_output_->setMinimumHeight(layout_mode_ && !layout_mode_->first ? 220 : 120);
            info_output_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        }
        return;
    }
    if (!hop_table_)
    {
        hop_table_ = new HopTableView(info_output_->parentWidget());
        hop_table_->on_pick = [this](int hop) { pick_hop(hop); };
        info->insertWidget(info->indexOf(info_output_), hop_table_, 3);
    }
    hop_table_->show();
    // Neither asks for more height than its minimum, so the card stays as tall as the options beside it.
    info_output_->setMinimumHeight(48);
    info_output_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
    ping_view(Lane::left).on_show = [this] { show_hops(); };
    pane_titles_[lane_index(Lane::right)]->setText(HOP_CHART);
    PingView& chart = ping_view(Lane::right);
    chart.empty_note = PICK_HOP;
    chart.activate({});
    chart.toggle();
    show_hops();
}

bool App::hop_view_shown() const
{
    return panel_->hops().active() && controller_->operation() == Operation::ping;
}

void App::show_hops()
{
    if (!hop_view_shown() || !hop_table_)
        return;
    const std::optional<std::string>& selected = ping_view(Lane::left).selected();
    const HopPanel::Path* path = selected ? panel_->hops().path(*selected) : nullptr;
    std::vector<HopTableRow> rows;
    QString note;
    if (path != nullptr && path->table)
    {
        for (const HopStatistics& hop : path->table->hops)
            rows.push_back(table_row(hop));
        note = qt(path->table->note);
    }
    const std::string destination = selected.value_or(std::string());
    info_output_->parentWidget()
        ->parentWidget()
        ->findChild<QLabel*>("card_title")
        ->setText(QStringLiteral("Hops to ") + qt(destination));
    hop_table_->show_rows(qt(destination), std::move(rows), note);
    const auto picked = picked_hops_.find(destination);
    hop_table_->pick(picked == picked_hops_.end() ? std::nullopt : std::optional<int>(picked->second));
    chart_hop(destination);
}

void App::pick_hop(int hop)
{
    const std::optional<std::string>& selected = ping_view(Lane::left).selected();
    if (!selected)
        return;
    picked_hops_[*selected] = hop;
    chart_hop(*selected);
}

// Puts the picked hop of `destination` on the right pane's chart and hands it the samples it lacks.
void App::chart_hop(const std::string& destination)
{
    const auto picked = picked_hops_.find(destination);
    const HopPanel::Path* path = panel_->hops().path(destination);
    const HopStatistics* hop = nullptr;
    if (picked != picked_hops_.end() && path != nullptr && path->table)
        for (const HopStatistics& row : path->table->hops)
            if (row.hop == picked->second)
                hop = &row;
    PingView& chart = ping_view(Lane::right);
    QLabel* title = pane_titles_[lane_index(Lane::right)];
    if (hop == nullptr)
    {
        if (hop_chart_.host.empty())
            return;
        hop_chart_ = {};
        title->setText(HOP_CHART);
        const bool graph = chart.graph_mode();
        chart.activate({});
        if (graph != chart.graph_mode())
            chart.toggle();
        return;
    }
    const std::string host = chart_host(destination, *hop);
    if (host != hop_chart_.host)
    {
        const bool graph = chart.active() ? chart.graph_mode() : true;
        chart.activate({host});
        if (graph)
            chart.toggle();
        hop_chart_ = {host, destination, hop->hop, -1};
        title->setText(HOP_CHART + QStringLiteral(" · ") + qt(host.substr(destination.size() + 4)));
    }
    const auto samples = path->samples.find(hop->hop);
    if (samples == path->samples.end())
        return;
    for (const HopPanel::Sample& sample : samples->second)
        if (sample.sequence > hop_chart_.sequence)
        {
            chart.sample(host, chart_sample(sample, host));
            hop_chart_.sequence = sample.sequence;
        }
}

void App::hops_changed(const std::string& host)
{
    if (!hop_view_shown())
        return;
    const std::optional<std::string>& selected = ping_view(Lane::left).selected();
    if (selected && *selected == host)
        show_hops();
}

} // namespace hopwatch
