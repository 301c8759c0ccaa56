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

} // namespace

// Built on first use, also from const readers: the window opens without the views, and an idle view shows
// nothing but its disabled toggle, which the pane sets up itself.
PingView& App::build_ping_view(Lane lane) const
{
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
    App* self = const_cast<App*>(this);
    // A child, so that it can be found by name; the pointer here still deletes it first.
    view = std::make_unique<PingView>(pane, self);
    view->setObjectName(lane == Lane::right ? QStringLiteral("ping_view_right") : QStringLiteral("ping_view_left"));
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

void App::start_ping(bool remote, std::optional<std::string> job_id)
{
    if (controller_->running())
        return;
    refused(panel_->start(Operation::ping, std::move(job_id)), remote, START_PING_TITLE);
}

void App::handle(const PingGateway& event)
{
    // With every hop the right pane charts a hop; the gateway is the first hop of the table.
    if (hop_view_shown())
        return;
    PingView& view = ping_view(Lane::right);
    const bool graph = view.graph_mode();
    const std::string host = event.address.value_or(std::string(DEFAULT_GATEWAY));
    view.activate({host});
    if (graph)
        view.toggle();
    if (!event.address)
        view.append(host, "No IPv4 default gateway was found. Destination pings continue.\n");
}

void App::handle(const PingSample& event)
{
    ping_view(event.lane).sample(event.host, event);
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

} // namespace hopwatch
