// The window as a view of the run panel: edits go into the panel, the panel's changes into the widgets.
#include "desktop/app.h"
#include "desktop/desktop_watch.h"

#include "desktop/ping_view.h"
#include "desktop/qt_text.h"
#include "updates/version.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTextCursor>

namespace hopwatch
{

namespace
{

constexpr int HIDDEN_OUTPUT_LINES = 2000;

void append_output(QPlainTextEdit* box, const QString& text)
{
    QTextCursor cursor(box->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
    box->verticalScrollBar()->setValue(box->verticalScrollBar()->maximum());
}

// Appends without scrolling: the box is hidden behind the ping view and only read.
void append_hidden(QPlainTextEdit* box, const QString& text)
{
    QTextCursor cursor(box->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
    trim_text(box, HIDDEN_OUTPUT_LINES);
}

} // namespace

void App::bind_form()
{
    connect(targets_, &QPlainTextEdit::textChanged, this,
            [this] { panel_->edit_destinations(utf8(targets_->toPlainText())); });
    connect(port_entry_, &QLineEdit::textChanged, this, [this](const QString& text) { panel_->edit_port(utf8(text)); });
    for (const auto& [box, flag] : flag_boxes_)
        connect(box, &QCheckBox::toggled, this, [this, flag = flag](bool on) { panel_->edit_flag(flag, on); });
    panel_->set_observer(this);
    form_changed();
}

CheckBox* App::flag_box(OptionFlag flag) const
{
    for (const auto& [box, shown] : flag_boxes_)
        if (shown == flag)
            return box;
    return nullptr;
}

void App::form_changed()
{
    const RunForm& form = panel_->form();
    if (utf8(targets_->toPlainText()) != form.destinations)
    {
        const QSignalBlocker blocker(targets_);
        targets_->setPlainText(qt(form.destinations));
    }
    if (utf8(port_entry_->text()) != form.port)
    {
        const QSignalBlocker blocker(port_entry_);
        port_entry_->setText(qt(form.port));
    }
    for (const auto& [box, flag] : flag_boxes_)
    {
        const QSignalBlocker blocker(box);
        box->setChecked(form.flags[flag]);
    }
    update_tcp_controls();
}

void App::status_changed()
{
    status_label_->setText(qt(panel_->status()));
}

void App::lane_status_changed(Lane lane)
{
    const QString text = qt(panel_->lane_status(lane));
    // With every hop the right pane charts a hop, while its status still tells of the gateway.
    const bool under_hop_chart = lane == Lane::right && hop_view_shown() && !text.startsWith(QStringLiteral("Gateway"));
    lane_status_[lane_index(lane)]->setText(under_hop_chart ? QStringLiteral("Gateway: ") + text : text);
}

void App::panes_cleared()
{
    for (QPlainTextEdit* box : outputs_)
        box->clear();
}

void App::pane_appended(Lane lane, const std::string& text)
{
    // During a ping the views cover the left and right boxes.
    if (controller_->operation() == Operation::ping && lane != Lane::info)
        append_hidden(outputs_[lane_index(lane)], qt(text));
    else
        append_output(outputs_[lane_index(lane)], qt(text));
}

void App::run_started(Operation operation)
{
    if (watch_)
        watch_->watcher().pause(std::string("a manual ") + std::string(operation_name(operation)));
    set_operation(operation, operation == Operation::ping ? controller_->ping_hosts() : std::vector<std::string>{});
    begin_hop_view();
    update_trace_button();
    import_button_->setEnabled(false);
    // A remote job replaced the fields the user typed: the title says by whom until the run ends.
    if (controller_->cloud_job_id())
        setWindowTitle(qt(std::string(APP_NAME)) + QStringLiteral(" — running a job from a remote account"));
}

void App::stopping()
{
    update_trace_button();
}

bool App::show_error(const std::string& title, const std::string& text)
{
    dialogs().message(MessageKind::error, qt(title), qt(text));
    return true;
}

} // namespace hopwatch
