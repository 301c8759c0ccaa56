// Continuous ping from the window: start, the control thread, ping events and the browser state.
#include "desktop/app.h"

#include "common/user_error.h"
#include "desktop/app_parts.h"
#include "desktop/ping_view.h"
#include "desktop/tooltip.h"
#include "trace/destinations.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QToolButton>

#include <exception>
#include <set>
#include <thread>

namespace hopwatch
{

namespace fs = std::filesystem;

namespace
{

const QString START_PING_TITLE = QStringLiteral("Start Ping");
constexpr std::size_t MAX_PING_HOSTS = 64;
constexpr int HIDDEN_OUTPUT_LINES = 2000;

QString qt(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The control thread: everything it touches is shared with the window, so it may outlive it.
void ping_control(const std::shared_ptr<PingRunner>& runner, const std::shared_ptr<Event>& stop,
                  const std::shared_ptr<Queue<WindowEvent>>& events, const std::vector<std::string>& hosts,
                  const PingRunOptions& options)
{
    try
    {
        const std::string error = failure_text([&] { runner->run(hosts, options); });
        if (!error.empty())
        {
            stop->set();
            const std::string note = "[Ping error: " + error + "]";
            runner->write("\n" + note + "\n");
            runner->add_failure();
            events->push({"left", note + "\n"});
        }
    }
    catch (...)
    {
        // Even a failed note must not keep the window waiting for the end.
    }
    events->push({"done", runner->failures()});
}

// Appends without scrolling: the box is hidden behind the view and only read.
void append_hidden(QPlainTextEdit* box, const QString& text)
{
    QTextCursor cursor(box->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
    trim_text(box, HIDDEN_OUTPUT_LINES);
}

} // namespace

void App::build_ping_views()
{
    for (const std::string lane : {"left", "right"})
    {
        PingPane pane{outputs.at(lane)->parentWidget(),
                      pane_headers.at(lane),
                      outputs.at(lane),
                      graph_toggles.at(lane),
                      pane_titles.at(lane),
                      [](QWidget* widget, const QString& text) { new Tooltip(widget, text); }};
        ping_views[lane] = std::make_unique<PingView>(pane);
    }
}

void App::toggle_ping()
{
    if (running)
    {
        if (operation == "ping")
            stop();
        return;
    }
    start_ping();
}

void App::start_ping(bool remote, std::optional<std::string> job_id)
{
    if (running)
        return;
    std::vector<std::string> hosts;
    try
    {
        if (const std::string missing = missing_programs(); !missing.empty())
            throw UserError(missing);
        std::set<std::string> seen;
        for (const Destination& destination : parse_targets(destination_input().toStdString(), Json(443)))
            if (seen.insert(destination.host).second)
                hosts.push_back(destination.host);
        if (hosts.size() > MAX_PING_HOSTS)
            throw UserError("Enter up to 64 different ping destinations per run.");
        check_writable(output_folder);
    }
    catch (const std::exception& error)
    {
        if (remote)
            throw UserError(error.what());
        dialogs().message(MessageKind::error, START_PING_TITLE, qt(error.what()));
        return;
    }

    set_operation("ping", hosts);
    run_output_folder = output_folder;
    first_target = hosts.front();
    cloud_job_id = std::move(job_id);
    unsaved_report = false;
    stop_event.clear();

    auto runner = std::make_shared<PingRunner>(
        stop_flag,
        [queue = event_queue](const std::string& kind, const Json& value) {
            queue->push({kind, value});
        },
        probe_factory_ ? probe_factory_ : native_probe_factory(), resolver_ ? resolver_ : native_resolver());
    set_ping_runner(runner);
    for (const auto& [lane, box] : outputs)
        box->clear();
    running = true;
    import_button->setEnabled(false);
    update_trace_button();

    PingRunOptions options;
    options.public_info = public_info();
    options.include_local_info = include_local_info();
    options.include_nslookup = include_nslookup();
    options.collector_factory = ping_collector_ ? ping_collector_ : trace_collector_factory(commands_);
    options.interval = ping_interval_;
    if (options.public_info)
    {
        set_status(QStringLiteral("Collecting Public IP Info; ping starts after at least 5 seconds…"));
        lane_status.at("left")->setText(QStringLiteral("Waiting for Public IP Info…"));
        lane_status.at("right")->setText(QStringLiteral("Waiting for Public IP Info…"));
    }
    else
    {
        set_status(QStringLiteral("Pinging destinations; finding the default gateway…"));
        lane_status.at("left")->setText(QStringLiteral("Pinging…"));
        lane_status.at("right")->setText(QStringLiteral("Finding default gateway…"));
    }
    std::thread([runner, stop = stop_flag, queue = event_queue, hosts = std::move(hosts),
                 options = std::move(options)] {
        ping_control(runner, stop, queue, hosts, options);
    }).detach();
}

void App::handle_ping_event(const std::string& kind, const Json& value)
{
    if (kind == "ping_status")
    {
        if (!stop_event.is_set())
            set_status(qt(value.get<std::string>()));
    }
    else if (kind == "ping_gateway")
    {
        PingView& view = *ping_views.at("right");
        const bool graph = view.graph_mode();
        const std::string host = value.is_string() ? value.get<std::string>() : std::string(DEFAULT_GATEWAY);
        view.activate({host});
        if (graph)
            view.toggle();
        if (!value.is_string())
        {
            view.append(host, "No IPv4 default gateway was found. Destination pings continue.\n");
            lane_status.at("right")->setText(QStringLiteral("Gateway unavailable"));
        }
    }
    else if (kind == "ping_sample")
    {
        const std::string lane = value.value("key", std::string()) == GATEWAY ? "right" : "left";
        ping_views.at(lane)->sample(value.value("host", std::string()), value);
        append_hidden(outputs.at(lane), qt(value.value("text", std::string())));
        if (const std::shared_ptr<PingRunner> runner = current_ping_runner())
            lane_status.at(lane)->setText(qt(runner->progress_summary(lane)));
        if (!stop_event.is_set())
            set_status(QStringLiteral("Ping running — Stop Ping saves the complete output."));
    }
}

Json App::browser_ping_state() const
{
    Json state = Json::object();
    if (operation != "ping")
        return state;
    for (const char* lane : {"left", "right"})
    {
        const PingView& view = *ping_views.at(lane);
        Json entries = Json::array();
        for (const std::string& host : view.hosts())
        {
            Json samples = Json::array();
            std::string text;
            for (const PingView::Record& shared : view.series(host))
            {
                const Json& record = *shared;
                samples.push_back(Json::array({record.value("sequence", Json()), record.value("short_time", Json()),
                                               record.value("ms", Json())}));
                text += record.value("text", std::string());
            }
            Json entry = Json::object();
            entry["host"] = host;
            entry["color"] = view.color(host);
            entry["samples"] = std::move(samples);
            entry["text"] = std::move(text);
            entries.push_back(std::move(entry));
        }
        state[lane] = std::move(entries);
    }
    return state;
}

std::shared_ptr<PingRunner> App::current_ping_runner() const
{
    std::lock_guard lock(runner_mutex_);
    return ping_runner_;
}

void App::set_ping_runner(std::shared_ptr<PingRunner> runner)
{
    std::shared_ptr<Runner> tracer;
    std::lock_guard lock(runner_mutex_);
    ping_runner_.swap(runner);
    runner_.swap(tracer);
}

} // namespace hopwatch
