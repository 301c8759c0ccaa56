#pragma once

#include "browser/web_server.h"
#include "cloud/cloud_connection.h"
#include "common/json.h"
#include "operations/operation_controller.h"
#include "services/event_stream.h"
#include "services/requests.h"
#include "session/run_panel.h"
#include "updates/update_manager.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hopwatch
{

// The final state of a cloud job's run: the bounded live state of the ended run, whether it was stopped,
// and its report file's name.
Json cloud_final_state(const RunEnded& ended, const HostView& view, const std::string& filename);

// What the desktop services read from and do to the program they serve: the main window, or a
// program without one. Window thread only.
// Without a window the update dialogs show nothing and every question is answered no.
class ServicesHost : public UpdatePrompts
{
public:
    void ask(const std::string&, const std::string&, std::function<void(bool)> answer) override { answer(false); }
    void inform(const std::string&, const std::string&) override {}
    void error(const std::string&, const std::string&) override {}
    void restart() override {}

    // What the user sees of the runs; requests change it and start and stop runs through it.
    virtual RunPanel& panel() const = 0;
    // The program is quitting and waits for its run to end.
    virtual bool closing() const = 0;

    virtual void show_window() = 0;
    virtual void quit_application() = 0;
    virtual void open_output_folder() = 0;
    virtual void install_capture_driver() = 0;
    // The host's one failure sink: what went wrong in the background and was survived.
    virtual void report_failure(const std::string& text) = 0;
    // False without a window to bring up after a failure.
    virtual bool has_window() const { return true; }
    // Creates or removes the tray icon to match the start-up settings; throws when that fails.
    virtual void configure_tray(const Json& startup) = 0;
    // Throws UserError when the tray icon the start-up settings ask for cannot be shown here, so that
    // nothing is saved that could hide the window with no way back.
    virtual void check_tray(const Json& /*startup*/) const {}
    // True while the tray icon exists.
    virtual bool has_tray() const { return false; }
    // Withdraws the main window: no window and no taskbar button; the tray brings it back.
    virtual void hide_window() {}
    // Runs `task` on the window thread after `delay`, unless the host is gone by then.
    virtual void schedule(std::chrono::milliseconds delay, std::function<void()> task) = 0;
    // Takes the task to run on the window thread soon after any thread calls the function returned
    // (which stays safe to call after the host is gone; calls close together may run it once); an
    // empty task drops it. Hosts that return nothing have their services look on every tick.
    virtual std::function<void()> waker(std::function<void()> /*task*/) { return {}; }
};

// The registration that starts the program when the user signs in (Run value or XDG autostart entry).
struct StartupRegistration
{
    // The registration exactly as stored, to put back when a save fails; nothing when there is none.
    std::function<std::optional<std::string>()> stored;
    // Registers the program with `--startup`, or removes the registration; a missing one counts as removed.
    std::function<void(bool enabled)> write;
    std::function<void(const std::optional<std::string>& stored)> restore;

    explicit operator bool() const { return stored && write && restore; }
};

// Writes or deletes this program's registration: its executable's path, then `--startup`.
// Throws the system's error.
void startup_registration(bool enabled);

// startup_registration, with the system's stored form of it.
StartupRegistration system_startup_registration();

// The file beside the settings that holds the scrape token of `/metrics`.
inline constexpr const char* SCRAPE_TOKEN_FILE = "scrape-token";

struct ServicesOptions
{
    // The settings file; its folder holds the `updates` and `tls` folders.
    std::filesystem::path settings_path;
    // The program folder; the front end is served from its `web` folder.
    std::filesystem::path base;
    // The real settings writer when empty.
    SaveSettings save;
    // How long a queued request waits for the window thread.
    std::chrono::milliseconds request_wait{15000};
    // The exit signal; never raised when empty.
    std::function<bool()> exit_requested;
    // The program was started at sign-in (`--startup`).
    bool started_at_sign_in = false;
    // Web settings this run uses instead of the preferences' (`hopwatch serve` and its command line).
    // The settings file keeps its own values for them: a settings save that leaves one as it is
    // writes the file's value; one that changes it writes, and from then on uses, the new value.
    // An overridden `enabled` cannot be changed.
    Json web_overrides = Json::object();
    // Empty: `windows_startup` is only stored (a program without a desktop starts nothing at sign-in).
    StartupRegistration startup_registration;
    // False for `hopwatch serve`: no window, so no tray, no start at sign-in and no turning the server
    // off; the state tells the browser, which leaves those settings out.
    bool window = true;
    WebServerOptions web;
    // The update manager's seams; tests route it away from the real update site.
    UpdateOptions updates;
    // Loopback tests name their own cloud service and trust store here; the product never does.
    std::optional<CloudEndpoint> cloud_endpoint;
    // The clock of READ_WINDOW; tests move their own.
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// The one way other threads reach the program: they read the state snapshot that the window thread
// rebuilds every tick, or queue a named action that the window thread runs on its next tick.
// It also owns the web and start-up settings, the web server, the update manager and the cloud link.
class DesktopServices
{
public:
    static constexpr std::size_t QUEUE_CAPACITY = 32;
    static constexpr std::size_t REQUESTS_PER_TICK = 8;
    static constexpr std::chrono::milliseconds TICK{250};
    // The tick of a host that wakes its services, while nobody reads the state.
    static constexpr std::chrono::milliseconds IDLE_TICK{1000};
    // A snapshot is built only while somebody read the state within this time (a stream, or a hidden
    // tab polling every 5 s, counts); a later reader waits for the next tick.
    static constexpr std::chrono::seconds READ_WINDOW{8};
    static constexpr std::chrono::milliseconds INITIALIZE_DELAY{400};
    static constexpr std::chrono::milliseconds RESTART_DELAY{500};

    // Window thread. `preferences` is the settings map the program loaded.
    DesktopServices(ServicesHost& host, const Json& preferences, ServicesOptions options);
    ~DesktopServices();
    DesktopServices(const DesktopServices&) = delete;
    DesktopServices& operator=(const DesktopServices&) = delete;

    // Runs the first tick now and schedules `initialize`.
    void begin();

    // Any thread: answers `state` and `report` at once, queues the rest for the window thread and waits.
    // Throws UserError with the failure's message.
    Json bridge(const std::string& action, const Json& data);
    // The same, as a function that stays safe to call after these services are gone.
    Bridge bridge_function() const;
    // Any thread: queues `action` with empty data and does not wait for it (the tray's clicks). False when
    // the request was dropped: the queue is full or the services are closed.
    bool post(const std::string& action);
    // Any thread: the last snapshot, shared and never changed; an empty map before the first tick.
    // On the window thread a snapshot left stale for want of readers is rebuilt at once.
    std::shared_ptr<const Json> state();
    // Any thread: serves one pushed-updates stream until its client goes or the services close.
    void stream_events(EventSink& sink) const;

    // Window thread: runs one action.
    Json action(const std::string& action, const Json& data);
    Json public_settings() const;
    void restart_server();
    void apply_settings(const Json& web, const Json& startup);
    // What the settings dialog shows after a successful save: where browsers reach the server.
    std::string connection_hint() const;
    void shutdown();
    // Window thread, when a run has ended and its status is shown: hands a cloud job's report and final
    // state to the cloud connection.
    void run_ended(const RunEnded& ended);
    // Any thread: hands a survived failure to the host's sink on the next tick.
    void note_failure(const std::string& text);
    // Runs the tick's steps, each on its own so that one failing does not hold up the others, and
    // always schedules the next tick while the services are open.
    void tick();
    void initialize();

    bool closed() const;
    // Requests waiting for the window thread.
    std::size_t queued() const;
    const std::string& error() const { return error_; }
    const Json& config() const { return config_; }
    const Json& startup() const { return startup_; }
    bool update_enabled() const { return update_enabled_; }
    UpdateManager& updates() { return updates_; }
    CloudConnection& cloud() { return cloud_; }
    // The running web server, or none.
    const WebServer* server() const { return server_.get(); }
    // SHA-256 of the HTTPS certificate, for users who check it against the browser's warning; empty
    // without HTTPS or before a certificate exists.
    const std::string& certificate_fingerprint() const { return fingerprint_; }
    // The bearer token that Prometheus sends to `/metrics`; empty before the server first started.
    const std::string& scrape_token() const { return scrape_token_; }

    struct Channel;

private:
    CloudOptions cloud_options();
    // One handler per request; `action` visits the parsed request with them.
    Json handle(const StateRequest&);
    Json handle(const ReportRequest&);
    Json handle(const ShowRequest&);
    Json handle(const ExitRequest&);
    Json handle(const StopRequest&);
    Json handle(const CloudStopRequest& request);
    Json handle(const CloudStartRequest& request);
    Json handle(const SettingsRequest& request);
    Json handle(const CheckUpdatesRequest&);
    Json handle(const UpdateSettingsRequest& request);
    Json handle(const RemoteKeyRequest&);
    Json handle(const InstallCaptureRequest&);
    Json handle(const OpenFolderRequest&);
    Json handle(const StartRequest& request);
    Json handle(const ImportRequest& request);
    Json handle(const FolderRequest& request);
    Json start(const StartFields& fields, const std::optional<std::string>& cloud_job_id);
    // Throws the refusal while an operation runs.
    void refuse_while_running() const;
    std::optional<std::string> save(const std::filesystem::path& output_folder, const Json& extra);
    // The snapshot with an empty ping part, and the ping part to go in it.
    Json build_snapshot(std::function<Json()>& ping, std::uint64_t& ping_revision) const;
    void publish_snapshot();
    void check_exit();
    void run_requests();
    void report_noted_failures();
    // Runs `step`; a failure goes to the host's sink and the tick goes on.
    void guarded(const std::function<void()>& step);
    void stop_server_in_background();
    // Gives the server the scrape token (read or made on first use) and the probes' figures.
    void set_up_scrapes(WebServerOptions& web);
    void schedule_tick();
    EventSource event_source() const;

    ServicesHost& host_;
    ServicesOptions options_;
    std::shared_ptr<Channel> channel_;
    // The last snapshot handed out and the ping part in it.
    std::shared_ptr<const Json> published_;
    bool published_with_ping_ = false;
    std::uint64_t published_ping_revision_ = 0;
    // Ticks scheduled before the latest wake-up find a newer number here and do nothing.
    std::uint64_t tick_number_ = 0;
    std::thread::id window_thread_ = std::this_thread::get_id();
    Json config_;
    // For each overridden web setting still in force, the value the settings file holds.
    Json stored_web_ = Json::object();
    Json startup_;
    bool update_enabled_ = true;
    std::string error_;
    std::string fingerprint_;
    // The bearer token of `/metrics`; empty until the server first starts.
    std::string scrape_token_;
    std::unique_ptr<WebServer> server_;
    // Servers being stopped off the calling thread; joined last.
    std::vector<std::thread> server_stoppers_;
    UpdateManager updates_;
    CloudConnection cloud_;
};

} // namespace hopwatch
