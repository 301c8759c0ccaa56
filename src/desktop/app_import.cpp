// Import from a report, the output folder and the clipboard.
#include "desktop/app.h"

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

QString qt(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString qt_path(const fs::path& path)
{
    return QString::fromStdWString(path.wstring());
}

bool flag(const Json& map, const char* key, bool default_value)
{
    const auto item = map.find(key);
    return item != map.end() && item->is_boolean() ? item->get<bool>() : default_value;
}

} // namespace

void App::import_destinations()
{
    if (running)
        return;
    const QString file =
        dialogs().open_file(QStringLiteral("Import IPs / URLs from a previous report"), qt_path(output_folder),
                            QStringLiteral("Hopwatch text reports (*.txt);;All files (*.*)"));
    if (file.isEmpty())
        return;
    Json imported;
    try
    {
        imported = read_report_settings(fs::path(file.toStdWString()));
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
        const QSignalBlocker nslookup(nslookup_box);
        const QSignalBlocker trace_all(trace_all_ips_box);
        targets->setPlainText(qt(imported.value("destinations", std::string())));
        if (const auto ports = imported.find("ports"); ports != imported.end() && ports->is_string())
            port_entry->setText(qt(ports->get<std::string>()));
        else if (const auto single = imported.find("port"); single != imported.end() && single->is_number_integer())
            port_entry->setText(QString::number(single->get<int>()));
        tracert_box->setChecked(flag(imported, "enable_tracert", tracert_box->isChecked()));
        // Set even while TCP traceroutes cannot run here: the next start says what is missing.
        tracetcp_box->setChecked(flag(imported, "enable_tracetcp", tracetcp_box->isChecked()));
        trace_all_ips_box->setChecked(flag(imported, "trace_all_ips", trace_all_ips_box->isChecked()));
        nslookup_box->setChecked(flag(imported, "include_nslookup", true));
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
        fs::create_directories(output_folder);
    }
    catch (const std::exception& error)
    {
        dialogs().message(MessageKind::error, QStringLiteral("Could not open Output Folder"), qt(error.what()));
        return;
    }
    if (!open_folder_(output_folder))
        dialogs().message(MessageKind::error, QStringLiteral("Could not open Output Folder"),
                          QStringLiteral("No file manager could open %1.").arg(qt_path(output_folder)));
}

void App::choose_output_folder()
{
    if (running)
        return;
    const QString chosen = dialogs().choose_folder(QStringLiteral("Output Folder"), qt_path(output_folder));
    if (chosen.isEmpty())
        return;
    output_folder = fs::path(chosen.toStdWString());
    remember_settings();
    set_status(QStringLiteral("Output Folder: %1").arg(qt_path(output_folder)));
    if (!unsaved_report)
        return;
    try
    {
        last_report = save_current_report(output_folder);
        unsaved_report = false;
        set_status(QStringLiteral("Report saved: %1").arg(qt_path(last_report)));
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
