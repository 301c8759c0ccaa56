/*
 * Holds what a run shows: the form, the status lines, the text panes and the ping state. Edits and
 * requests change the form, `start` hands it to the controller, `begin_run` empties the old
 * results, and `handle` then passes each operation event to the matching `take`. A step updates
 * the state, raises a revision and tells the observer; pane and ping changes also go to the change
 * log in the order a reader has to apply them. The ping state is shared with other threads, so it
 * is changed and logged under one lock.
 */
#include "session/run_panel.h"

#include "common/path_text.h"
#include "common/user_error.h"
#include "ping/series_color.h"
#include "settings/settings.h"
#include "trace/diagnostic_commands.h"
#include "trace/white_space.h"

#include <chrono>
#include <exception>
#include <utility>

namespace hopwatch
{

namespace fs = std::filesystem;

namespace
{

const std::string ELLIPSIS = "\xE2\x80\xA6";
const std::string READY = "Ready";
// The gateway lane's one host until the gateway is known.
const std::string DEFAULT_GATEWAY = "Default gateway";

// The lane's numeric value is its place in the status, pane and ping host arrays, so the enum's
// values have to stay within their size.
constexpr std::size_t index_of(Lane lane)
{
    return static_cast<std::size_t>(lane);
}

// A value that is missing or not a boolean gives `fallback`, so odd input does not throw.
bool flag(const Json& map, std::string_view key, bool fallback)
{
    const auto item = map.find(key);
    return item != map.end() && item->is_boolean() ? item->get<bool>() : fallback;
}

} // namespace

// The JSON sits behind a shared pointer, so copying the function is cheap; each call returns its
// own copy.
std::function<Json()> fixed_ping_part(Json ping)
{
    return [ping = std::make_shared<const Json>(std::move(ping))] { return *ping; };
}

RunPanel::RunPanel(OperationController& controller, const Json& settings, SaveSettings save)
    : controller_(controller), save_(std::move(save)), observer_(&no_observer_)
{
    // Without a save function from the caller, settings go to the program's own settings store.
    if (!save_)
        save_ = [](const fs::path& folder, const OptionFlags& flags, const Json& extra) {
            return save_settings(folder, flags, extra);
        };
    form_.flags = remembered_flags(settings);
    form_.jobs = setting_trace_jobs(settings);
    capture_present_ = controller_.tcp_traceroute_missing().empty();
    // Set after the remembered flags, so whether TCP traceroutes can run here decides the flag at
    // start-up, whatever was saved.
    form_.flags[OptionFlag::enable_tracetcp] = capture_present_;
    output_folder_ = setting_output_folder(settings);
    lane_status_.fill(READY);
}

void RunPanel::set_observer(PanelObserver* observer)
{
    // Null selects the built-in observer that stands in for none, so the other methods can call
    // `observer_` without a test.
    observer_ = observer ? observer : &no_observer_;
}

const std::string& RunPanel::lane_status(Lane lane) const
{
    return lane_status_[index_of(lane)];
}

const std::string& RunPanel::pane(Lane lane) const
{
    return panes_[index_of(lane)];
}

void RunPanel::changed()
{
    ++revision_;
}

HostView RunPanel::view(bool with_panes) const
{
    HostView view;
    view.form = form_;
    // Trimmed in the copy alone; the form keeps the text as typed, so spaces do not vanish while
    // someone is editing.
    view.form.destinations = std::string(trim_white_space(form_.destinations));
    view.capture_present = capture_present_;
    view.status = status_;
    view.lane_status = lane_status_;
    // Without panes the view leaves the outputs and the ping and hop readers at their defaults,
    // which spares copying the long texts.
    if (with_panes)
    {
        view.outputs = panes_;
        // Copied by whoever reads the state, on its own thread.
        view.ping = [ping = ping_] {
            const std::scoped_lock guard(ping->lock);
            return ping->state;
        };
        view.ping_revision = ping_revision_;
        view.hops = hops_.part();
        view.hops_revision = hops_.revision();
    }
    return view;
}

// The ping lock is held while the revision is read, and ping changes are logged under that same
// lock. The pair therefore fits together: a reader that continues from this revision neither
// misses a sample nor gets one twice. The order is the ping lock first, then the log's own.
std::function<std::pair<Json, std::uint64_t>()> RunPanel::ping_at_revision() const
{
    return [ping = ping_, changes = changes_] {
        const std::scoped_lock guard(ping->lock);
        return std::pair<Json, std::uint64_t>(ping->state, changes->revision());
    };
}

void RunPanel::edit_destinations(const std::string& text)
{
    // Unchanged text raises no revision and no call, which also ends the echo when an observer
    // writes the same text back.
    if (form_.destinations == text)
        return;
    form_.destinations = text;
    changed();
    observer_->form_changed();
}

void RunPanel::edit_port(const std::string& text)
{
    if (form_.port == text)
        return;
    form_.port = text;
    changed();
    observer_->form_changed();
}

void RunPanel::edit_flag(OptionFlag which, bool on)
{
    bool& field = form_.flags[which];
    if (field == on)
        return;
    field = on;
    changed();
    observer_->form_changed();
    // Flags that are not remembered change just the form and cause no write of the settings.
    if (option_flag(which).remembered != Remembered::no)
        remember_settings();
}

void RunPanel::set_capture_present(bool present)
{
    if (capture_present_ == present)
        return;
    capture_present_ = present;
    changed();
}

void RunPanel::show_status(const std::string& text)
{
    status_ = text;
    changed();
    observer_->status_changed();
}

void RunPanel::set_lane_status(Lane lane, const std::string& text)
{
    lane_status_[index_of(lane)] = text;
    changed();
    observer_->lane_status_changed(lane);
}

void RunPanel::show_error(const std::string& title, const std::string& text, const std::string& status_prefix)
{
    // The observer answers whether it showed the error; if it did not, the status line carries it,
    // with the prefix in place of the title.
    if (!observer_->show_error(title, text))
        show_status(status_prefix + text);
}

void RunPanel::remember_settings()
{
    // A failed save is reported and goes no further, so an edit or a start that led here still
    // takes effect.
    try
    {
        if (const std::optional<std::string> notice =
                save_(output_folder_, form_.flags, changed_flag_settings(form_.flags)))
            show_status(*notice);
    }
    catch (const std::exception& error)
    {
        show_error("Settings not saved", error.what(), "Settings not saved: ");
    }
}

std::optional<StartRefused> RunPanel::start(Operation operation, std::optional<std::string> cloud_job_id)
{
    // No value means "not refused", and that covers a call during a run as well, which changes
    // nothing.
    if (controller_.running())
        return std::nullopt;
    // The text that will be used is written back to the form, so what is shown matches what runs.
    edit_destinations(OperationController::destination_text_or_default(form_.destinations));
    std::optional<StartRefused> refused;
    if (operation == Operation::ping)
    {
        PingRequest request;
        request.destinations = form_.destinations;
        request.flags = form_.flags;
        request.output_folder = output_folder_;
        request.cloud_job_id = std::move(cloud_job_id);
        refused = controller_.start_ping(request);
    }
    else
    {
        TraceRequest request;
        request.destinations = form_.destinations;
        request.ports = form_.port;
        request.flags = form_.flags;
        request.jobs = form_.jobs;
        request.output_folder = output_folder_;
        request.cloud_job_id = std::move(cloud_job_id);
        refused = controller_.start_trace(request);
    }
    // The old results are cleared after the controller has accepted the run; a refused start
    // leaves them on view.
    if (!refused)
        begin_run(operation);
    return refused;
}

// Puts everything into its starting state before the first event is taken. Each clearing is logged
// as well, so a browser that follows the changes empties the same things at the same point.
void RunPanel::begin_run(Operation operation)
{
    panes_ = {};
    changes_->push(Json{{"panes", "clear"}});
    for (auto& lane : ping_hosts_)
        lane.clear();
    {
        // State and log entry change under one lock, so `ping_at_revision` cannot pair the old
        // state with the new revision.
        const std::scoped_lock guard(ping_->lock);
        ping_->state = Json::object();
        changes_->push(Json{{"ping", "reset"}});
    }
    ++ping_revision_;
    hops_.begin(operation == Operation::ping && form_.flags[OptionFlag::every_hop], controller_.ping_hosts());
    // `part()` returns a function, and the second pair of brackets calls it for a copy of the part
    // that `begin` has just built.
    changes_->push(Json{{"hop_paths", hops_.part()()}});
    changed();
    observer_->panes_cleared();
    const std::string waiting = "Waiting" + ELLIPSIS;
    if (operation == Operation::trace)
    {
        set_lane_status(Lane::info, waiting);
        set_lane_status(Lane::left, form_.flags[OptionFlag::enable_tracert] ? waiting : "Disabled");
        set_lane_status(Lane::right, form_.flags[OptionFlag::enable_tracetcp] ? waiting : "Disabled");
        observer_->run_started(operation);
        show_status("Collecting IP information" + ELLIPSIS);
        return;
    }
    // The reset left an object without lanes; this gives both lanes their array before hosts are
    // added.
    clear_ping_lane(Lane::left);
    clear_ping_lane(Lane::right);
    for (const std::string& host : controller_.ping_hosts())
        ping_host(Lane::left, host);
    // Holds the place in the gateway lane until a `PingGateway` event replaces it.
    ping_host(Lane::right, DEFAULT_GATEWAY);
    observer_->run_started(operation);
    // With public information wanted, pinging starts later, so the status lines name that wait
    // first.
    if (form_.flags[OptionFlag::public_info])
    {
        show_status("Collecting Public IP Info; ping starts after at least 5 seconds" + ELLIPSIS);
        set_lane_status(Lane::left, "Waiting for Public IP Info" + ELLIPSIS);
        set_lane_status(Lane::right, "Waiting for Public IP Info" + ELLIPSIS);
    }
    else
    {
        show_status("Pinging destinations; finding the default gateway" + ELLIPSIS);
        set_lane_status(Lane::left, "Pinging" + ELLIPSIS);
        set_lane_status(Lane::right, "Finding default gateway" + ELLIPSIS);
    }
}

void RunPanel::start_request(const StartFields& fields, const std::optional<std::string>& cloud_job_id)
{
    // Written straight to the form and not through the edit methods, so many fields cause one
    // notification and one save.
    form_.destinations = fields.destinations;
    form_.port = fields.port;
    // A flag without a value was not in the request and keeps its setting in the form.
    for (const OptionFlagInfo& info : OPTION_FLAGS)
        if (const std::optional<bool>& given = fields.flag(info.flag))
            form_.flags[info.flag] = *given;
    changed();
    observer_->form_changed();
    remember_settings();
    // The form and the settings keep the requested values even when the start is refused.
    if (const std::optional<StartRefused> refused = start(fields.operation, cloud_job_id))
        throw UserError(refused->message);
}

void RunPanel::stop()
{
    if (!controller_.running())
        return;
    controller_.stop();
    show_status("Stopping" + ELLIPSIS);
    observer_->stopping();
}

void RunPanel::apply_import(const Json& imported, const std::string& source)
{
    // Destinations missing from the import empty the field, unlike a missing port, which leaves
    // the form's port alone.
    form_.destinations = imported.value("destinations", std::string());
    // A text under "ports" wins; otherwise a whole number under "port" is used, so 443 becomes
    // "443". Other types are passed over.
    if (const auto ports = imported.find("ports"); ports != imported.end() && ports->is_string())
        form_.port = ports->get<std::string>();
    else if (const auto single = imported.find("port"); single != imported.end() && single->is_number_integer())
        form_.port = std::to_string(single->get<int>());
    // TCP traceroutes are set even while they cannot run here: the next start says what is missing.
    for (const OptionFlagInfo& info : OPTION_FLAGS)
        if (info.report_sign != ReportSign::none)
            form_.flags[info.flag] =
                flag(imported, info.key, info.absent_import_resets ? info.on_by_default : form_.flags[info.flag]);
    changed();
    observer_->form_changed();
    remember_settings();
    show_status("Imported destinations and settings from " + source + ". " +
                (flag(imported, "ping_report", false) ? "Use Start Ping to repeat the ping test." : "Ready to start."));
}

void RunPanel::adopt_output_folder(const fs::path& folder)
{
    output_folder_ = folder;
    show_status("Output Folder: " + path_to_utf8(folder));
    // With nothing unsaved the new folder just applies to later reports.
    if (!controller_.unsaved_report())
        return;
    // A failure throws from here before the status says "saved"; `set_output_folder` turns it into
    // a shown error.
    const fs::path saved = controller_.save_current_report(output_folder_);
    show_status("Report saved: " + path_to_utf8(saved));
    observer_->report_saved(saved);
}

void RunPanel::set_output_folder(const fs::path& folder)
{
    // Set before the save because `remember_settings` writes this member. The folder is thus
    // remembered even if storing the report in it fails afterwards.
    output_folder_ = folder;
    remember_settings();
    try
    {
        adopt_output_folder(folder);
    }
    catch (const std::exception& error)
    {
        show_error("Report not saved", error.what(), "Report not saved: ");
    }
}

void RunPanel::handle(const OperationEvent& event)
{
    // The overload is picked at compile time from the event's type, so a new event type needs a
    // `take` that accepts it.
    std::visit([this](const auto& item) { take(item); }, event);
}

void RunPanel::append(Lane lane, const std::string& text)
{
    std::string& pane = panes_[index_of(lane)];
    pane += text;
    const std::string name(lane_name(lane));
    // For a ping sample, `add_sample` has already logged this text. Marking that entry spares
    // sending it twice; other text gets an entry of its own.
    if (!changes_->mark_sample_in_pane(name, text))
        changes_->push(Json{{"pane", name}, {"append", text}});
    const std::size_t limit = controller_.operation() == Operation::ping ? PING_PANE_LIMIT : TRACE_PANE_LIMIT;
    if (pane.size() > limit)
    {
        // Drop whole lines from the front, keeping about three quarters of the limit.
        std::size_t cut = pane.find('\n', pane.size() - limit * 3 / 4);
        // With a limit of 1000 and a pane of 1010 bytes, the search starts at 260. A line end at
        // 300 makes the cut 301 and leaves 709 bytes; without a line end the cut is 260 and leaves
        // 750.
        cut = cut == std::string::npos ? pane.size() - limit * 3 / 4 : cut + 1;
        pane.erase(0, cut);
        // Logged after the append, because the byte count refers to the pane with the new text
        // already in it.
        changes_->push(Json{{"pane", name}, {"drop", cut}});
    }
    changed();
    observer_->pane_appended(lane, text);
}

void RunPanel::take(const LaneText& event)
{
    append(event.lane, event.text);
    // In a ping the left and right panes are charts; a note such as a ping error stays in view.
    if (controller_.operation() == Operation::ping && event.lane != Lane::info)
        append(Lane::info, event.text);
}

void RunPanel::take(const LaneStatus& event)
{
    set_lane_status(event.lane, event.text);
    // During a stop the "Stopping" line stays, although late events still update their lanes. The
    // wording depends on whether the lane's text contains "lookup ".
    if (!controller_.stopping())
        show_status((event.text.find("lookup ") != std::string::npos ? "Resolving targets" : "Running diagnostics") +
                    ELLIPSIS);
}

void RunPanel::take(const PingStatus& event)
{
    if (!controller_.stopping())
        show_status(event.text);
}

void RunPanel::take(const PingGateway& event)
{
    // Empties the lane first, so the placeholder does not stay beside the real address. Without an
    // address the placeholder is added again.
    clear_ping_lane(Lane::right);
    ping_host(Lane::right, event.address.value_or(DEFAULT_GATEWAY));
    if (!event.address)
    {
        append(Lane::right, "No IPv4 default gateway was found. Destination pings continue.\n");
        set_lane_status(Lane::right, "Gateway unavailable");
    }
}

void RunPanel::take(const PingSample& event)
{
    // The sample has to be logged before its text is appended, since `append` can mark just the
    // latest change. `ping_host` adds a host that is not in the lane yet and returns its index.
    add_sample(event.lane, ping_host(event.lane, event.host), event);
    append(event.lane, event.text);
    if (!controller_.stopping())
        show_status("Ping running \xE2\x80\x94 Stop Ping saves the complete output.");
}

namespace
{

Json sample_change(Lane lane, std::size_t index, const Json& sample, const std::string& text)
{
    // Wall-clock time as milliseconds since 1970, taken when the change is built and not when the
    // ping was sent.
    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return Json{{"ping", std::string(lane_name(lane))}, {"host", index}, {"sample", sample}, {"text", text},
                {"at", at.count()}};
}

} // namespace

void RunPanel::add_sample(Lane lane, std::size_t index, const PingSample& sample)
{
    const std::string& text = sample.text;
    // The host's own figures, for its tab.
    std::optional<std::pair<std::string, std::size_t>> figures;
    // Done before the ping lock is taken: `set_lane_status` calls the observer, which would block
    // itself if it copied the ping state under that lock. Without a runner the earlier figures
    // stay.
    if (const std::shared_ptr<PingRunner> runner = controller_.ping_runner())
    {
        set_lane_status(lane, runner->progress_summary(lane_name(lane)));
        const std::string& key = sample.key;
        figures.emplace(runner->target_summary(key), runner->outage_total(key));
    }
    {
        const std::scoped_lock guard(ping_->lock);
        Json& entry = ping_->state[std::string(lane_name(lane))][index];
        // Holds one byte count per kept sample, in the same order, so the text that belongs to the
        // oldest sample can be cut off exactly.
        std::deque<std::size_t>& sizes = ping_hosts_[index_of(lane)][index].text_sizes;
        Json& samples = entry["samples"];
        std::string& kept_text = entry["text"].get_ref<std::string&>();
        samples.push_back(Json::array({sample.sequence, sample.short_time, sample.ms ? Json(*sample.ms) : Json()}));
        kept_text += text;
        sizes.push_back(text.size());
        // Copies the new sample now, before the removal below shifts the array.
        Json change = sample_change(lane, index, samples.back(), text);
        // If the oldest sample's text has 40 bytes, one sample and 40 bytes go from the front, and
        // "drop" tells readers to do the same. The array, the text and the sizes have to shrink
        // together.
        if (samples.size() > SAMPLES_PER_HOST)
        {
            change["drop"] = sizes.front();
            samples.erase(samples.begin());
            kept_text.erase(0, sizes.front());
            sizes.pop_front();
        }
        if (figures)
        {
            // The figures are sent when they differ from the stored ones, which keeps most changes
            // small; the chained assignment updates state and change at once.
            if (entry["summary"] != figures->first)
                change["summary"] = entry["summary"] = figures->first;
            if (entry["outages"] != figures->second)
                change["outages"] = entry["outages"] = figures->second;
        }
        // Still under the ping lock, so that no reader sees the sample in the state with a
        // revision from before it.
        changes_->push(std::move(change));
    }
    ++ping_revision_;
    changed();
}

void RunPanel::take(const PingHops& event)
{
    // The panel takes the round first, because `round_change` builds on the stored table and
    // samples. A null result, as without an active hop view, is not logged.
    hops_.take(event);
    if (Json change = hops_.round_change(event); !change.is_null())
        changes_->push(std::move(change));
    changed();
    observer_->hops_changed(event.host);
}

void RunPanel::take(const RunEnded& event)
{
    // The final lane texts come with the event and replace what the lanes showed while running.
    for (const Lane lane : {Lane::info, Lane::left, Lane::right})
        set_lane_status(lane, event.lane_status[index_of(lane)]);
    const std::string state(event.state());
    // Without a saved path the save has failed; the message then carries the error, and the report
    // can still be stored by choosing another folder.
    if (event.saved)
        show_status(state + " (" + std::to_string(event.failures) +
                    " command errors/skips). Saved: " + path_to_utf8(*event.saved));
    else
        show_status(state + ". Save failed: " + event.save_error +
                    ". Use Settings > Output to choose another folder and retry.");
}

void RunPanel::clear_ping_lane(Lane lane)
{
    // The host list belongs to the panel's thread and needs no lock; the JSON that other threads
    // copy does.
    ping_hosts_[index_of(lane)].clear();
    {
        const std::scoped_lock guard(ping_->lock);
        ping_->state[std::string(lane_name(lane))] = Json::array();
        changes_->push(Json{{"ping", std::string(lane_name(lane))}, {"clear", true}});
    }
    ++ping_revision_;
    changed();
}

// Returns the host's index in the lane and adds the host if it is new. The list and the JSON array
// grow together, so one index serves both, and readers get it as "host" in each sample change.
std::size_t RunPanel::ping_host(Lane lane, const std::string& host)
{
    std::vector<PingHost>& hosts = ping_hosts_[index_of(lane)];
    for (std::size_t i = 0; i < hosts.size(); ++i)
        if (hosts[i].host == host)
            return i;
    hosts.push_back(PingHost{host, {}});
    {
        const std::scoped_lock guard(ping_->lock);
        // The position picks the colour, so the lane's first host gets number 0 and keeps it until
        // the lane is cleared. The empty samples and text have to exist, since `add_sample`
        // appends to them.
        ping_->state[std::string(lane_name(lane))].push_back(Json{{"host", host},
                                                                  {"color", series_color(hosts.size() - 1)},
                                                                  {"samples", Json::array()},
                                                                  {"text", ""},
                                                                  {"summary", ""},
                                                                  {"outages", 0}});
        // Logs a copy of the entry just added, so a browser appends exactly what the state holds.
        changes_->push(Json{{"ping", std::string(lane_name(lane))}, {"add", ping_->state[std::string(lane_name(lane))].back()}});
    }
    ++ping_revision_;
    changed();
    return hosts.size() - 1;
}

} // namespace hopwatch
