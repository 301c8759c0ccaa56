#pragma once

#include "common/event.h"
#include "common/json.h"
#include "common/queue.h"
#include "desktop/widgets.h"
#include "ping/ping_runner.h"
#include "trace/diagnostic_commands.h"

#include <QIcon>
#include <QMainWindow>
#include <QRect>
#include <QSize>
#include <QString>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

class Runner;
class PingView;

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
    // Why TCP traceroutes cannot run on this system (a user-facing text), empty when they can; stands in
    // for the capture-driver test until the capture-driver manager exists.
    std::function<std::string()> tcp_traceroute_missing;
    std::function<bool()> is_administrator;
    // The desktop work area in logical pixels; the screen's available geometry when empty.
    std::optional<QSize> work_area;
    // The outside commands of a trace; the system's own when empty.
    std::optional<DiagnosticCommands> commands;
    // Opens a folder in the desktop's file manager; false when nothing could open it.
    std::function<bool(const std::filesystem::path&)> open_folder;
    // The exit signal, polled every 250 ms until the desktop services take it over; none when empty.
    std::function<bool()> exit_requested;
    // The echo probes, name resolution and information collector of a continuous ping; the real ones when empty.
    ProbeFactory probe_factory;
    Resolver resolver;
    CollectorFactory ping_collector;
    // Time between a ping run's probes; tests shorten it.
    std::chrono::milliseconds ping_interval{1000};
};

struct WindowSizes
{
    QSize minimum;
    QSize initial;
};

// Minimum and initial window size for a work area in logical pixels.
WindowSizes window_sizes(QSize work_area);

// The gateway pane's one host until the gateway is known.
inline constexpr std::string_view DEFAULT_GATEWAY = "Default gateway";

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
    static constexpr int POLL_MS = 75;
    static constexpr std::size_t EVENTS_PER_POLL = 200;
    static constexpr int EXIT_SIGNAL_MS = 250;

    explicit App(AppOptions options = {});
    ~App() override;

    // State shared with operation control, import, bridge and indicators. The queue and the stop
    // flag are shared with the threads of an operation, which may outlive the window.
    std::shared_ptr<Queue<WindowEvent>> event_queue = std::make_shared<Queue<WindowEvent>>();
    std::shared_ptr<Event> stop_flag = std::make_shared<Event>();
    Queue<WindowEvent>& events = *event_queue;
    Event& stop_event = *stop_flag;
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
    // The ping views of the lanes "left" and "right".
    std::map<std::string, std::unique_ptr<PingView>> ping_views;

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

    // Trace operation control.
    void toggle_trace();
    // Validates and starts a trace; with remote set a failure is thrown as UserError instead of shown.
    void start(bool remote = false, std::optional<std::string> cloud_job_id = std::nullopt);
    void poll();
    void stop();
    void set_operation(const std::string& name, const std::vector<std::string>& hosts = {});
    void update_trace_button();
    void on_tcp_toggle();
    QString destination_input();
    // Callable from any thread.
    std::string report_text() const;
    std::string filename() const;
    std::filesystem::path save_current_report(const std::filesystem::path& folder);
    // The runner of the current or last operation; callable from any thread.
    std::shared_ptr<Runner> current_runner() const;
    // What TCP traceroutes lack here; empty when they can run.
    std::string tcp_traceroute_missing() const;

    // Ping operation control.
    void toggle_ping();
    // Validates and starts a continuous ping; with remote set a failure is thrown as UserError instead of shown.
    void start_ping(bool remote = false, std::optional<std::string> cloud_job_id = std::nullopt);
    // Hosts, colours, in-memory samples and live text of both ping views; empty unless the operation is a ping.
    Json browser_ping_state() const;
    // The ping runner of the current or last ping; callable from any thread.
    std::shared_ptr<PingRunner> current_ping_runner() const;

    // Import, output folder and clipboard.
    void import_destinations();
    void apply_import(const Json& imported, const QString& name);
    void open_output_folder();
    void choose_output_folder();
    void copy();

    // Ends the program, after a running operation has stopped and saved its report.
    void quit_application();
    // Shows, restores and raises the window (a second start asks for this).
    void bring_to_front();
    bool window_destroyed = false;

    Dialogs& dialogs() { return *dialogs_; }

signals:
    // The window is done with; the entry point ends the event loop.
    void finished();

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
    void handle_event(const WindowEvent& event);
    void operation_done(int failures);
    void set_runner(std::shared_ptr<Runner> runner);
    void set_ping_runner(std::shared_ptr<PingRunner> runner);
    void build_ping_views();
    void handle_ping_event(const std::string& kind, const Json& value);
    // Why the diagnostic programs cannot run here; empty when they can.
    std::string missing_programs() const;
    void destroy_window();
    void show_start_failure(bool remote, const std::string& message);

    std::unique_ptr<Dialogs> dialogs_;
    std::function<std::string()> tcp_traceroute_missing_;
    std::function<bool(const std::filesystem::path&)> open_folder_;
    DiagnosticCommands commands_;
    mutable std::mutex runner_mutex_;
    std::shared_ptr<Runner> runner_;
    std::shared_ptr<PingRunner> ping_runner_;
    ProbeFactory probe_factory_;
    Resolver resolver_;
    CollectorFactory ping_collector_;
    std::chrono::milliseconds ping_interval_;
    QTimer poll_timer_;
    std::function<bool()> exit_requested_;
    QTimer exit_signal_timer_;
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
