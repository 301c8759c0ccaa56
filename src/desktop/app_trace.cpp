// Operation control in the window: starting and stopping runs, showing their events, buttons.
#include "desktop/app.h"
#include "desktop/desktop_watch.h"

#include "common/user_error.h"
#include "desktop/ping_view.h"
#include "desktop/qt_text.h"
#include "desktop/theme.h"
#include "desktop/tray.h"
#include "platform/capture_driver.h"
#include "platform/diagnostic_tools.h"
#include "updates/version.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>

namespace hopwatch
{

namespace fs = std::filesystem;

namespace
{

const QString CHECK_INPUT_TITLE = QStringLiteral("Check input / Output Folder");
const QString ELLIPSIS = QStringLiteral("\u2026");

// The colours of one button state set, in the order in which set_button fills its style sheet:
// fill is %1, hover %2, text %3 and disabled_text %4.
struct ButtonColors
{
    QColor fill;
    QColor hover;
    QColor text;
    QColor disabled_text;
};

const ButtonColors GREEN{theme::PRIMARY_COLOR, QColor(0x2c, 0x97, 0x4b), QColor(0xff, 0xff, 0xff),
                         QColor(0x68, 0x68, 0x68)};
const ButtonColors RED{QColor(0xb8, 0x32, 0x32), QColor(0xd4, 0x3c, 0x3c), QColor(0xff, 0xff, 0xff),
                       QColor(0xf0, 0xca, 0xca)};

// Replaces the button's whole style sheet on each call, so the same button can turn from green to
// red and back without leftovers. QColor::name gives the form a style sheet reads: the fill of RED
// becomes #b83232.
void set_button(QPushButton* button, const QString& text, bool enabled, const ButtonColors& colors)
{
    button->setText(text);
    button->setEnabled(enabled);
    button->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %3; } "
                       "QPushButton:hover { background: %2; } "
                       "QPushButton:disabled { color: %4; }")
            .arg(colors.fill.name(), colors.hover.name(), colors.text.name(), colors.disabled_text.name()));
}

} // namespace

// Stops any running operation, a ping included, whereas toggle_ping leaves a running trace alone.
void App::toggle_trace()
{
    if (controller_->running())
        stop();
    else
        start();
}

// Turns the panel's answer to a start into what the caller sees, for start and start_ping alike.
// True means that the run did not start. A refusal other than a missing capture driver or invalid
// input returns true without showing anything here.
bool App::refused(const std::optional<StartRefused>& refusal, bool remote, const QString& title)
{
    if (!refusal)
        return false;
    // A remote caller gets the reason as an exception; a message box would open on this computer,
    // where the remote user cannot see it.
    if (remote)
        throw UserError(refusal->message);
    if (refusal->reason == Refusal::capture_driver_missing)
        // Unchecks the box and offers what is missing instead of starting.
        on_tcp_toggle();
    else if (refusal->reason == Refusal::invalid)
        dialogs().message(MessageKind::error, title, qt(refusal->message));
    return true;
}

// Does nothing while an operation runs: even a remote call then returns without an exception.
void App::start(bool remote, std::optional<std::string> job_id)
{
    if (controller_->running())
        return;
    refused(panel_->start(Operation::trace, std::move(job_id)), remote, CHECK_INPUT_TITLE);
}

// Takes a batch of events from the controller, gives each to the panel first and then to the
// handle overload for its type.
void App::poll()
{
    for (const OperationEvent& event : controller_->take_events(EVENTS_PER_POLL))
    {
        panel_->handle(event);
        std::visit([this](const auto& item) { handle(item); }, event);
    }
    // Must come after the events: a RunEnded in this batch whose report could not be saved clears
    // closing_, and checking earlier would destroy the window with that report unsaved.
    if (closing_ && !controller_->running())
    {
        destroy_window();
        return;
    }
    // destroy_window stops this timer, so it must not be started again afterwards.
    if (!window_destroyed_)
        poll_timer_.start(POLL_MS);
}

void App::handle(const RunEnded& event)
{
    if (watch_ && !closing_)
        watch_->watcher().resume();
    setWindowTitle(qt(std::string(APP_NAME)));
    update_trace_button();
    import_button_->setEnabled(true);
    folder_button_->setEnabled(true);
    // A saved run leaves closing_ as it is, so a waiting quit goes through in poll once this batch
    // is handled.
    if (event.saved)
    {
        if (services_)
            services_->run_ended(event);
        return;
    }
    // A quit waiting for this run is called off, so the report is not lost.
    closing_ = false;
    // Told before the message box opens, so the services do not depend on the user closing it.
    if (services_)
        services_->run_ended(event);
    dialogs().message(MessageKind::error, QStringLiteral("Report not saved"),
                      qt("Could not save to " + path_to_utf8(event.folder) +
                         ".\nUse Settings > Output to select a writable folder and save this report.\n\n" +
                         event.save_error));
}

void App::stop()
{
    panel_->stop();
}

// Prepares both panes for a new run. A trace also resets ping views left from an earlier ping,
// while a ping builds the views it lacks.
void App::set_operation(Operation operation, const std::vector<std::string>& hosts)
{
    const bool ping = operation == Operation::ping;
    pane_titles_[lane_index(Lane::left)]->setText(ping ? QStringLiteral("Ping") : QStringLiteral("ICMP Trace Route"));
    pane_titles_[lane_index(Lane::right)]->setText(ping ? QStringLiteral("Gateway Ping")
                                                        : QStringLiteral("TCP Trace Route"));
    for (const Lane lane : {Lane::left, Lane::right})
    {
        // A view never built has nothing to reset.
        if (ping || ping_views_[lane_index(lane)])
            ping_view(lane).reset();
    }
    if (ping)
    {
        ping_view(Lane::left).activate(hosts);
        // Shown under this placeholder until the PingGateway event brings the gateway's address.
        ping_view(Lane::right).activate({std::string(DEFAULT_GATEWAY)});
    }
}

// Derives both buttons from the controller's state, so call it after each change of that state.
// While a run goes on, only its own button can be pressed, and once it is stopping neither can: a
// stopping ping gives a disabled "Start Trace" and a disabled red "Stopping…".
void App::update_trace_button()
{
    const bool running = controller_->running();
    const bool pinging = running && controller_->operation() == Operation::ping;
    const bool stopping = running && controller_->stopping();
    const QString stopping_text = QStringLiteral("Stopping") + ELLIPSIS;
    if (!running)
    {
        set_button(start_button_, QStringLiteral("Start Trace"), true, GREEN);
        set_button(ping_button_, QStringLiteral("Start Ping"), true, GREEN);
    }
    else if (pinging)
    {
        set_button(start_button_, QStringLiteral("Start Trace"), false, GREEN);
        set_button(ping_button_, stopping ? stopping_text : QStringLiteral("Stop Ping"), !stopping, RED);
    }
    else
    {
        set_button(start_button_, stopping ? stopping_text : QStringLiteral("Stop Trace"), !stopping, RED);
        set_button(ping_button_, QStringLiteral("Start Ping"), false, GREEN);
    }
}

// Also called by refused when a start finds the capture driver missing. Turning the box off only
// updates the controls; turning it on checks again what TCP tracing needs, so something installed
// in the meantime is noticed.
void App::on_tcp_toggle()
{
    if (tracetcp_box_->isChecked())
    {
        // An empty text means that nothing is missing; otherwise it becomes the start of the
        // warning below.
        const std::string missing = controller_->tcp_traceroute_missing();
        panel_->set_capture_present(missing.empty());
        npcap_indicator_->setEnabled(!panel_->capture_present());
        if (!panel_->capture_present())
        {
            // Unchecked before any dialog opens, so the box does not show TCP tracing as on while
            // the user decides.
            tracetcp_box_->setChecked(false);
            if (platform::uses_bundled_tracetcp())
            {
                const bool install = dialogs().ask_yes_no(
                    QStringLiteral("Npcap required"),
                    QStringLiteral("TCP tracing requires Npcap with WinPcap API-compatible Mode.\n\nDownload "
                                   "verified Npcap 1.90 from its official site and open its installer now? You will "
                                   "review its license and Windows will request administrator approval."));
                if (install)
                    install_npcap(true);
            }
            else if (!platform::traceroute_readiness().traceroute.empty() && !platform::find_setcap().empty())
                // traceroute is there but may not open raw sockets: offer to allow it.
                install_npcap(true);
            else
            {
                dialogs().message(MessageKind::warning, QStringLiteral("TCP traceroute unavailable"),
                                  qt(missing + "\n\nInstall what is missing, or start Hopwatch with the rights it "
                                               "needs, then turn TCP Trace Route on again."));
            }
        }
    }
    update_tcp_controls();
}

std::string App::report_text() const
{
    return controller_->report_text();
}

std::string App::filename() const
{
    return controller_->filename();
}

// Ends the window at once when idle. With a run going on it only marks the window as closing and
// stops the run; poll finishes the job later, unless saving the report fails and calls the quit
// off.
void App::quit_application()
{
    npcap_->cancel();
    closing_ = true;
    layout_timer_.stop();
    if (controller_->running())
    {
        // The poll ends the program once the stopped run's report is saved.
        stop();
        return;
    }
    destroy_window();
}

// Reached from both poll and quit_application; the flag lets the steps run once and also keeps
// poll and bring_to_front from reviving the window.
void App::destroy_window()
{
    if (window_destroyed_)
        return;
    window_destroyed_ = true;
    poll_timer_.stop();
    services_->shutdown();
    tray_.reset();
    hide();
    // Hiding the window does not end the program, as run_desktop turns off quitting on the last
    // closed window; this signal does.
    emit finished();
}

void App::bring_to_front()
{
    if (window_destroyed_)
        return;
    // Clears only the minimised bit, so a window that was maximised before it was minimised comes
    // back maximised.
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    activateWindow();
}

} // namespace hopwatch
