#pragma once

#include "browser/web_server.h"
#include "cli/serve_host.h"
#include "watch/outage_alerts.h"
#include "watch/watcher.h"

#include <memory>
#include <ostream>

namespace hopwatch
{

// The watch of `hopwatch serve`: it starts with the server and after every restart, stands aside
// for a manual run, and tells of outages on standard error and, when configured, the webhook.
class ServeWatch : public AlertSink
{
public:
    // How often the watch's samples are taken in while it runs, and its requests looked at while it does not:
    // few wake-ups for an idle server.
    static constexpr std::chrono::milliseconds TICK{500};
    static constexpr std::chrono::milliseconds IDLE_TICK{1000};

    ServeWatch(ServeHost& host, const Json& settings, std::ostream& log, WatchOptions options = {});
    ~ServeWatch() override;

    // The browser's history and watch routes.
    MonitorRoutes routes() const;
    // Starts the watch when it is on and polls it on the host's timers.
    void begin();
    // Stops it and saves its report (the server ends).
    void shutdown();

    void alert(const OutageAlert& alert) override;

private:
    void tick();

    ServeHost& host_;
    std::ostream& log_;
    std::unique_ptr<WebhookSender> webhook_;
    std::unique_ptr<Watcher> watcher_;
};

} // namespace hopwatch
