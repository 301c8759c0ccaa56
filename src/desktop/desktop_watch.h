#pragma once

#include "browser/web_server.h"
#include "watch/outage_alerts.h"
#include "watch/watcher.h"

#include <QPointer>
#include <QString>
#include <QTimer>

class QDialog;
class QWidget;

#include <functional>
#include <memory>

namespace hopwatch
{

// The watch in the window, when the settings ask for it: polled on the window thread, paused for
// the user's own runs, and telling of outages through the desktop's notification service
// (org.freedesktop.Notifications on the session bus), or the tray's message where there is none.
class DesktopWatch : public AlertSink
{
public:
    struct Hooks
    {
        // The status line, for problems.
        std::function<void(const QString&)> status;
        // Shows a tray message; false when there is no tray icon.
        std::function<bool(const QString& title, const QString& text)> tray_message;
    };

    DesktopWatch(WatchSettings settings, Hooks hooks, WatchOptions options);
    ~DesktopWatch() override;

    // Nothing when the settings leave the window out of the watch.
    static std::unique_ptr<DesktopWatch> for_settings(const Json& settings, Hooks hooks, WatchOptions options);

    MonitorRoutes routes() const;
    void begin();
    Watcher& watcher() { return *watcher_; }

    void alert(const OutageAlert& alert) override;
    // Shows the history window (Ctrl+H in the main window).
    void open_history(QWidget* parent);

private:
    Hooks hooks_;
    std::unique_ptr<Watcher> watcher_;
    QTimer poll_;
    QPointer<QDialog> history_;
};

// Sends one desktop notification over the session bus; false when no notification service is there.
bool send_desktop_notification(const QString& summary, const QString& body);

} // namespace hopwatch
