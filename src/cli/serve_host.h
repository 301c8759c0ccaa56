#pragma once

#include "ping/ping_history.h"
#include "services/desktop_services.h"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

namespace hopwatch
{

// The program without a window, as the desktop services see it: the fields a start request fills,
// the status line, the lane statuses and pane texts kept from the controller's events, and a timer
// queue that runs every services call on the one thread that calls `run`.
class ServeHost : public ServicesHost
{
public:
    // Per lane, the pane text kept for browsers; older text is dropped at a line start. A ping's
    // panes grow without end, so they keep about the window's 2000 hidden lines.
    static constexpr std::size_t TRACE_PANE_LIMIT = 1024 * 1024;
    static constexpr std::size_t PING_PANE_LIMIT = 128 * 1024;
    // Per ping host, the samples kept for browsers: the chart's window, as in the window.
    static constexpr std::size_t SAMPLES_PER_HOST = WINDOW;

    // `log` receives one line per ended run (where its report went).
    ServeHost(OperationController& controller, const Json& settings, std::ostream& log);

    // The services this host drives; shut down when the server ends.
    void attach(DesktopServices& services) { services_ = &services; }
    // Runs timers and the controller's events until the server ends; returns the exit status:
    // 0, or 1 when the run stopped at exit could not save its report.
    int run();
    bool finished() const { return finished_; }

    const OperationController& controller() const override { return controller_; }
    bool closing() const override { return closing_; }
    HostView view(bool with_panes) const override;
    std::filesystem::path output_folder() const override { return output_folder_; }
    bool trace_all_ips() const override { return trace_all_ips_; }
    void show_window() override;
    void quit_application() override;
    void stop() override;
    void start(const StartFields& fields, const std::optional<std::string>& cloud_job_id) override;
    void apply_import(const Json& imported, const std::string& source) override;
    void adopt_output_folder(const std::filesystem::path& folder) override;
    void open_output_folder() override;
    void install_capture_driver() override {}
    void show_status(const std::string& text) override { status_ = text; }
    // One line on the log (serve's standard error, the journal under systemd).
    void report_failure(const std::string& text) override;
    bool has_window() const override { return false; }
    // No tray without a desktop.
    void configure_tray(const Json&) override {}
    void schedule(std::chrono::milliseconds delay, std::function<void()> task) override;

    // Handles the controller's events ready now; the loop calls this, tests may too.
    void poll(std::chrono::milliseconds wait);
    const std::string& status() const { return status_; }

private:
    using Clock = std::chrono::steady_clock;
    struct PingHost
    {
        std::string host;
        // Per kept sample, the length of its text.
        std::deque<std::size_t> text_sizes;
    };

    void handle(const OperationEvent& event);
    void append(Lane lane, const std::string& text);
    void remember_settings();
    void finish();
    // The index of `host` in its lane of ping_hosts_ and of the ping part, made when new.
    std::size_t ping_host(Lane lane, const std::string& host);
    void clear_ping_lane(Lane lane);

    OperationController& controller_;
    std::ostream& log_;
    DesktopServices* services_ = nullptr;
    std::multimap<Clock::time_point, std::function<void()>> timers_;
    bool closing_ = false;
    bool finished_ = false;
    int exit_status_ = 0;

    std::string destinations_;
    std::string port_ = "443";
    bool public_info_ = true;
    bool trace_all_ips_ = false;
    bool include_local_info_ = true;
    bool include_nslookup_ = true;
    bool enable_tracert_ = true;
    bool enable_tracetcp_ = true;
    bool capture_present_ = false;
    std::filesystem::path output_folder_;
    std::string status_ = "Ready";
    std::array<std::string, 3> lane_status_;
    std::array<std::string, 3> outputs_;
    std::array<std::vector<PingHost>, 3> ping_hosts_;
    // The ping part of the views, kept up to date per sample rather than rebuilt per view: samples
    // come once a second, views four times. Readers copy it on their own threads, under its lock;
    // this thread changes it only under the lock. The revision changes with it.
    struct SharedPing
    {
        std::mutex lock;
        Json state = Json::object();
    };
    std::shared_ptr<SharedPing> ping_ = std::make_shared<SharedPing>();
    std::uint64_t ping_revision_ = 1;
};

} // namespace hopwatch
