#pragma once

#include "common/event.h"
#include "common/json.h"
#include "common/queue.h"
#include "desktop/widgets.h"

#include <QIcon>
#include <QMainWindow>
#include <QRect>
#include <QSize>
#include <QString>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QFrame;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSplitter;
class QToolButton;
class QVBoxLayout;

namespace hopwatch
{

enum class MessageKind
{
    information,
    warning,
    error,
};

// Every dialog and message box of the window goes through here, so tests can record them.
class Dialogs
{
public:
    virtual ~Dialogs() = default;
    virtual void message(MessageKind kind, const QString& title, const QString& text) = 0;
    virtual bool ask_yes_no(const QString& title, const QString& text) = 0;
    // An empty text when the user cancels.
    virtual QString open_file(const QString& title, const QString& folder, const QString& filter) = 0;
    virtual QString choose_folder(const QString& title, const QString& folder) = 0;
};

// Modal Qt dialogs over parent.
std::unique_ptr<Dialogs> make_qt_dialogs(QWidget* parent);

// Seams for the window's construction; every empty member takes the real thing.
struct AppOptions
{
    std::unique_ptr<Dialogs> dialogs;
    // Stands in for the capture-driver test until the capture-driver manager exists.
    std::function<bool()> capture_available;
    std::function<bool()> is_administrator;
    // The desktop work area in logical pixels; the screen's available geometry when empty.
    std::optional<QSize> work_area;
};

struct WindowSizes
{
    QSize minimum;
    QSize initial;
};

// Minimum and initial window size for a work area in logical pixels.
WindowSizes window_sizes(QSize work_area);

// (kind, value) handed to the window thread by other threads.
using WindowEvent = std::pair<std::string, Json>;

// The main window and owner of all application state. Window thread only.
class App : public QMainWindow
{
    Q_OBJECT

public:
    static constexpr int LAYOUT_DELAY_MS = 100;
    static constexpr int COMPACT_BELOW_HEIGHT = 760;
    static constexpr int NARROW_BELOW_COLUMN = 500;
    static constexpr int DIVIDER = 12;

    explicit App(AppOptions options = {});
    ~App() override;

    // State shared with operation control, import, bridge and indicators.
    Queue<WindowEvent> events;
    Event stop_event;
    bool running = false;
    std::string operation = "trace";
    std::string run_id;
    bool closing = false;
    std::string first_target = "target";
    std::filesystem::path last_report;
    std::filesystem::path output_folder;
    std::filesystem::path run_output_folder;
    bool unsaved_report = false;
    std::optional<std::string> cloud_job_id;
    bool capture_present = false;
    bool enable_tcp_after_install = false;
    bool copy_key_pending = false;
    std::map<std::string, QIcon> icon_cache;
    std::map<std::string, std::string> icon_states;
    // The settings map read at construction; the desktop services take it over.
    Json settings;

    // Option variables are the check boxes and fields themselves.
    QString port() const;
    bool public_info() const;
    bool include_local_info() const;
    bool include_nslookup() const;
    bool trace_all_ips() const;
    bool enable_tracert() const;
    bool enable_tracetcp() const;

    QString status() const;
    void set_status(const QString& text);

    // Named widgets.
    QPlainTextEdit* targets = nullptr;
    QPushButton* import_button = nullptr;
    QLabel* port_label = nullptr;
    QLineEdit* port_entry = nullptr;
    QPushButton* start_button = nullptr;
    QPushButton* ping_button = nullptr;
    QPushButton* folder_button = nullptr;
    QPushButton* copy_button = nullptr;
    QPushButton* settings_button = nullptr;
    QPushButton* remote_indicator = nullptr;
    QPushButton* npcap_indicator = nullptr;
    QPlainTextEdit* info_output = nullptr;
    QSplitter* panes = nullptr;
    QWidget* main_frame = nullptr;
    QWidget* top_frame = nullptr;
    QWidget* controls_frame = nullptr;
    QFrame* info_panel = nullptr;
    QFrame* target_section = nullptr;
    QFrame* tcp_section = nullptr;
    QWidget* tcp_options = nullptr;
    QWidget* action_row = nullptr;
    QWidget* footer = nullptr;
    QLabel* status_label = nullptr;

    CheckBox* public_info_box = nullptr;
    CheckBox* local_info_box = nullptr;
    CheckBox* nslookup_box = nullptr;
    CheckBox* trace_all_ips_box = nullptr;
    CheckBox* tracert_box = nullptr;
    CheckBox* tracetcp_box = nullptr;

    std::map<std::string, QLabel*> lane_status;
    std::map<std::string, QPlainTextEdit*> outputs;
    std::map<std::string, QLabel*> pane_titles;
    std::map<std::string, QWidget*> pane_headers;
    std::map<std::string, QToolButton*> graph_toggles;

    // Layout bookkeeping: (compact, narrow) of the last pass, and the pane area's width the divider was set for.
    std::vector<Card> layout_cards;
    std::vector<CheckBox*> layout_checks;
    std::optional<std::pair<bool, bool>> layout_mode;
    bool layout_pending = false;
    int last_pane_width = 0;
    int layout_passes = 0;
    int status_wrap_length = 950;

    void schedule_responsive_layout();
    void apply_responsive_layout();

    // Enables the port field exactly when TCP Trace Route is checked.
    void update_tcp_controls();

    // Saves the output folder and the three remembered options.
    void remember_settings();

    Dialogs& dialogs() { return *dialogs_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void set_icon();
    void build_widgets();
    QWidget* build_left_column(QWidget* parent);
    QFrame* build_info_card(QWidget* parent);
    QWidget* build_action_row(QWidget* parent);
    QWidget* build_pane(const std::string& lane, const QString& title, QWidget* parent);
    QWidget* build_footer(QWidget* parent);
    void place_port_row(bool narrow);

    std::unique_ptr<Dialogs> dialogs_;
    QTimer layout_timer_;
    QVBoxLayout* main_layout_ = nullptr;
    QVBoxLayout* controls_layout_ = nullptr;
    QHBoxLayout* action_layout_ = nullptr;
    QHBoxLayout* footer_layout_ = nullptr;
    QGridLayout* tcp_grid_ = nullptr;
    QWidget* port_cell_ = nullptr;
    QWidget* footer_indicators_ = nullptr;
    std::vector<QPushButton*> action_buttons_;
};

} // namespace hopwatch
