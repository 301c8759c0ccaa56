#pragma once

#include "services/desktop_services.h"
#include "session/run_panel.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>

namespace hopwatch
{

// The program without a window, as the desktop services see it: a run panel without widgets, and a
// timer queue that runs every services call on the one thread that calls `run`.
class ServeHost : public ServicesHost, private PanelObserver
{
public:
    // `log` receives one line per ended run (where its report went) and one per failure.
    ServeHost(OperationController& controller, const Json& settings, std::ostream& log);

    // The services this host drives; shut down when the server ends.
    void attach(DesktopServices& services) { services_ = &services; }
    // Runs timers and the controller's events until the server ends; returns the exit status:
    // 0, or 1 when the run stopped at exit could not save its report.
    int run();
    bool finished() const { return finished_; }

    RunPanel& panel() const override { return panel_; }
    bool closing() const override { return closing_; }
    void show_window() override;
    void quit_application() override;
    void open_output_folder() override;
    void install_capture_driver() override {}
    // One line on the log (serve's standard error, the journal under systemd).
    void report_failure(const std::string& text) override;
    bool has_window() const override { return false; }
    // No tray without a desktop.
    void configure_tray(const Json&) override {}
    void schedule(std::chrono::milliseconds delay, std::function<void()> task) override;
    std::function<void()> waker(std::function<void()> task) override;

    // Handles the controller's events ready now; the loop calls this, tests may too.
    void poll(std::chrono::milliseconds wait);

    // Told when a manual run starts and when it has ended (the watch stands aside meanwhile).
    void on_manual_runs(std::function<void(Operation)> started, std::function<void()> ended)
    {
        manual_started_ = std::move(started);
        manual_ended_ = std::move(ended);
    }

private:
    using Clock = std::chrono::steady_clock;

    void handle(const OperationEvent& event);
    void run_ended(const RunEnded& ended);
    void report_saved(const std::filesystem::path& saved) override;
    void run_started(Operation operation) override;
    void run_timers();
    void finish();

    OperationController& controller_;
    mutable RunPanel panel_;
    std::ostream& log_;
    DesktopServices* services_ = nullptr;
    std::multimap<Clock::time_point, std::function<void()>> timers_;
    std::function<void(Operation)> manual_started_;
    std::function<void()> manual_ended_;
    // Raised by a waker's call; the loop then runs wake_task_.
    std::shared_ptr<std::atomic<bool>> woken_ = std::make_shared<std::atomic<bool>>(false);
    std::function<void()> wake_task_;
    bool closing_ = false;
    bool finished_ = false;
    int exit_status_ = 0;
};

} // namespace hopwatch
