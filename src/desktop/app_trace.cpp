// Trace operation control: start, the worker, the event poll, stop, buttons and the report.
#include "desktop/app.h"

#include "common/user_error.h"
#include "desktop/app_parts.h"
#include "desktop/ping_view.h"
#include "desktop/theme.h"
#include "platform/diagnostic_tools.h"
#include "trace/destinations.h"
#include "trace/report_files.h"
#include "trace/runner.h"
#include "settings/settings.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <system_error>
#include <thread>

namespace hopwatch
{

namespace fs = std::filesystem;

namespace
{

const QString CHECK_INPUT_TITLE = QStringLiteral("Check input / Output Folder");
const QString ELLIPSIS = QStringLiteral("\u2026");

QString qt(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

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

// The trace worker thread: everything it touches is shared with the window, so it may outlive it.
void trace_worker(const std::shared_ptr<Runner>& runner, const std::shared_ptr<Queue<WindowEvent>>& events,
                  const std::vector<Destination>& destinations, const TraceOptions& options)
{
    try
    {
        const std::string error = failure_text([&] { runner->run(destinations, options); });
        if (!error.empty())
        {
            runner->add_failure();
            const std::string note = "\n[Diagnostics error: " + error + "]\n";
            // Key n sorts after every destination's sections.
            runner->append_section({static_cast<int>(destinations.size())}, note);
            events->push({"left", note});
        }
    }
    catch (...)
    {
        // Even a failed note must not keep the window waiting for the end.
    }
    events->push({"done", runner->failures()});
}

} // namespace

// Creates the folder with its parents and proves it writable with a temporary file.
void check_writable(const fs::path& folder)
{
    fs::create_directories(folder);
    std::random_device random;
    const fs::path probe = folder / (".hopwatch-" + std::to_string(random()) + ".tmp");
    std::FILE* file = std::fopen(probe.c_str(), "wbx");
    if (file == nullptr)
        throw std::system_error(errno, std::generic_category(), probe.string());
    if (std::fclose(file) != 0)
    {
        const int error = errno;
        std::error_code ignored;
        fs::remove(probe, ignored);
        throw std::system_error(error, std::generic_category(), probe.string());
    }
    fs::remove(probe);
}

void append_output(QPlainTextEdit* box, const QString& text)
{
    QTextCursor cursor(box->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
    box->verticalScrollBar()->setValue(box->verticalScrollBar()->maximum());
}

std::string App::missing_programs() const
{
    // In place of the Windows-only check: name what this system lacks.
    std::vector<std::string> programs;
    if (commands_.nslookup)
        programs.push_back(commands_.nslookup("localhost").at(0));
    if (commands_.icmp_trace)
        programs.push_back(commands_.icmp_trace("127.0.0.1").at(0));
    return platform::missing_programs_message(programs);
}

std::string App::tcp_traceroute_missing() const
{
    return tcp_traceroute_missing_();
}

void App::toggle_trace()
{
    if (running)
        stop();
    else
        start();
}

void App::show_start_failure(bool remote, const std::string& message)
{
    if (remote)
        throw UserError(message);
    dialogs().message(MessageKind::error, CHECK_INPUT_TITLE, qt(message));
}

void App::start(bool remote, std::optional<std::string> job_id)
{
    if (running)
        return;
    const bool tcp = enable_tracetcp();
    const fs::path tracetcp_path = application_folder() / "tracetcp_v1.0.3" / "tracetcp.exe";
    std::vector<Destination> destinations;
    try
    {
        if (const std::string missing = missing_programs(); !missing.empty())
            throw UserError(missing);

        if (tcp)
        {
            const std::string missing = tcp_traceroute_missing();
            if (!missing.empty())
            {
                if (remote)
                    throw UserError(platform::uses_bundled_tracetcp()
                                        ? "TCP tracing requires Npcap. Install it on the Hopwatch PC using the "
                                          "capture-driver icon."
                                        : missing);
                on_tcp_toggle();
                return;
            }
        }

        destinations = parse_targets(destination_input().toStdString(), tcp ? Json(port().toStdString()) : Json(443));
        check_writable(output_folder);
        if (tcp && platform::uses_bundled_tracetcp() && !fs::exists(tracetcp_path))
            throw UserError("The bundled tracetcp.exe is missing. Reinstall the application or restore the "
                            "tracetcp_v1.0.3 folder beside the script.");
    }
    catch (const std::exception& error)
    {
        show_start_failure(remote, error.what());
        return;
    }

    run_output_folder = output_folder;
    set_operation("trace");
    cloud_job_id = std::move(job_id);
    unsaved_report = false;
    first_target = destinations.front().host;
    auto runner = std::make_shared<Runner>(nullptr, stop_flag, commands_);
    set_runner(runner);
    for (const auto& [lane, box] : outputs)
        box->clear();
    const QString waiting = QStringLiteral("Waiting") + ELLIPSIS;
    lane_status.at("info")->setText(waiting);
    lane_status.at("left")->setText(enable_tracert() ? waiting : QStringLiteral("Disabled"));
    lane_status.at("right")->setText(tcp ? waiting : QStringLiteral("Disabled"));
    stop_event.clear();
    running = true;
    update_trace_button();
    import_button->setEnabled(false);
    set_status(QStringLiteral("Collecting IP information") + ELLIPSIS);

    TraceOptions options;
    options.tracetcp_path = tracetcp_path.string();
    options.public_info = public_info();
    options.trace_all_ips = trace_all_ips();
    options.enable_tracert = enable_tracert();
    options.enable_tracetcp = tcp;
    options.include_local_info = include_local_info();
    options.include_nslookup = include_nslookup();
    options.status = [queue = event_queue](Lane, const std::string& text) { queue->push({"lane_status", text}); };
    options.live = [queue = event_queue](Lane lane, const std::string& text) {
        queue->push({std::string(lane_name(lane)), text});
    };
    std::thread([runner, queue = event_queue, destinations = std::move(destinations), options = std::move(options)] {
        trace_worker(runner, queue, destinations, options);
    }).detach();
}

void App::poll()
{
    for (const WindowEvent& event : events.drain(EVENTS_PER_POLL))
        handle_event(event);
    if (closing && !running)
    {
        destroy_window();
        return;
    }
    if (!window_destroyed)
        poll_timer_.start(POLL_MS);
}

void App::handle_event(const WindowEvent& event)
{
    const auto& [kind, value] = event;
    if (kind == "info" || kind == "left" || kind == "right")
    {
        append_output(outputs.at(kind), qt(value.get<std::string>()));
    }
    else if (kind == "lane_status")
    {
        const std::string text = value.get<std::string>();
        const char* lane = text.rfind("TCP:", 0) == 0 ? "right" : text.rfind("DNS Lookup:", 0) == 0 ? "info" : "left";
        lane_status.at(lane)->setText(qt(text));
        if (!stop_event.is_set())
            set_status((text.find("lookup ") != std::string::npos ? QStringLiteral("Resolving targets")
                                                                  : QStringLiteral("Running diagnostics")) +
                       ELLIPSIS);
    }
    else if (kind.rfind("ping_", 0) == 0)
    {
        handle_ping_event(kind, value);
    }
    else if (kind == "done")
    {
        operation_done(value.get<int>());
    }
}

void App::operation_done(int failures)
{
    running = false;
    update_trace_button();
    import_button->setEnabled(true);
    folder_button->setEnabled(true);
    const std::string state = stop_event.is_set() ? "Stopped" : "Finished";
    if (const std::shared_ptr<PingRunner> pinger = current_ping_runner())
        for (const char* lane : {"info", "left", "right"})
            lane_status.at(lane)->setText(qt(pinger->progress_summary(lane)));
    else if (const std::shared_ptr<Runner> runner = current_runner())
        for (const Lane lane : {Lane::info, Lane::left, Lane::right})
            lane_status.at(std::string(lane_name(lane)))->setText(qt(runner->progress_summary(lane)));
    try
    {
        last_report = save_current_report(run_output_folder);
        set_status(
            qt(state + " (" + std::to_string(failures) + " command errors/skips). Saved: " + last_report.string()));
    }
    catch (const std::exception& error)
    {
        // A quit waiting for this run is called off, so the report is not lost.
        closing = false;
        unsaved_report = true;
        set_status(qt(state + ". Save failed: " + error.what() +
                      ". Use Settings > Output to choose another folder and retry."));
        dialogs().message(MessageKind::error, QStringLiteral("Report not saved"),
                          qt("Could not save to " + run_output_folder.string() +
                             ".\nUse Settings > Output to select a writable folder and save this report.\n\n" +
                             error.what()));
    }
}

void App::stop()
{
    if (!running)
        return;
    stop_event.set();
    set_status(QStringLiteral("Stopping") + ELLIPSIS);
    update_trace_button();
}

void App::set_operation(const std::string& name, const std::vector<std::string>& hosts)
{
    if (const std::shared_ptr<PingRunner> previous = current_ping_runner())
        previous->close();
    set_ping_runner(nullptr);
    operation = name;
    run_id = std::to_string(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    const bool ping = name == "ping";
    pane_titles.at("left")->setText(ping ? QStringLiteral("Ping") : QStringLiteral("ICMP Trace Route"));
    pane_titles.at("right")->setText(ping ? QStringLiteral("Gateway Ping") : QStringLiteral("TCP Trace Route"));
    for (const auto& [lane, view] : ping_views)
        view->reset();
    if (ping)
    {
        ping_views.at("left")->activate(hosts);
        ping_views.at("right")->activate({std::string(DEFAULT_GATEWAY)});
    }
}

void App::update_trace_button()
{
    const bool pinging = running && operation == "ping";
    const bool stopping = running && stop_event.is_set();
    const QString stopping_text = QStringLiteral("Stopping") + ELLIPSIS;
    if (!running)
    {
        set_button(start_button, QStringLiteral("Start Trace"), true, GREEN);
        set_button(ping_button, QStringLiteral("Start Ping"), true, GREEN);
    }
    else if (pinging)
    {
        set_button(start_button, QStringLiteral("Start Trace"), false, GREEN);
        set_button(ping_button, stopping ? stopping_text : QStringLiteral("Stop Ping"), !stopping, RED);
    }
    else
    {
        set_button(start_button, stopping ? stopping_text : QStringLiteral("Stop Trace"), !stopping, RED);
        set_button(ping_button, QStringLiteral("Start Ping"), false, GREEN);
    }
}

void App::on_tcp_toggle()
{
    if (tracetcp_box->isChecked())
    {
        const std::string missing = tcp_traceroute_missing();
        capture_present = missing.empty();
        npcap_indicator->setEnabled(!capture_present);
        if (!capture_present)
        {
            tracetcp_box->setChecked(false);
            if (platform::uses_bundled_tracetcp())
            {
                const bool install = dialogs().ask_yes_no(
                    QStringLiteral("Npcap required"),
                    QStringLiteral("TCP tracing requires Npcap with WinPcap API-compatible Mode.\n\nDownload "
                                   "verified Npcap 1.90 from its official site and open its installer now? You will "
                                   "review its license and Windows will request administrator approval."));
                // The download and installer come with the capture-driver manager.
                enable_tcp_after_install = install;
            }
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

QString App::destination_input()
{
    QString text = targets->toPlainText();
    if (text.trimmed().isEmpty())
    {
        text = qt(std::string(DEFAULT_DESTINATION_HOST));
        targets->setPlainText(text);
    }
    return text;
}

std::shared_ptr<Runner> App::current_runner() const
{
    std::lock_guard lock(runner_mutex_);
    return runner_;
}

void App::set_runner(std::shared_ptr<Runner> runner)
{
    std::shared_ptr<PingRunner> pinger;
    std::lock_guard lock(runner_mutex_);
    runner_.swap(runner);
    ping_runner_.swap(pinger);
    // The old runner goes when the last reader lets go of it, outside the lock.
}

std::string App::report_text() const
{
    if (const std::shared_ptr<PingRunner> pinger = current_ping_runner())
        return pinger->snapshot();
    const std::shared_ptr<Runner> runner = current_runner();
    return runner ? runner->snapshot() : std::string();
}

std::string App::filename() const
{
    if (const std::shared_ptr<PingRunner> pinger = current_ping_runner())
        return report_filename(pinger->source_ip(), first_target);
    const std::shared_ptr<Runner> runner = current_runner();
    return report_filename(runner ? runner->source_ip() : std::nullopt, first_target);
}

fs::path App::save_current_report(const fs::path& folder)
{
    if (const std::shared_ptr<PingRunner> pinger = current_ping_runner())
        return pinger->save(folder, filename());
    return write_report(folder, filename(), report_text());
}

void App::quit_application()
{
    closing = true;
    layout_timer_.stop();
    layout_pending = false;
    if (running)
    {
        // The poll ends the program once the stopped run's report is saved.
        stop();
        return;
    }
    destroy_window();
}

void App::destroy_window()
{
    if (window_destroyed)
        return;
    window_destroyed = true;
    poll_timer_.stop();
    exit_signal_timer_.stop();
    hide();
    emit finished();
}

void App::bring_to_front()
{
    if (window_destroyed)
        return;
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    activateWindow();
}

} // namespace hopwatch
