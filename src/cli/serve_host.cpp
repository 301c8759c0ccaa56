#include "cli/serve_host.h"

#include "common/path_text.h"
#include "common/user_error.h"
#include "ping/series_color.h"
#include "settings/settings.h"
#include "trace/white_space.h"

#include <algorithm>
#include <array>
#include <exception>

namespace hopwatch
{

namespace fs = std::filesystem;

namespace
{

const std::string ELLIPSIS = "\xE2\x80\xA6";
// The window's label for the gateway lane until the gateway is known.
const std::string DEFAULT_GATEWAY = "Default gateway";
// The chart colours of the window's first series; later series repeat them.

constexpr std::size_t index_of(Lane lane)
{
    return static_cast<std::size_t>(lane);
}

bool flag(const Json& map, const char* key, bool fallback)
{
    const auto item = map.find(key);
    return item != map.end() && item->is_boolean() ? item->get<bool>() : fallback;
}

} // namespace

ServeHost::ServeHost(OperationController& controller, const Json& settings, std::ostream& log)
    : controller_(controller), log_(log)
{
    trace_all_ips_ = setting_flag(settings, "trace_all_ips", false);
    include_local_info_ = setting_flag(settings, "include_local_info", true);
    include_nslookup_ = setting_flag(settings, "include_nslookup", true);
    capture_present_ = controller_.tcp_traceroute_missing().empty();
    enable_tracetcp_ = capture_present_;
    output_folder_ = setting_output_folder(settings);
    lane_status_.fill("Ready");
}

void ServeHost::schedule(std::chrono::milliseconds delay, std::function<void()> task)
{
    timers_.emplace(Clock::now() + delay, std::move(task));
}

int ServeHost::run()
{
    while (!finished_)
    {
        const Clock::time_point now = Clock::now();
        auto wait = std::chrono::milliseconds(250);
        if (!timers_.empty())
            wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - now),
                              std::chrono::milliseconds(0), wait);
        poll(wait);
        while (!finished_ && !timers_.empty() && timers_.begin()->first <= Clock::now())
        {
            std::function<void()> task = std::move(timers_.begin()->second);
            timers_.erase(timers_.begin());
            try
            {
                task();
            }
            catch (const std::exception& failure)
            {
                report_failure(std::string("Background task failed: ") + failure.what());
            }
        }
        if (closing_ && !controller_.running())
            finish();
    }
    return exit_status_;
}

void ServeHost::report_failure(const std::string& text)
{
    std::string line = text;
    std::replace(line.begin(), line.end(), '\n', ' ');
    log_ << line << '\n' << std::flush;
}

void ServeHost::poll(std::chrono::milliseconds wait)
{
    for (const OperationEvent& event : controller_.take_events(256, wait))
        handle(event);
}

void ServeHost::finish()
{
    if (finished_)
        return;
    finished_ = true;
    timers_.clear();
    if (services_)
        services_->shutdown();
}

void ServeHost::quit_application()
{
    closing_ = true;
    if (controller_.running())
        // The loop ends once the stopped run's report is saved.
        stop();
    else
        finish();
}

void ServeHost::stop()
{
    if (!controller_.running())
        return;
    controller_.stop();
    status_ = "Stopping" + ELLIPSIS;
}

void ServeHost::show_window()
{
    throw UserError("Not available in server mode.");
}

void ServeHost::open_output_folder()
{
    throw UserError("Not available in server mode.");
}

HostView ServeHost::view(bool with_panes) const
{
    HostView view;
    view.destinations = std::string(trim_white_space(destinations_));
    view.port = port_;
    view.public_info = public_info_;
    view.trace_all_ips = trace_all_ips_;
    view.include_local_info = include_local_info_;
    view.include_nslookup = include_nslookup_;
    view.enable_tracert = enable_tracert_;
    view.enable_tracetcp = enable_tracetcp_;
    view.capture_present = capture_present_;
    view.status = status_;
    view.lane_status = lane_status_;
    if (with_panes)
    {
        view.outputs = outputs_;
        // Copied by whoever reads the state, on its own thread.
        view.ping = [ping = ping_] {
            const std::scoped_lock guard(ping->lock);
            return ping->state;
        };
        view.ping_revision = ping_revision_;
    }
    return view;
}

void ServeHost::remember_settings()
{
    try
    {
        if (const std::optional<std::string> notice = save_settings(
                output_folder_, trace_all_ips_,
                Json{{"include_local_info", include_local_info_}, {"include_nslookup", include_nslookup_}}))
            status_ = *notice;
    }
    catch (const std::exception& error)
    {
        status_ = std::string("Settings not saved: ") + error.what();
    }
}

void ServeHost::start(const StartFields& fields, const std::optional<std::string>& cloud_job_id)
{
    destinations_ = fields.destinations;
    port_ = fields.port;
    public_info_ = fields.public_info;
    trace_all_ips_ = fields.trace_all_ips;
    enable_tracert_ = fields.enable_tracert;
    enable_tracetcp_ = fields.enable_tracetcp;
    if (fields.include_local_info)
        include_local_info_ = *fields.include_local_info;
    if (fields.include_nslookup)
        include_nslookup_ = *fields.include_nslookup;
    remember_settings();
    if (controller_.running())
        return;

    const std::string waiting = "Waiting" + ELLIPSIS;
    if (fields.operation == Operation::ping)
    {
        PingRequest request;
        request.destinations = OperationController::destination_text_or_default(destinations_);
        request.public_info = public_info_;
        request.include_local_info = include_local_info_;
        request.include_nslookup = include_nslookup_;
        request.output_folder = output_folder_;
        request.cloud_job_id = cloud_job_id;
        if (const std::optional<StartRefused> refused = controller_.start_ping(request))
            throw UserError(refused->message);
        if (public_info_)
        {
            status_ = "Collecting Public IP Info; ping starts after at least 5 seconds" + ELLIPSIS;
            lane_status_[1] = lane_status_[2] = "Waiting for Public IP Info" + ELLIPSIS;
        }
        else
        {
            status_ = "Pinging destinations; finding the default gateway" + ELLIPSIS;
            lane_status_[1] = "Pinging" + ELLIPSIS;
            lane_status_[2] = "Finding default gateway" + ELLIPSIS;
        }
    }
    else
    {
        TraceRequest request;
        request.destinations = OperationController::destination_text_or_default(destinations_);
        request.ports = port_;
        request.public_info = public_info_;
        request.trace_all_ips = trace_all_ips_;
        request.enable_tracert = enable_tracert_;
        request.enable_tracetcp = enable_tracetcp_;
        request.include_local_info = include_local_info_;
        request.include_nslookup = include_nslookup_;
        request.output_folder = output_folder_;
        request.cloud_job_id = cloud_job_id;
        if (const std::optional<StartRefused> refused = controller_.start_trace(request))
            throw UserError(refused->message);
        status_ = "Collecting IP information" + ELLIPSIS;
        lane_status_ = {waiting, enable_tracert_ ? waiting : "Disabled", enable_tracetcp_ ? waiting : "Disabled"};
    }
    destinations_ = OperationController::destination_text_or_default(destinations_);
    outputs_ = {};
    for (auto& lane : ping_hosts_)
        lane.clear();
    {
        const std::scoped_lock guard(ping_->lock);
        ping_->state = Json::object();
    }
    ++ping_revision_;
    if (fields.operation == Operation::ping)
    {
        clear_ping_lane(Lane::left);
        clear_ping_lane(Lane::right);
        for (const std::string& host : controller_.ping_hosts())
            ping_host(Lane::left, host);
        ping_host(Lane::right, DEFAULT_GATEWAY);
    }
}

void ServeHost::apply_import(const Json& imported, const std::string& source)
{
    destinations_ = imported.value("destinations", std::string());
    if (const auto ports = imported.find("ports"); ports != imported.end() && ports->is_string())
        port_ = ports->get<std::string>();
    else if (const auto single = imported.find("port"); single != imported.end() && single->is_number_integer())
        port_ = std::to_string(single->get<int>());
    enable_tracert_ = flag(imported, "enable_tracert", enable_tracert_);
    enable_tracetcp_ = flag(imported, "enable_tracetcp", enable_tracetcp_);
    trace_all_ips_ = flag(imported, "trace_all_ips", trace_all_ips_);
    include_nslookup_ = flag(imported, "include_nslookup", true);
    remember_settings();
    status_ = "Imported destinations and settings from " + source + ". " +
              (flag(imported, "ping_report", false) ? "Use Start Ping to repeat the ping test." : "Ready to start.");
}

void ServeHost::adopt_output_folder(const fs::path& folder)
{
    output_folder_ = folder;
    status_ = "Output Folder: " + path_to_utf8(folder);
    if (!controller_.unsaved_report())
        return;
    const fs::path saved = controller_.save_current_report(output_folder_);
    status_ = "Report saved: " + path_to_utf8(saved);
    log_ << "Saved: " << path_to_utf8(saved) << '\n' << std::flush;
}

void ServeHost::append(Lane lane, const std::string& text)
{
    std::string& pane = outputs_[index_of(lane)];
    pane += text;
    const std::size_t limit = controller_.operation() == Operation::ping ? PING_PANE_LIMIT : TRACE_PANE_LIMIT;
    if (pane.size() <= limit)
        return;
    // Drop whole lines from the front, keeping about three quarters of the limit.
    std::size_t cut = pane.find('\n', pane.size() - limit * 3 / 4);
    cut = cut == std::string::npos ? pane.size() - limit * 3 / 4 : cut + 1;
    pane.erase(0, cut);
}

void ServeHost::clear_ping_lane(Lane lane)
{
    ping_hosts_[index_of(lane)].clear();
    const std::scoped_lock guard(ping_->lock);
    ping_->state[std::string(lane_name(lane))] = Json::array();
    ++ping_revision_;
}

std::size_t ServeHost::ping_host(Lane lane, const std::string& host)
{
    std::vector<PingHost>& hosts = ping_hosts_[index_of(lane)];
    for (std::size_t i = 0; i < hosts.size(); ++i)
        if (hosts[i].host == host)
            return i;
    hosts.push_back(PingHost{host, {}});
    const std::scoped_lock guard(ping_->lock);
    ping_->state[std::string(lane_name(lane))].push_back(Json{{"host", host},
                                                              {"color", series_color(hosts.size() - 1)},
                                                              {"samples", Json::array()},
                                                              {"text", ""},
                                                              {"summary", ""},
                                                              {"outages", 0}});
    ++ping_revision_;
    return hosts.size() - 1;
}

void ServeHost::handle(const OperationEvent& event)
{
    if (const auto* text = std::get_if<LaneText>(&event))
    {
        append(text->lane, text->text);
        // In a ping the left and right panes are charts; a note such as a ping error stays in view.
        if (controller_.operation() == Operation::ping && text->lane != Lane::info)
            append(Lane::info, text->text);
    }
    else if (const auto* status = std::get_if<LaneStatus>(&event))
    {
        lane_status_[index_of(status->lane)] = status->text;
        if (!controller_.stopping())
            status_ =
                (status->text.find("lookup ") != std::string::npos ? "Resolving targets" : "Running diagnostics") +
                ELLIPSIS;
    }
    else if (const auto* ping = std::get_if<PingStatus>(&event))
    {
        if (!controller_.stopping())
            status_ = ping->text;
    }
    else if (const auto* gateway = std::get_if<PingGateway>(&event))
    {
        clear_ping_lane(Lane::right);
        ping_host(Lane::right, gateway->address.value_or(DEFAULT_GATEWAY));
        if (!gateway->address)
        {
            append(Lane::right, "No IPv4 default gateway was found. Destination pings continue.\n");
            lane_status_[index_of(Lane::right)] = "Gateway unavailable";
        }
    }
    else if (const auto* sample = std::get_if<PingSample>(&event))
    {
        const Json& record = *sample->record;
        const std::size_t index = ping_host(sample->lane, record.value("host", std::string()));
        const std::string text = record.value("text", std::string());
        // The host's own figures, for its tab.
        std::optional<std::pair<std::string, std::size_t>> figures;
        if (const std::shared_ptr<PingRunner> runner = controller_.ping_runner())
        {
            lane_status_[index_of(sample->lane)] = runner->progress_summary(lane_name(sample->lane));
            const std::string key = record.value("key", std::string());
            figures.emplace(runner->target_summary(key), runner->outage_total(key));
        }
        {
            const std::scoped_lock guard(ping_->lock);
            Json& entry = ping_->state[std::string(lane_name(sample->lane))][index];
            std::deque<std::size_t>& sizes = ping_hosts_[index_of(sample->lane)][index].text_sizes;
            Json& samples = entry["samples"];
            std::string& kept_text = entry["text"].get_ref<std::string&>();
            samples.push_back(Json::array(
                {record.value("sequence", Json()), record.value("short_time", Json()), record.value("ms", Json())}));
            kept_text += text;
            sizes.push_back(text.size());
            if (samples.size() > SAMPLES_PER_HOST)
            {
                samples.erase(samples.begin());
                kept_text.erase(0, sizes.front());
                sizes.pop_front();
            }
            if (figures)
            {
                entry["summary"] = figures->first;
                entry["outages"] = figures->second;
            }
        }
        ++ping_revision_;
        append(sample->lane, text);
        if (!controller_.stopping())
            status_ = "Ping running \xE2\x80\x94 Stop Ping saves the complete output.";
    }
    else if (const auto* ended = std::get_if<RunEnded>(&event))
    {
        lane_status_ = ended->lane_status;
        const std::string state(ended->state());
        const std::string failures = " (" + std::to_string(ended->failures) + " command errors/skips).";
        if (ended->saved)
        {
            status_ = state + failures + " Saved: " + path_to_utf8(*ended->saved);
            log_ << state << failures << "\nSaved: " << path_to_utf8(*ended->saved) << '\n' << std::flush;
            if (services_)
                services_->run_ended(*ended);
            return;
        }
        status_ = state + ". Save failed: " + ended->save_error +
                  ". Use Settings > Output to choose another folder and retry.";
        if (services_)
            services_->run_ended(*ended);
        log_ << state << failures << "\nSave failed: " << ended->save_error << '\n' << std::flush;
        if (closing_)
            exit_status_ = 1;
    }
}

} // namespace hopwatch
