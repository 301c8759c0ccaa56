#pragma once

#include "common/json.h"
#include "operations/operation_controller.h"
#include "ping/ping_history.h"
#include "session/change_log.h"
#include "session/hop_panel.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hopwatch
{

// What the next run starts with: the destinations, ports and option flags as the user set them.
struct RunForm
{
    std::string destinations;
    std::string port = "443";
    OptionFlags flags;
    // Destinations a trace runs at a time; from the settings key trace_jobs, no widget of its own yet.
    int jobs = 1;
};

// The fields of a start request, checked: what the run form becomes before the run starts.
struct StartFields
{
    Operation operation = Operation::trace;
    std::string destinations; // trimmed; the default destination host when blank
    std::string port;         // the TCP port field's text
    // Per OptionFlag; absent: the form keeps its value.
    std::array<std::optional<bool>, OPTION_FLAG_COUNT> flags{};

    std::optional<bool>& flag(OptionFlag which) { return flags[static_cast<std::size_t>(which)]; }
    const std::optional<bool>& flag(OptionFlag which) const { return flags[static_cast<std::size_t>(which)]; }
};

// What the panel shows now, for the state snapshot.
struct HostView
{
    RunForm form; // destinations trimmed
    bool capture_present = false;
    std::string status;
    std::array<std::string, 3> lane_status; // info, left, right
    std::array<std::string, 3> outputs;     // only when asked for
    // Only when asked for: copies the ping part as it is then, on any thread. A snapshot takes the
    // copy only when somebody reads it, since the part is the bulk of a state.
    std::function<Json()> ping;
    // Changes whenever the ping part does, so that an unchanged one is not copied into a new snapshot;
    // 0 when nobody tells (the part is then always taken as new).
    std::uint64_t ping_revision = 0;
    // The same for the hop part of a ping with every hop.
    std::function<Json()> hops;
    std::uint64_t hops_revision = 0;
};

// A ping part that stays as it is.
std::function<Json()> fixed_ping_part(Json ping);

// Writes the settings file: the output folder and the flags that every save writes, with `extra`'s
// top-level keys merged in. Returns a notice for the user or nothing; throws when the file cannot be written.
using SaveSettings = std::function<std::optional<std::string>(const std::filesystem::path& output_folder,
                                                              const OptionFlags& flags, const Json& extra)>;

// Told of each change of the panel, on the panel's thread: the window refreshes its widgets here.
class PanelObserver
{
public:
    virtual ~PanelObserver() = default;
    virtual void form_changed() {}
    virtual void status_changed() {}
    virtual void lane_status_changed(Lane) {}
    virtual void panes_cleared() {}
    virtual void pane_appended(Lane, const std::string&) {}
    // A destination's hop table changed (a ping with every hop).
    virtual void hops_changed(const std::string& /*host*/) {}
    virtual void run_started(Operation) {}
    virtual void stopping() {}
    virtual void report_saved(const std::filesystem::path&) {}
    // A failure that a window shows in a message box; false: the panel puts it on the status line.
    virtual bool show_error(const std::string& /*title*/, const std::string& /*text*/) { return false; }
};

// What the user sees of a run, once for the window and `serve`: the run form, the output folder, the
// status line, the lane statuses, the bounded pane texts and the browsers' ping part, and the rules
// that change them. One thread only (the window's, or serve's loop), except the ping part's copies.
class RunPanel
{
public:
    // Per lane, the pane text kept for browsers; older text is dropped at a line start. A ping's
    // panes grow without end, so they keep about the window's 2000 hidden lines.
    static constexpr std::size_t TRACE_PANE_LIMIT = 1024 * 1024;
    static constexpr std::size_t PING_PANE_LIMIT = 128 * 1024;
    // Per ping host, the samples kept for browsers: the chart's window.
    static constexpr std::size_t SAMPLES_PER_HOST = WINDOW;

    // The form's remembered flags and the output folder come from `settings`; `save` writes the
    // settings file (the real writer when empty).
    RunPanel(OperationController& controller, const Json& settings, SaveSettings save = {});

    // Nobody when null.
    void set_observer(PanelObserver* observer);
    OperationController& controller() { return controller_; }
    const OperationController& controller() const { return controller_; }

    const RunForm& form() const { return form_; }
    const std::filesystem::path& output_folder() const { return output_folder_; }
    bool capture_present() const { return capture_present_; }
    const std::string& status() const { return status_; }
    const std::string& lane_status(Lane lane) const;
    const std::string& pane(Lane lane) const;
    // The hop tables of a ping with every hop.
    const HopPanel& hops() const { return hops_; }
    // Changes with every change of what the panel shows.
    std::uint64_t revision() const { return revision_; }
    // The fields for the snapshot; pane texts and the ping part only with `with_panes`.
    HostView view(bool with_panes) const;
    // The changes of the panes and the ping part, for pushed browsers.
    std::shared_ptr<const ChangeLog> changes() const { return changes_; }
    // Any thread: copies the ping part with the revision of the change log it is at.
    std::function<std::pair<Json, std::uint64_t>()> ping_at_revision() const;
    // Copies the hop part on any thread, for a stream's first state.
    std::function<Json()> hops_copy() const { return hops_.part(); }

    // A user's edits; the remembered flags save the settings.
    void edit_destinations(const std::string& text);
    void edit_port(const std::string& text);
    void edit_flag(OptionFlag flag, bool on);
    void set_capture_present(bool present);

    void show_status(const std::string& text);
    // Saves the output folder and the remembered flags; a failure is shown, never thrown.
    void remember_settings();

    // Starts from the form; nothing when the run started.
    std::optional<StartRefused> start(Operation operation, std::optional<std::string> cloud_job_id = std::nullopt);
    // Fills the form from a checked request, remembers it, then starts; a refused start is thrown as UserError.
    void start_request(const StartFields& fields, const std::optional<std::string>& cloud_job_id);
    void stop();
    void apply_import(const Json& imported, const std::string& source);
    // Takes a folder already saved as the output folder; saves an unsaved report there, throwing the
    // file system's message when that fails.
    void adopt_output_folder(const std::filesystem::path& folder);
    // Takes a new output folder and remembers it; a failed save of an unsaved report is shown.
    void set_output_folder(const std::filesystem::path& folder);

    // Turns one of the controller's events into what the user sees.
    void handle(const OperationEvent& event);

private:
    struct PingHost
    {
        std::string host;
        // Per kept sample, the length of its text.
        std::deque<std::size_t> text_sizes;
    };
    // The ping part, kept up to date per sample rather than rebuilt per view: samples come once a
    // second, views four times. Readers copy it on their own threads, under its lock.
    struct SharedPing
    {
        std::mutex lock;
        Json state = Json::object();
    };

    void take(const LaneText& event);
    void take(const LaneStatus& event);
    void take(const PingStatus& event);
    void take(const PingGateway& event);
    void take(const PingSample& event);
    void take(const PingHostEnded&) {}
    void take(const PingHops& event);
    void take(const RunEnded& event);
    void changed();
    void set_lane_status(Lane lane, const std::string& text);
    void append(Lane lane, const std::string& text);
    void begin_run(Operation operation);
    void show_error(const std::string& title, const std::string& text, const std::string& status_prefix);
    std::size_t ping_host(Lane lane, const std::string& host);
    void clear_ping_lane(Lane lane);
    void add_sample(Lane lane, std::size_t index, const PingSample& sample);

    OperationController& controller_;
    SaveSettings save_;
    PanelObserver* observer_ = nullptr;
    PanelObserver no_observer_;
    RunForm form_;
    std::filesystem::path output_folder_;
    bool capture_present_ = false;
    std::string status_ = "Ready";
    std::array<std::string, 3> lane_status_;
    std::array<std::string, 3> panes_;
    std::array<std::vector<PingHost>, 3> ping_hosts_;
    std::shared_ptr<SharedPing> ping_ = std::make_shared<SharedPing>();
    std::uint64_t ping_revision_ = 1;
    HopPanel hops_;
    std::uint64_t revision_ = 1;
    std::shared_ptr<ChangeLog> changes_ = std::make_shared<ChangeLog>();
};

} // namespace hopwatch
