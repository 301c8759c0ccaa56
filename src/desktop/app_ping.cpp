// Continuous ping in the window: start, ping events and the browser state.
#include "desktop/app.h"

#include "desktop/ping_view.h"
#include "desktop/qt_text.h"
#include "desktop/tooltip.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QToolButton>

namespace hopwatch
{

namespace
{

const QString START_PING_TITLE = QStringLiteral("Start Ping");
// Limit handed to trim_text after each insert, because a continuous ping adds text for as long as
// it runs.
constexpr int HIDDEN_OUTPUT_LINES = 2000;

// Appends without scrolling: the box is hidden behind the view and only read.
void append_hidden(QPlainTextEdit* box, const QString& text)
{
    // A cursor made from the document is separate from the box's own, so inserting here leaves the
    // box's cursor and selection alone.
    QTextCursor cursor(box->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
    trim_text(box, HIDDEN_OUTPUT_LINES);
}

} // namespace

// Built on first use, also from const readers: the window opens without the views, and an idle view shows
// nothing but its disabled toggle, which the pane sets up itself.
PingView& App::build_ping_view(Lane lane) const
{
    // A lane other than right counts as left, so Lane::info also gets the left view. This comes
    // before the index is taken, and the callbacks below capture the corrected lane.
    lane = lane == Lane::right ? Lane::right : Lane::left;
    const std::size_t index = lane_index(lane);
    std::unique_ptr<PingView>& view = ping_views_.at(index);
    if (view)
        return *view;
    PingPane pane{outputs_[index]->parentWidget(),
                  pane_headers_[index],
                  outputs_[index],
                  graph_toggles_[index],
                  pane_titles_[index],
                  [](QWidget* widget, std::function<QString()> text) { new Tooltip(widget, std::move(text)); }};
    view = std::make_unique<PingView>(pane);
    // The const readers may build the view too, but its callbacks outlive this call and on_failure
    // has to set the status, so they hold a non-const pointer to the window.
    App* self = const_cast<App*>(this);
    view->summary = [self, lane](const std::string& host) { return self->ping_summary(lane, host); };
    // The chart's history store failing does not stop the run; the report stays complete.
    view->on_failure = [self](const std::string& why) {
        self->set_status(qt("Chart history failed: " + why + ". The ping goes on and its report stays complete."));
    };
    return *view;
}

const PingView& App::ping_view(Lane lane) const
{
    return build_ping_view(lane);
}

PingView& App::ping_view(Lane lane)
{
    return build_ping_view(lane);
}

// Stops a running ping and starts one when nothing runs. While a trace runs it does nothing, so
// the ping button cannot end a trace.
void App::toggle_ping()
{
    if (controller_->running())
    {
        if (controller_->operation() == Operation::ping)
            stop();
        return;
    }
    start_ping();
}

// Gathers the request from the window's boxes, not from parameters; start_request fills those
// boxes first when the start comes from elsewhere. With remote set, a refusal leaves as a
// UserError.
void App::start_ping(bool remote, std::optional<std::string> job_id)
{
    if (controller_->running())
        return;
    PingRequest request;
    request.destinations = utf8(destination_input());
    request.public_info = public_info();
    request.include_local_info = include_local_info();
    request.include_nslookup = include_nslookup();
    request.output_folder = output_folder_;
    request.cloud_job_id = std::move(job_id);
    // Nothing in the window has been cleared yet, so a refused start keeps the previous output on
    // screen.
    if (refused(controller_->start_ping(request), remote, START_PING_TITLE))
        return;

    // Only after the controller accepted the start, since the hosts for the left view are read
    // back from it.
    set_operation(Operation::ping, controller_->ping_hosts());
    for (QPlainTextEdit* box : outputs_)
        box->clear();
    import_button_->setEnabled(false);
    update_trace_button();
    QLabel* left = lane_status_[lane_index(Lane::left)];
    QLabel* right = lane_status_[lane_index(Lane::right)];
    if (request.public_info)
    {
        set_status(QStringLiteral("Collecting Public IP Info; ping starts after at least 5 seconds…"));
        left->setText(QStringLiteral("Waiting for Public IP Info…"));
        right->setText(QStringLiteral("Waiting for Public IP Info…"));
    }
    else
    {
        set_status(QStringLiteral("Pinging destinations; finding the default gateway…"));
        left->setText(QStringLiteral("Pinging…"));
        right->setText(QStringLiteral("Finding default gateway…"));
    }
}

void App::handle(const PingStatus& event)
{
    // Once a stop was asked for, the "Stopping…" status stays until the run ends.
    if (!controller_->stopping())
        set_status(qt(event.text));
}

void App::handle(const PingGateway& event)
{
    PingView& view = ping_view(Lane::right);
    // Read before activate replaces the host and toggled again after it, so a pane that was
    // showing the graph goes back to it.
    const bool graph = view.graph_mode();
    // Without an address the name stays the DEFAULT_GATEWAY placeholder that set_operation
    // activated, and the note below is filed under it.
    const std::string host = event.address.value_or(std::string(DEFAULT_GATEWAY));
    view.activate({host});
    if (graph)
        view.toggle();
    if (!event.address)
    {
        view.append(host, "No IPv4 default gateway was found. Destination pings continue.\n");
        lane_status_[lane_index(Lane::right)]->setText(QStringLiteral("Gateway unavailable"));
    }
}

// Feeds one record to three places: the lane's view, which shares the record's pointer, the hidden
// output box, which gets its text, and the lane's status line, which gets the runner's running
// totals.
void App::handle(const PingSample& event)
{
    const Json& record = *event.record;
    const std::size_t index = lane_index(event.lane);
    ping_view(event.lane).sample(record.value("host", std::string()), event.record);
    append_hidden(outputs_[index], qt(record.value("text", std::string())));
    if (const std::shared_ptr<PingRunner> runner = controller_->ping_runner())
        lane_status_[index]->setText(qt(runner->progress_summary(lane_name(event.lane))));
    if (!controller_->stopping())
        set_status(QStringLiteral("Ping running — Stop Ping saves the complete output."));
}

std::string App::ping_summary(Lane lane, const std::string& host) const
{
    const std::shared_ptr<PingRunner> runner = controller_->ping_runner();
    if (!runner || controller_->operation() != Operation::ping)
        return {};
    // The right lane is looked up under GATEWAY whatever host is passed, because the host its view
    // shows changes from the placeholder to an address during the run.
    return runner->target_summary(lane == Lane::right ? std::string(GATEWAY) : host);
}

std::size_t App::ping_outages(Lane lane, const std::string& host) const
{
    const std::shared_ptr<PingRunner> runner = controller_->ping_runner();
    if (!runner || controller_->operation() != Operation::ping)
        return 0;
    return runner->outage_total(lane == Lane::right ? std::string(GATEWAY) : host);
}

// Gives an empty object unless the operation is a ping. Otherwise each of the two lanes' names
// maps to an array with one entry per host, in the order of the view's hosts.
Json App::browser_ping_state() const
{
    Json state = Json::object();
    if (controller_->operation() != Operation::ping)
        return state;
    for (const Lane lane : {Lane::left, Lane::right})
    {
        const PingView& view = ping_view(lane);
        Json entries = Json::array();
        for (const std::string& host : view.hosts())
        {
            Json samples = Json::array();
            // Joined from the same records as the samples, so text and chart cover the same
            // stretch of the run, whatever the hidden box has trimmed.
            std::string text;
            for (const PingView::Record& shared : view.series(host))
            {
                const Json& record = *shared;
                // A sample is a triple of sequence, time and milliseconds. A missing key becomes
                // null and keeps its place: a record with sequence 7 and no "ms" gives [7, time,
                // null].
                samples.push_back(Json::array({record.value("sequence", Json()), record.value("short_time", Json()),
                                               record.value("ms", Json())}));
                text += record.value("text", std::string());
            }
            Json entry = Json::object();
            entry["host"] = host;
            entry["color"] = view.color(host);
            entry["samples"] = std::move(samples);
            entry["text"] = std::move(text);
            entry["summary"] = ping_summary(lane, host);
            entry["outages"] = ping_outages(lane, host);
            entries.push_back(std::move(entry));
        }
        state[std::string(lane_name(lane))] = std::move(entries);
    }
    return state;
}

} // namespace hopwatch
