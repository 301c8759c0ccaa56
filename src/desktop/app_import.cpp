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

void App::import_destinations()
{
    if (controller_->running())
        return;
    const QString file =
        dialogs().open_file(QStringLiteral("Import IPs / URLs from a previous report"), qt_path(output_folder()),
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
    panel_->apply_import(imported, utf8(name));
}

void App::open_output_folder()
{
    try
    {
        fs::create_directories(output_folder());
    }
    catch (const std::exception& error)
    {
        dialogs().message(MessageKind::error, QStringLiteral("Could not open Output Folder"), qt(error.what()));
        return;
    }
    // A desktop without a file manager may accept the request and show nothing: the status line
    // always says where the folder is.
    if (open_folder_(output_folder()))
        set_status(QStringLiteral("Output Folder: %1").arg(qt_path(output_folder())));
    else
        set_status(QStringLiteral("No file manager could open the Output Folder: %1").arg(qt_path(output_folder())));
}

void App::choose_output_folder()
{
    if (controller_->running())
        return;
    const QString chosen = dialogs().choose_folder(QStringLiteral("Output Folder"), qt_path(output_folder()));
    if (chosen.isEmpty())
        return;
    set_output_folder(path_of(chosen));
}

void App::set_output_folder(const fs::path& folder)
{
    panel_->set_output_folder(folder);
}

void App::copy()
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(qt(report_text()));
}

} // namespace hopwatch
