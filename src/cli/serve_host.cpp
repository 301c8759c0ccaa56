#include "cli/serve_host.h"

#include "common/path_text.h"
#include "common/user_error.h"

#include <algorithm>
#include <exception>

namespace hopwatch
{

ServeHost::ServeHost(OperationController& controller, const Json& settings, std::ostream& log)
    : controller_(controller), panel_(controller, settings), log_(log)
{
    panel_.set_observer(this);
}

void ServeHost::schedule(std::chrono::milliseconds delay, std::function<void()> task)
{
    timers_.emplace(Clock::now() + delay, std::move(task));
}

std::function<void()> ServeHost::waker(std::function<void()> task)
{
    wake_task_ = std::move(task);
    return [woken = woken_, wake = controller_.waker()] {
        if (!woken->exchange(true))
            wake();
    };
}

int ServeHost::run()
{
    while (!finished_)
    {
        // Idle, the loop sleeps until its next timer or a wake-up.
        const Clock::time_point now = Clock::now();
        auto wait = std::chrono::milliseconds(1000);
        if (!timers_.empty())
            wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - now),
                              std::chrono::milliseconds(0), wait);
        poll(wait);
        if (woken_->exchange(false) && wake_task_ && !finished_)
            wake_task_();
        run_timers();
        if (closing_ && !controller_.running())
            finish();
    }
    return exit_status_;
}

void ServeHost::run_timers()
{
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
        panel_.stop();
    else
        finish();
}

void ServeHost::show_window()
{
    throw UserError("Not available in server mode.");
}

void ServeHost::open_output_folder()
{
    throw UserError("Not available in server mode.");
}

void ServeHost::report_saved(const std::filesystem::path& saved)
{
    log_ << "Saved: " << path_to_utf8(saved) << '\n' << std::flush;
}

void ServeHost::handle(const OperationEvent& event)
{
    panel_.handle(event);
    if (const auto* ended = std::get_if<RunEnded>(&event))
        run_ended(*ended);
}

void ServeHost::run_started(Operation operation)
{
    if (manual_started_)
        manual_started_(operation);
}

void ServeHost::run_ended(const RunEnded& ended)
{
    if (manual_ended_)
        manual_ended_();
    if (services_)
        services_->run_ended(ended);
    const std::string state(ended.state());
    const std::string failures = " (" + std::to_string(ended.failures) + " command errors/skips).";
    if (ended.saved)
    {
        log_ << state << failures << "\nSaved: " << path_to_utf8(*ended.saved) << '\n' << std::flush;
        return;
    }
    log_ << state << failures << "\nSave failed: " << ended.save_error << '\n' << std::flush;
    if (closing_)
        exit_status_ = 1;
}

} // namespace hopwatch
