#pragma once

#include "common/json.h"
#include "desktop/capture_grant.h"
#include "desktop/footer_indicators.h"
#include "desktop/hop_table_view.h"
#include "desktop/widgets.h"
#include "npcap/npcap.h"
#include "operations/operation_controller.h"
#include "services/desktop_services.h"
#include "session/run_panel.h"

#include <QMainWindow>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QTimer>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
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

class DesktopWatch;

class PingView;
class SettingsDialog;
class Tray;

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
    // For what the window shows on its own (from a timer): shown without waiting for the user, so the
    // caller goes on; `answer` runs once the user has answered. Here simply the waiting forms.
    virtual void ask_yes_no_later(const QString& title, const QString& text, std::function<void(bool)> answer)
    {
        answer(ask_yes_no(title, text));
    }
    virtual void message_later(MessageKind kind, const QString& title, const QString& text)
    {
        message(kind, title, text);
    }
    // An empty text when the user cancels.
    virtual QString open_file(const QString& title, const QString& folder, const QString& filter) = 0;
    virtual QString choose_folder(const QString& title, const QString& folder) = 0;
};

// Qt dialogs over parent: modal ones, and window-modal ones that do not wait for the *_later forms.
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
    // The exit signal, polled by the desktop services' tick; none when empty.
    std::function<bool()> exit_requested;
    // Adjusts the desktop services' options (tests shorten the request wait).
    std::function<void(ServicesOptions&)> services;
    // The echo probes, name resolution and information collector of a continuous ping; the real ones when empty.
    ProbeFactory probe_factory;
    Resolver resolver;
    CollectorFactory ping_collector;
    // Time between a ping run's probes; tests shorten it.
    std::chrono::milliseconds ping_interval{1000};
    // Whether the desktop has a tray host; Qt's answer when empty.
    std::function<bool()> tray_available;
};

struct WindowSizes
{
    QSize minimum;
    QSize initial;
};

// Minimum and initial window size for a work area in logical pixels.
WindowSizes window_sizes(QSize work_area);

constexpr std::size_t lane_index(Lane lane)
{
    return static_cast<std::size_t>(lane);
}

// The gateway pane's one host until the gateway is known.
inline constexpr std::string_view DEFAULT_GATEWAY = "Default gateway";

// The main window: a view of the run panel, whose widgets are bound to it. Window thread only.
class App : public QMainWindow, private PanelObserver
{
    Q_OBJECT

public:
    static constexpr int LAYOUT_DELAY_MS = 100;
    static constexpr int COMPACT_BELOW_HEIGHT = 760;
    static constexpr int NARROW_BELOW_COLUMN = 500;
    static constexpr int DIVIDER = 12;
    static constexpr int POLL_MS = 75;
    static constexpr std::size_t EVENTS_PER_POLL = 200;

    explicit App(AppOptions options = {});
    ~App() override;

    // The runs this window shows; the bridge and the tests read run state here.
    const OperationController& controller() const { return *controller_; }
    // What the user sees of the runs; the widgets show it and edit it.
    RunPanel& panel() const { return *panel_; }
    // The bridge to browsers and other threads; made last by the constructor.
    DesktopServices& services() { return *services_; }

    QString status() const;
    void set_status(const QString& text);
    const std::filesystem::path& output_folder() const { return panel_->output_folder(); }
    // Takes a new output folder and remembers it; a report left unsaved is saved there.
    void set_output_folder(const std::filesystem::path& folder);
    // Takes a folder already saved to the settings file; a report left unsaved is saved there, and a
    // failure of that save is thrown with the file system's message.
    void adopt_output_folder(const std::filesystem::path& folder);

    // Trace operation control.
    void toggle_trace();
    // Validates and starts a trace; with remote set a failure is thrown as UserError instead of shown.
    void start(bool remote = false, std::optional<std::string> cloud_job_id = std::nullopt);
    void stop();
    // Callable from any thread.
    std::string report_text() const;
    std::string filename() const;

    // Ping operation control.
    void toggle_ping();
    // Validates and starts a continuous ping; with remote set a failure is thrown as UserError instead of shown.
    void start_ping(bool remote = false, std::optional<std::string> cloud_job_id = std::nullopt);
    // One host's loss and outage figures in the current run; empty when it has none.
    std::string ping_summary(Lane lane, const std::string& host) const;
    std::size_t ping_outages(Lane lane, const std::string& host) const;

    // Import, output folder and clipboard.
    void import_destinations();
    void apply_import(const Json& imported, const QString& name);
    void open_output_folder();
    void choose_output_folder();
    void copy();

    // Ends the program, after a running operation has stopped and saved its report.
    void quit_application();

    // The tray icon, made or removed to match `on`; removing it shows the window. Throws UserError when
    // no tray host exists or the icon cannot be made.
    void configure_tray(bool on);
    // Throws UserError when a tray icon could not be shown on this desktop.
    void check_tray_host() const;
    // The icon while it exists: the window's close button then hides the window.
    Tray* tray() const { return tray_.get(); }
    // Opens the settings dialog, or raises and focuses the one that is open.
    void show_settings();
    SettingsDialog* settings_dialog() const;
    // Shows, restores and raises the window (a second start asks for this).
    void bring_to_front();
    bool closing() const { return closing_; }
    // Footer indicators: repaints both buttons; runs 500 ms after start-up, then every 750 ms.
    static constexpr int FIRST_REFRESH_MS = 500;
    static constexpr int REFRESH_MS = 750;
    void refresh_status_icons();
    void copy_remote_key();
    // Windows: downloads and starts the Npcap installer. Linux: after a confirmation, gives traceroute
    // cap_net_raw+ep through pkexec. `enable_tcp` switches TCP tracing on once it succeeds.
    void install_npcap(bool enable_tcp = false);
    npcap::NpcapManager& npcap() { return *npcap_; }
    const CaptureGrant& capture_grant() const { return *capture_grant_; }
    // A click on the cloud button asked for a key that is still being generated.
    bool copy_key_pending() const { return copy_key_pending_; }
    QString npcap_indicator_hint() const;
    FooterIndicators& indicators() { return *indicators_; }
    // The window's message boxes and questions (the desktop services show theirs through them).
    Dialogs& dialogs() { return *dialogs_; }
    bool window_destroyed() const { return window_destroyed_; }

signals:
    // The window is done with; the entry point ends the event loop.
    void finished();
    // A responsive layout pass ran; the next one is scheduled on the timer named layout_timer.
    void laid_out();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool event(QEvent* event) override;

private:
    void set_icon();
    void build_widgets();
    QWidget* build_left_column(QWidget* parent);
    QFrame* build_info_card(QWidget* parent);
    QWidget* build_action_row(QWidget* parent);
    QWidget* build_pane(Lane lane, const QString& title, QWidget* parent);
    QWidget* build_footer(QWidget* parent);
    // The ping view of the left (destinations) or right (gateway) pane, made on first use; found by
    // the names ping_view_left and ping_view_right.
    PingView& build_ping_view(Lane lane) const;
    const PingView& ping_view(Lane lane) const;
    PingView& ping_view(Lane lane);
    void place_port_row(bool narrow);
    void schedule_responsive_layout();
    void apply_responsive_layout();
    void update_tcp_controls();
    void on_tcp_toggle();
    void update_trace_button();
    void remember_settings();
    void bind_form();
    void poll();
    // What the window does for an event beyond the panel's part: the ping views, buttons, dialogs.
    void handle(const LaneText&) {}
    void handle(const LaneStatus&) {}
    void handle(const PingStatus&) {}
    void handle(const PingGateway& event);
    void handle(const PingSample& event);
    void handle(const PingHostEnded&) {}
    void handle(const PingHops&) {}
    void handle(const RunEnded& event);
    // Every hop: the hop table in the information card, the picked hop's chart in the right pane.
    void begin_hop_view();
    bool hop_view_shown() const;
    void show_hops();
    void pick_hop(int hop);
    void chart_hop(const std::string& destination);
    // The panel's changes, into the widgets.
    void form_changed() override;
    void status_changed() override;
    void lane_status_changed(Lane lane) override;
    void panes_cleared() override;
    void pane_appended(Lane lane, const std::string& text) override;
    void hops_changed(const std::string& host) override;
    void run_started(Operation operation) override;
    void stopping() override;
    bool show_error(const std::string& title, const std::string& text) override;
    void set_operation(Operation operation, const std::vector<std::string>& hosts);
    // Shows a refused start, or throws it for a remote caller; true when the start was refused.
    bool refused(const std::optional<StartRefused>& refusal, bool remote, const QString& title);
    void destroy_window();
    void start_services(AppOptions& options);
    void start_watch(const AppOptions& options, ServicesOptions& services);
    void handle_npcap_event(const npcap::NpcapEvent& event);
    void grant_raw_sockets(bool enable_tcp);
    void handle_capture_grant(const platform::GrantResult& result);
    void finish_key_copy();

    std::unique_ptr<Dialogs> dialogs_;
    std::unique_ptr<OperationController> controller_;
    std::unique_ptr<RunPanel> panel_;
    std::function<bool(const std::filesystem::path&)> open_folder_;
    // The settings map read at construction; the desktop services take it over.
    Json settings_;
    std::unique_ptr<ServicesHost> services_host_;
    std::unique_ptr<DesktopServices> services_;
    // The watch, when the settings have the window watch too; after services_, so it goes first.
    std::unique_ptr<DesktopWatch> watch_;
    std::function<bool()> tray_available_;
    std::unique_ptr<Tray> tray_;
    QPointer<SettingsDialog> settings_dialog_;
    bool closing_ = false;
    bool icon_pending_ = true; // set after the first frame
    bool window_destroyed_ = false;
    bool enable_tcp_after_install_ = false;
    bool copy_key_pending_ = false;

    QTimer poll_timer_;
    QTimer layout_timer_;

    // Widgets.
    QPlainTextEdit* targets_ = nullptr;
    QPushButton* import_button_ = nullptr;
    QLabel* port_label_ = nullptr;
    QLineEdit* port_entry_ = nullptr;
    QPushButton* start_button_ = nullptr;
    QPushButton* ping_button_ = nullptr;
    QPushButton* folder_button_ = nullptr;
    QPushButton* copy_button_ = nullptr;
    QPushButton* settings_button_ = nullptr;
    QPushButton* remote_indicator_ = nullptr;
    QPushButton* npcap_indicator_ = nullptr;
    QPlainTextEdit* info_output_ = nullptr;
    QSplitter* panes_ = nullptr;
    QWidget* footer_ = nullptr;
    QLabel* status_label_ = nullptr;
    CheckBox* tracetcp_box_ = nullptr;
    // The option flags' boxes and the flag each shows.
    std::vector<std::pair<CheckBox*, OptionFlag>> flag_boxes_;
    CheckBox* flag_box(OptionFlag flag) const;
    // Per lane: output box, status label, pane title, pane header and graph toggle.
    std::array<QPlainTextEdit*, 3> outputs_{};
    std::array<QLabel*, 3> lane_status_{};
    std::array<QLabel*, 3> pane_titles_{};
    std::array<QWidget*, 3> pane_headers_{};
    std::array<QToolButton*, 3> graph_toggles_{};
    // The ping views of the lanes left and right, built on first use: the window opens without them.
    mutable std::array<std::unique_ptr<PingView>, 3> ping_views_{};
    QPointer<HopTableView> hop_table_;
    std::map<std::string, int> picked_hops_; // per destination
    struct HopChart
    {
        std::string host; // the chart's series; empty: no hop picked
        std::string destination;
        int hop = 0;
        long long sequence = -1; // the newest sample handed to the chart
    } hop_chart_;

    QVBoxLayout* main_layout_ = nullptr;
    QVBoxLayout* controls_layout_ = nullptr;
    QHBoxLayout* action_layout_ = nullptr;
    QHBoxLayout* footer_layout_ = nullptr;
    QGridLayout* tcp_grid_ = nullptr;
    QWidget* port_cell_ = nullptr;
    QWidget* footer_indicators_ = nullptr;
    std::unique_ptr<FooterIndicators> indicators_;
    std::unique_ptr<npcap::NpcapManager> npcap_;
    std::unique_ptr<CaptureGrant> capture_grant_;
    QTimer refresh_timer_;
    std::vector<QPushButton*> action_buttons_;
    std::vector<Card> layout_cards_;
    std::vector<CheckBox*> layout_checks_;
    std::optional<std::pair<bool, bool>> layout_mode_;
    int last_pane_width_ = 0;
};

} // namespace hopwatch
