// The window as the desktop services see it: the snapshot's fields and the actions' effects.
#include "desktop/app.h"
#include "desktop/desktop_watch.h"

#include "common/user_error.h"
#include "desktop/qt_text.h"
#include "desktop/settings_dialog.h"
#include "desktop/tray.h"
#include "platform/process.h"
#include "settings/settings.h"
#include "trace/white_space.h"
#include "updates/version.h"

#include <QKeySequence>
#include <QShortcut>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QSystemTrayIcon>
#include <QTimer>

namespace hopwatch
{

namespace fs = std::filesystem;

namespace
{

class WindowHost : public ServicesHost
{
public:
    explicit WindowHost(App& app) : app_(app) {}

    RunPanel& panel() const override { return app_.panel(); }
    bool closing() const override { return app_.closing(); }
    void show_window() override { app_.bring_to_front(); }
    void quit_application() override { app_.quit_application(); }
    // Later, so a failure's message box on this computer does not hold up the browser's answer.
    void open_output_folder() override
    {
        QTimer::singleShot(0, &app_, [app = &app_] { app->open_output_folder(); });
    }
    void install_capture_driver() override { app_.install_npcap(false); }
    void report_failure(const std::string& text) override { app_.set_status(qt(text)); }
    void configure_tray(const Json& startup) override { app_.configure_tray(startup.value("tray", false)); }
    void check_tray(const Json& startup) const override
    {
        if (startup.value("tray", false) == true && app_.tray() == nullptr)
            app_.check_tray_host();
    }
    bool has_tray() const override { return app_.tray() != nullptr; }
    void hide_window() override { app_.hide(); }
    void schedule(std::chrono::milliseconds delay, std::function<void()> task) override
    {
        QTimer::singleShot(delay, &app_, std::move(task));
    }
    // Shown without waiting, so the desktop tick goes on serving the bridge while they are open.
    void ask(const std::string& title, const std::string& text, std::function<void(bool)> answer) override
    {
        app_.dialogs().ask_yes_no_later(qt(title), qt(text), std::move(answer));
    }
    void inform(const std::string& title, const std::string& text) override
    {
        app_.dialogs().message_later(MessageKind::information, qt(title), qt(text));
    }
    void error(const std::string& title, const std::string& text) override
    {
        app_.dialogs().message_later(MessageKind::error, qt(title), qt(text));
    }
    // Offered after a package update on Linux: the new instance waits until this one has gone, so the
    // single-instance rule lets it start. The executable and the process id are arguments, not script.
    void restart() override
    {
        // Through the platform's starter: it passes on no descriptor, so the new instance can listen.
        try
        {
            platform::start_detached({"/bin/sh", "-c", "while kill -0 \"$1\" 2>/dev/null; do sleep 0.2; done; exec \"$0\"",
                                      QCoreApplication::applicationFilePath().toStdString(),
                                      std::to_string(QCoreApplication::applicationPid())});
        }
        catch (const std::exception& failure)
        {
            app_.set_status(qt(std::string("Hopwatch could not restart: ") + failure.what()));
            return;
        }
        app_.quit_application();
    }

private:
    App& app_;
};

} // namespace

void App::start_services(AppOptions& options)
{
    ServicesOptions services;
    services.settings_path = settings_path();
    services.base = application_folder();
    services.exit_requested = std::move(options.exit_requested);
    services.started_at_sign_in = QCoreApplication::arguments().contains(QStringLiteral("--startup"));
    services.startup_registration = system_startup_registration();
    start_watch(options, services);
    if (options.services)
        options.services(services);
    services_host_ = std::make_unique<WindowHost>(*this);
    services_ = std::make_unique<DesktopServices>(*services_host_, settings_, std::move(services));
    services_->begin();
    if (watch_)
        watch_->begin();
}

void App::start_watch(const AppOptions& options, ServicesOptions& services)
{
    WatchOptions seams;
    seams.probe_factory = options.probe_factory;
    seams.resolver = options.resolver;
    seams.collector = options.ping_collector;
    seams.interval = options.ping_interval;
    DesktopWatch::Hooks hooks;
    hooks.status = [this](const QString& text) { set_status(text); };
    hooks.tray_message = [this](const QString& title, const QString& text) {
        if (!tray_)
            return false;
        tray_->icon().showMessage(title, text, QSystemTrayIcon::Warning);
        return true;
    };
    watch_ = DesktopWatch::for_settings(settings_, std::move(hooks), std::move(seams));
    if (!watch_)
        return;
    services.web.monitor = watch_->routes();
    auto* history = new QShortcut(QKeySequence(QStringLiteral("Ctrl+H")), this);
    connect(history, &QShortcut::activated, this, [this] { watch_->open_history(this); });
}

// Brings the tray icon in line with the setting. Asking for the state it already has does nothing,
// so repeated calls are harmless.
void App::configure_tray(bool on)
{
    if (on && !tray_)
    {
        // A click only queues its action: the next tick runs it, like any bridge request.
        tray_ = std::make_unique<Tray>(
            application_folder() / "assets" / "hopwatch.png",
            [this](const std::string& action) { services_->post(action); }, tray_available_);
    }
    else if (!on && tray_)
    {
        // The window may be hidden in the tray; without the icon nothing could bring it back.
        bring_to_front();
        tray_.reset();
    }
}

// Throws a UserError when no tray can show the icon. A tray_available_ function, where one is set,
// answers instead of Qt.
void App::check_tray_host() const
{
    const bool available = tray_available_ ? tray_available_() : QSystemTrayIcon::isSystemTrayAvailable();
    if (!available)
        throw UserError(NO_TRAY_MESSAGE);
}

void App::show_settings()
{
    // There is one dialog at a time: a second request brings the open one to the front and leaves
    // its contents alone.
    if (settings_dialog_)
    {
        settings_dialog_->show();
        settings_dialog_->raise();
        settings_dialog_->activateWindow();
        settings_dialog_->setFocus(Qt::ActiveWindowFocusReason);
        return;
    }
    RemoteAccess remote;
    // The functions below capture this reference, so the dialog may call them only while services_
    // exists.
    CloudConnection& cloud = services_->cloud();
    remote.info = [&cloud] { return cloud.info(); };
    remote.linked = [&cloud] { return cloud.linked(); };
    // Both return at once: the requests run on the link's own workers, and their outcome shows in the
    // status that the dialog's refresh reads.
    remote.generate_key = [&cloud](const std::string& device_name) { cloud.generate_key(device_name); };
    remote.sign_out = [&cloud] { cloud.sign_out(); };
    settings_dialog_ = new SettingsDialog(*this, *services_, dialogs(), std::move(remote));
    settings_dialog_->show();
}

SettingsDialog* App::settings_dialog() const
{
    return settings_dialog_.data();
}

void App::adopt_output_folder(const fs::path& folder)
{
    panel_->adopt_output_folder(folder);
}

} // namespace hopwatch
