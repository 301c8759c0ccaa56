// The footer's two indicators as the window drives them: the refresh, the key copy and the tooltips.
#include "desktop/app.h"

#include "common/url.h"
#include "desktop/qt_text.h"
#include "platform/diagnostic_tools.h"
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
    capture_present_ = controller_->tcp_traceroute_missing().empty();
    for (const npcap::NpcapEvent& event : npcap_->take_events(32))
        handle_npcap_event(event);
    indicators_->show_capture(npcap_->busy(), capture_present_);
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
    capture_present_ = controller_->tcp_traceroute_missing().empty();
    QString text;
    if ((code == 0 || code == 3010) && capture_present_)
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
    capture_present_ = missing.empty();
    if (capture_present_)
        return;
    if (!platform::uses_bundled_tracetcp())
    {
        // Npcap is for Windows; here the missing piece is named instead.
        set_status(qt(missing));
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
        dialogs().message(MessageKind::information, QStringLiteral("Remote-access key"),
                          QStringLiteral("This older connection has no shared key. Open Settings → Remote Access "
                                         "to create one; replacing a key removes existing account links."));
    // Creating a key needs the cloud connection's key generation, which this build does not have yet.
}

QString App::npcap_indicator_hint() const
{
    if (npcap_->busy())
        return qt(npcap_->message());
    if (capture_present_)
        return QStringLiteral("Npcap / compatible capture driver is installed.\nTCP tracing is available; a working "
                              "driver and administrator rights may still be needed.");
    if (platform::uses_bundled_tracetcp())
        return QStringLiteral("Npcap capture components are missing. TCP tracing is unavailable.\nClick to download "
                              "verified Npcap 1.90 from npcap.com and open its installer.\nEnable WinPcap "
                              "API-compatible Mode in setup.");
    return qt(controller_->tcp_traceroute_missing());
}

} // namespace hopwatch
