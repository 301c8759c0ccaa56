// The footer's two indicators as the window drives them: the refresh, the key copy and the tooltips.
#include "desktop/app.h"

#include "common/url.h"
#include "desktop/qt_text.h"
#include "platform/capture_driver.h"
#include "platform/diagnostic_tools.h"
#include "platform/host_addresses.h"
#include "updates/updates.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPushButton>

#include <variant>

namespace hopwatch
{

void App::refresh_status_icons()
{
    if (closing_)
        return;
    indicators_->show_remote(services_ ? services_->cloud().info() : Json::object());
    if (const std::string notice = services_ ? services_->cloud().take_notice() : std::string(); !notice.empty())
    {
        set_status(qt(notice));
        dialogs().message_later(MessageKind::warning, QStringLiteral("Remote access ended"), qt(notice));
    }
    // The flag is read before the summary, so a key saved in between is not missed.
    if (copy_key_pending_ && services_ && !services_->cloud().authenticating())
        finish_key_copy();
    panel_->set_capture_present(controller_->tcp_traceroute_missing().empty());
    for (const npcap::NpcapEvent& event : npcap_->take_events(32))
        handle_npcap_event(event);
    if (const std::optional<platform::GrantResult> result = capture_grant_->take_result())
        handle_capture_grant(*result);
    indicators_->show_capture(npcap_->busy() || capture_grant_->busy(), panel_->capture_present());
    // Message boxes are modal, so the next refresh is scheduled after they close.
    refresh_timer_.start(REFRESH_MS);
}

void App::handle_npcap_event(const npcap::NpcapEvent& event)
{
    const QString title = QStringLiteral("Npcap installation");
    if (const auto* progress = std::get_if<npcap::Progress>(&event))
    {
        npcap_->set_message(progress->text);
        set_status(qt(progress->text));
        return;
    }
    npcap_->set_idle();
    if (const auto* failed = std::get_if<npcap::Failed>(&event))
    {
        enable_tcp_after_install_ = false;
        npcap_->set_message(failed->text);
        set_status(QStringLiteral("Npcap: ") + qt(failed->text));
        dialogs().message(MessageKind::error, title, qt(failed->text));
        return;
    }
    const unsigned long code = std::get<npcap::Done>(event).code;
    panel_->set_capture_present(controller_->tcp_traceroute_missing().empty());
    QString text;
    if ((code == 0 || code == 3010) && panel_->capture_present())
    {
        if (enable_tcp_after_install_)
        {
            tracetcp_box_->setChecked(true);
            update_tcp_controls();
        }
        text = QStringLiteral("Npcap is installed.") + (code == 3010
                                                            ? QStringLiteral(" Restart Windows before TCP tracing.")
                                                            : QStringLiteral(" TCP tracing is available."));
        dialogs().message(MessageKind::information, title, text);
    }
    else
    {
        text = code == 3010 ? QStringLiteral("Npcap setup requires a Windows restart. Restart, then reopen Hopwatch.")
                            : QStringLiteral("Npcap setup ended, but compatible capture components were not detected. "
                                             "Complete setup with WinPcap API-compatible Mode enabled, then retry.");
        dialogs().message(MessageKind::warning, title, text);
    }
    enable_tcp_after_install_ = false;
    set_status(text);
}

void App::install_npcap(bool enable_tcp)
{
    if (controller_->running())
    {
        dialogs().message(MessageKind::information, QStringLiteral("Npcap installation"),
                          QStringLiteral("Stop the current trace before installing a network driver."));
        return;
    }
    const std::string missing = controller_->tcp_traceroute_missing();
    panel_->set_capture_present(missing.empty());
    if (panel_->capture_present())
        return;
    if (!platform::uses_bundled_tracetcp())
    {
        grant_raw_sockets(enable_tcp);
        return;
    }
    if (enable_tcp)
        enable_tcp_after_install_ = true;
    npcap_->start();
}

void App::copy_remote_key()
{
    const Json info = services_ ? services_->cloud().info() : Json::object();
    const auto key = info.find("share_key");
    if (key != info.end() && key->is_string() && !key->get<std::string>().empty())
    {
        QGuiApplication::clipboard()->setText(qt(key->get<std::string>()));
        set_status(QStringLiteral("Remote-access key copied. Add it to your account on %1.").arg(qt(url_host(ORIGIN))));
        return;
    }
    const auto linked = info.find("linked");
    if (linked != info.end() && linked->is_boolean() && linked->get<bool>())
    {
        dialogs().message(MessageKind::information, QStringLiteral("Remote-access key"),
                          QStringLiteral("This older connection has no shared key. Open Settings → Remote Access "
                                         "to create one; replacing a key removes existing account links."));
        return;
    }
    if (copy_key_pending_ || !services_)
        return;
    copy_key_pending_ = true;
    services_->cloud().generate_key(platform::host_name());
    set_status(QStringLiteral("Creating a remote-access key…"));
}

void App::finish_key_copy()
{
    copy_key_pending_ = false;
    const Json info = services_->cloud().info();
    const auto key = info.find("share_key");
    if (key != info.end() && key->is_string() && !key->get<std::string>().empty())
    {
        QGuiApplication::clipboard()->setText(qt(key->get<std::string>()));
        set_status(QStringLiteral("Remote-access key copied. Add it to your account on %1.").arg(qt(url_host(ORIGIN))));
        return;
    }
    const auto status = info.find("status");
    dialogs().message(MessageKind::error, QStringLiteral("Remote-access key unavailable"),
                      status != info.end() && status->is_string() ? qt(status->get<std::string>()) : QString());
}

void App::grant_raw_sockets(bool enable_tcp)
{
    if (capture_grant_->busy())
        return;
    const platform::TracerouteReadiness readiness = platform::traceroute_readiness();
    if (readiness.traceroute.empty())
    {
        // Nothing to grant: the program itself is missing.
        set_status(qt(controller_->tcp_traceroute_missing()));
        return;
    }
    const QString title = QStringLiteral("TCP traceroute permission");
    if (const std::string refused = platform::grant_refusal(readiness.traceroute); !refused.empty())
    {
        dialogs().message_later(MessageKind::warning, title,
                          qt(controller_->tcp_traceroute_missing()) +
                              QStringLiteral("\n\nHopwatch gives the raw-socket capability only to a traceroute "
                                             "that root alone can change. %1 Install the traceroute package "
                                             "or put the system's traceroute first on PATH, then try again.")
                                  .arg(qt(refused)));
        return;
    }
    const std::filesystem::path setcap = platform::find_setcap();
    if (setcap.empty())
    {
        dialogs().message_later(MessageKind::error, title,
                                QStringLiteral("setcap was not found. Install the libcap2-bin package, then try again."));
        return;
    }
    const QString path = qt(readiness.traceroute.string());
    const QString text =
        qt(controller_->tcp_traceroute_missing()) +
        QStringLiteral("\n\nHopwatch can allow traceroute to open raw sockets by giving %1 the file capability "
                       "cap_net_raw+ep. It runs, as administrator:\n\npkexec %2 cap_net_raw+ep %1\n\nEvery user "
                       "of this computer can then send raw packets with traceroute; nothing else changes. Your "
                       "system will ask for an administrator password. Continue?")
            .arg(path, qt(setcap.string()));
    // Also asked for a browser's install request, which the desktop tick serves: the question must not
    // hold it.
    dialogs().ask_yes_no_later(QStringLiteral("Allow TCP traceroutes"), text,
                               [this, enable_tcp, traceroute = readiness.traceroute, path](bool yes) {
                                   if (!yes || capture_grant_->busy())
                                       return;
                                   if (enable_tcp)
                                       enable_tcp_after_install_ = true;
                                   capture_grant_->start(traceroute);
                                   set_status(QStringLiteral("Waiting for administrator approval to give %1 "
                                                             "cap_net_raw+ep…")
                                                  .arg(path));
                               });
}

void App::handle_capture_grant(const platform::GrantResult& result)
{
    const QString title = QStringLiteral("TCP traceroute permission");
    const QString path = qt(capture_grant_->traceroute().string());
    const std::string missing = controller_->tcp_traceroute_missing();
    panel_->set_capture_present(missing.empty());
    QString text;
    if (result.outcome == platform::GrantOutcome::granted && panel_->capture_present())
    {
        if (enable_tcp_after_install_)
        {
            tracetcp_box_->setChecked(true);
            update_tcp_controls();
        }
        text = QStringLiteral("%1 now has cap_net_raw+ep. TCP tracing is available.").arg(path);
        dialogs().message(MessageKind::information, title, text);
    }
    else if (result.outcome == platform::GrantOutcome::granted)
    {
        text = QStringLiteral("setcap finished, but TCP tracing is still unavailable. %1").arg(qt(missing));
        dialogs().message(MessageKind::warning, title, text);
    }
    else if (result.outcome == platform::GrantOutcome::refused)
    {
        text = QStringLiteral("Administrator approval was refused or failed. %1 was not changed.").arg(path);
        dialogs().message(MessageKind::warning, title, text);
    }
    else
    {
        text = QStringLiteral("Could not give %1 cap_net_raw+ep").arg(path);
        if (result.exit_code >= 0)
            text += QStringLiteral(" (exit code %1)").arg(result.exit_code);
        text += result.details.empty() ? QStringLiteral(".") : QStringLiteral(": ") + qt(result.details);
        dialogs().message(MessageKind::error, title, text);
    }
    enable_tcp_after_install_ = false;
    set_status(text);
}

QString App::npcap_indicator_hint() const
{
    if (npcap_->busy())
        return qt(npcap_->message());
    if (capture_grant_->busy())
        return QStringLiteral("Waiting for administrator approval to give %1 cap_net_raw+ep…")
            .arg(qt(capture_grant_->traceroute().string()));
    if (panel_->capture_present() && !platform::uses_bundled_tracetcp())
        return QStringLiteral("TCP tracing is available: traceroute may open raw sockets.");
    if (panel_->capture_present())
        return QStringLiteral("Npcap / compatible capture driver is installed.\nTCP tracing is available; a working "
                              "driver and administrator rights may still be needed.");
    if (platform::uses_bundled_tracetcp())
        return QStringLiteral("Npcap capture components are missing. TCP tracing is unavailable.\nClick to download "
                              "verified Npcap 1.90 from npcap.com and open its installer.\nEnable WinPcap "
                              "API-compatible Mode in setup.");
    const std::string missing = controller_->tcp_traceroute_missing();
    const platform::TracerouteReadiness readiness = platform::traceroute_readiness();
    if (readiness.traceroute.empty())
        return qt(missing);
    if (const std::string refused = platform::grant_refusal(readiness.traceroute); !refused.empty())
        return qt(missing) + QStringLiteral("\n") + qt(refused);
    return qt(missing) + QStringLiteral("\nClick to give %1 cap_net_raw+ep (asks for an administrator password).")
                             .arg(qt(readiness.traceroute.string()));
}

} // namespace hopwatch
