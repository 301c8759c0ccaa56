// Import from a report, the output folder and the clipboard.
#include "desktop/app.h"

#include "desktop/qt_text.h"
#include "trace/report_files.h"

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSignalBlocker>

#include <exception>

namespace hopwatch
{

namespace fs = std::filesystem;

namespace
{

bool flag(const Json& map, const char* key, bool default_value)
{
    const auto item = map.find(key);
    return item != map.end() && item->is_boolean() ? item->get<bool>() : default_value;
}

} // namespace

void App::import_destinations()
{
    if (controller_->running())
        return;
    const QString file =
        dialogs().open_file(QStringLiteral("Import IPs / URLs from a previous report"), qt_path(output_folder_),
                            QStringLiteral("Hopwatch text reports (*.txt);;All files (*.*)"));
    if (file.isEmpty())
        return;
    Json imported;
    try
    {
        imported = read_report_settings(path_of(file));
    }
    catch (const std::exception& error)
    {
        dialogs().message(MessageKind::error, QStringLiteral("Could not import report"), qt(error.what()));
        return;
    }
    apply_import(imported, QFileInfo(file).fileName());
}

void App::apply_import(const Json& imported, const QString& name)
{
    {
        // One save at the end instead of one per box.
        const QSignalBlocker nslookup(nslookup_box_);
        const QSignalBlocker trace_all(trace_all_ips_box_);
        targets_->setPlainText(qt(imported.value("destinations", std::string())));
        if (const auto ports = imported.find("ports"); ports != imported.end() && ports->is_string())
            port_entry_->setText(qt(ports->get<std::string>()));
        else if (const auto single = imported.find("port"); single != imported.end() && single->is_number_integer())
            port_entry_->setText(QString::number(single->get<int>()));
        tracert_box_->setChecked(flag(imported, "enable_tracert", tracert_box_->isChecked()));
        // Set even while TCP traceroutes cannot run here: the next start says what is missing.
        tracetcp_box_->setChecked(flag(imported, "enable_tracetcp", tracetcp_box_->isChecked()));
        trace_all_ips_box_->setChecked(flag(imported, "trace_all_ips", trace_all_ips_box_->isChecked()));
        nslookup_box_->setChecked(flag(imported, "include_nslookup", true));
    }
    update_tcp_controls();
    remember_settings();
    set_status(QStringLiteral("Imported destinations and settings from %1. ").arg(name) +
               (flag(imported, "ping_report", false) ? QStringLiteral("Use Start Ping to repeat the ping test.")
                                                     : QStringLiteral("Ready to start.")));
}

void App::open_output_folder()
{
    try
    {
        fs::create_directories(output_folder_);
    }
    catch (const std::exception& error)
    {
        dialogs().message(MessageKind::error, QStringLiteral("Could not open Output Folder"), qt(error.what()));
        return;
    }
    // A desktop without a file manager may accept the request and show nothing: the status line
    // always says where the folder is.
    if (open_folder_(output_folder_))
        set_status(QStringLiteral("Output Folder: %1").arg(qt_path(output_folder_)));
    else
        set_status(QStringLiteral("No file manager could open the Output Folder: %1").arg(qt_path(output_folder_)));
}

void App::choose_output_folder()
{
    if (controller_->running())
        return;
    const QString chosen = dialogs().choose_folder(QStringLiteral("Output Folder"), qt_path(output_folder_));
    if (chosen.isEmpty())
        return;
    set_output_folder(path_of(chosen));
}

void App::set_output_folder(const fs::path& folder)
{
    output_folder_ = folder;
    remember_settings();
    try
    {
        adopt_output_folder(folder);
    }
    catch (const std::exception& error)
    {
        dialogs().message(MessageKind::error, QStringLiteral("Report not saved"), qt(error.what()));
    }
}

void App::copy()
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(qt(report_text()));
}

} // namespace hopwatch
