/*
 * Runs the outage watch inside the window: a timer polls a Watcher, which reports outages back
 * through alert. for_settings decides whether there is a watch at all; begin then starts it, while
 * routes and open_history draw on the watcher's board. An alert goes to the desktop's notification
 * service, then to the tray, then to the status line, and stops at the first that takes it.
 */
#include "desktop/desktop_watch.h"

#include "desktop/history_dialog.h"
#include "desktop/qt_text.h"
#include "settings/settings.h"
#include "watch/monitor_routes.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace hopwatch
{

namespace
{

const char* const NOTIFICATIONS = "org.freedesktop.Notifications";

} // namespace

// False lets alert try the next way. True means only that the message was queued, not that it was
// shown.
bool send_desktop_notification(const QString& summary, const QString& body)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || bus.interface() == nullptr)
        return false;
    const QString service = QString::fromLatin1(NOTIFICATIONS);
    // A service that is not running yet still counts if the bus can start it on demand.
    const bool there = bus.interface()->isServiceRegistered(service).value() ||
                       bus.interface()->activatableServiceNames().value().contains(service);
    if (!there)
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/Notifications"),
                                                       service, QStringLiteral("Notify"));
    // Notify fixes the order and types of these arguments: 0U replaces no earlier notification,
    // and -1 leaves the display time to the service.
    call << QStringLiteral("Hopwatch") << 0U << QStringLiteral("network-error") << summary << body << QStringList()
         << QVariantMap() << -1;
    // Asynchronous: a slow notification service never holds up the window.
    return bus.send(call);
}

DesktopWatch::DesktopWatch(WatchSettings settings, Hooks hooks, WatchOptions options) : hooks_(std::move(hooks))
{
    watcher_ = std::make_unique<Watcher>(
        std::move(settings), *this,
        [this](const std::string& line) {
            if (hooks_.status)
                hooks_.status(qt(line));
        },
        nullptr, std::move(options));
    poll_.setInterval(250);
    QObject::connect(&poll_, &QTimer::timeout, [this] { watcher_->poll(); });
}

DesktopWatch::~DesktopWatch()
{
    // The timer's handler uses the watcher, so it stops first.
    poll_.stop();
    watcher_.reset();
}

std::unique_ptr<DesktopWatch> DesktopWatch::for_settings(const Json& settings, Hooks hooks, WatchOptions options)
{
    const WatchSettings watch = watch_settings_from(settings);
    // With null, start_watch adds neither the monitor routes nor the history shortcut.
    if (!watch.in_window)
        return nullptr;
    if (options.report_folder.empty())
        options.report_folder = setting_output_folder(settings) / "watch";
    return std::make_unique<DesktopWatch>(watch, std::move(hooks), std::move(options));
}

MonitorRoutes DesktopWatch::routes() const
{
    return monitor_routes(watcher_->board());
}

void DesktopWatch::begin()
{
    watcher_->start_if_enabled();
    poll_.start();
}

void DesktopWatch::open_history(QWidget* parent)
{
    // The dialog is kept and shown again later, so parent matters only when it is created.
    if (!history_)
        history_ = new HistoryDialog(watcher_->board()->history_path(), parent);
    history_->show();
    history_->raise();
}

void DesktopWatch::alert(const OutageAlert& alert)
{
    const QString summary = qt((alert.ended ? "Outage ended: " : "Outage started: ") + alert.host);
    const QString body = qt(outage_alert_text(alert));
    if (send_desktop_notification(summary, body))
        return;
    if (hooks_.tray_message && hooks_.tray_message(summary, body))
        return;
    if (hooks_.status)
        hooks_.status(body);
}

} // namespace hopwatch
