/*
 * Keeps the outage watch going on the server's own timers. begin() starts the watch if it is
 * enabled and schedules tick(), which polls and schedules itself again, also while the watch is
 * not running. Callbacks given to the host pause the watcher when a manual run starts and resume
 * it afterwards. Outages come back through alert(), which logs them and passes them to the webhook
 * if one is configured.
 */
#include "cli/serve_watch.h"

#include "common/path_text.h"
#include "settings/settings.h"
#include "watch/monitor_routes.h"

namespace hopwatch
{

ServeWatch::ServeWatch(ServeHost& host, const Json& settings, std::ostream& log, WatchOptions options)
    : host_(host), log_(log)
{
    const WatchSettings watch = watch_settings_from(settings);
    if (!watch.webhook_url.empty())
        webhook_ = std::make_unique<WebhookSender>(watch.webhook_url,
                                                   [&host](const std::string& line) { host.report_failure(line); });
    if (options.report_folder.empty())
        options.report_folder = setting_output_folder(settings) / "watch";
    watcher_ = std::make_unique<Watcher>(
        watch, *this, [&host](const std::string& line) { host.report_failure(line); },
        [&log](const std::filesystem::path& saved) { log << "Watch report saved: " << path_to_utf8(saved) << '\n' << std::flush; },
        std::move(options));
    host_.on_manual_runs(
        [this](Operation operation) { watcher_->pause(std::string("a manual ") + std::string(operation_name(operation))); },
        [this] {
            // While the server closes, the end of the stopped manual run must not start the watch
            // again.
            if (!host_.closing())
                watcher_->resume();
        });
}

ServeWatch::~ServeWatch()
{
    shutdown();
}

MonitorRoutes ServeWatch::routes() const
{
    return monitor_routes(watcher_->board());
}

void ServeWatch::begin()
{
    watcher_->start_if_enabled();
    if (watcher_->running())
    {
        std::string hosts;
        for (const WatchTarget& target : watcher_->settings().targets)
            hosts += (hosts.empty() ? "" : ", ") + target.host;
        log_ << "Watching " << hosts << '\n' << std::flush;
    }
    host_.schedule(TICK, [this] { tick(); });
}

void ServeWatch::tick()
{
    watcher_->poll();
    host_.schedule(watcher_->running() ? TICK : IDLE_TICK, [this] { tick(); });
}

void ServeWatch::shutdown()
{
    if (!watcher_)
        return;
    // The watcher goes first, since its alerts pass through alert(), which uses webhook_; the
    // webhook then gets up to 12 seconds to drain. With watcher_ empty, a second call, such as the
    // destructor's, returns early.
    watcher_->shutdown();
    watcher_.reset();
    if (webhook_)
        webhook_->drain(std::chrono::seconds(12));
    webhook_.reset();
}

void ServeWatch::alert(const OutageAlert& alert)
{
    host_.report_failure(outage_alert_text(alert));
    if (webhook_)
        webhook_->alert(alert);
}

} // namespace hopwatch
