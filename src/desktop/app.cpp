#include "desktop/app.h"

#include "desktop/ping_view.h"
#include "desktop/theme.h"
#include "desktop/tooltip.h"
#include "platform/capture_driver.h"
#include "platform/system_info.h"
#include "trace/runner.h"
#include "settings/settings.h"
#include "updates/version.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <system_error>

namespace hopwatch
{

namespace fs = std::filesystem;

namespace
{

const QString READY = QStringLiteral("Ready");
const QString READY_NOT_ADMIN = QStringLiteral("Ready — TCP traceroute may require running this app as administrator.");

QString from_utf8(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// "https://ipinfo.io/json" -> "ipinfo.io"
QString host_of(const std::string& url)
{
    std::string rest = url;
    if (const auto scheme = rest.find("://"); scheme != std::string::npos)
        rest = rest.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string::npos)
        rest = rest.substr(at + 1);
    if (!rest.empty() && rest.front() == '[')
        return from_utf8(rest.substr(1, rest.find(']') - 1));
    return from_utf8(rest.substr(0, rest.find(':')));
}

// The ping view's chart icon for the graph toggles.
QIcon graph_icon()
{
    return QIcon(QPixmap::fromImage(graph_image()));
}

QLabel* make_status_label(const QString& text, int height, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setProperty("status", true);
    label->setFont(theme::ui_font(11));
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setMinimumHeight(height);
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return label;
}

class QtDialogs : public Dialogs
{
public:
    explicit QtDialogs(QWidget* parent) : parent_(parent) {}

    void message(MessageKind kind, const QString& title, const QString& text) override
    {
        switch (kind)
        {
        case MessageKind::information:
            QMessageBox::information(parent_, title, text);
            break;
        case MessageKind::warning:
            QMessageBox::warning(parent_, title, text);
            break;
        case MessageKind::error:
            QMessageBox::critical(parent_, title, text);
            break;
        }
    }

    bool ask_yes_no(const QString& title, const QString& text) override
    {
        return QMessageBox::question(parent_, title, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    }

    QString open_file(const QString& title, const QString& folder, const QString& filter) override
    {
        return QFileDialog::getOpenFileName(parent_, title, folder, filter);
    }

    QString choose_folder(const QString& title, const QString& folder) override
    {
        return QFileDialog::getExistingDirectory(parent_, title, folder);
    }

private:
    QWidget* parent_;
};

} // namespace

std::unique_ptr<Dialogs> make_qt_dialogs(QWidget* parent)
{
    return std::make_unique<QtDialogs>(parent);
}

WindowSizes window_sizes(QSize work_area)
{
    const int width = work_area.width() - 24;
    const int height = work_area.height() - 48;
    return {QSize(std::min(900, width), std::min(540, height)), QSize(std::min(1100, width), std::min(840, height))};
}

App::App(AppOptions options)
    : dialogs_(std::move(options.dialogs)), tcp_traceroute_missing_(std::move(options.tcp_traceroute_missing)),
      open_folder_(std::move(options.open_folder)), probe_factory_(std::move(options.probe_factory)),
      resolver_(std::move(options.resolver)), ping_collector_(std::move(options.ping_collector)),
      ping_interval_(options.ping_interval), exit_requested_(std::move(options.exit_requested))
{
    if (!dialogs_)
        dialogs_ = make_qt_dialogs(this);
    if (!tcp_traceroute_missing_)
        tcp_traceroute_missing_ = [] { return platform::tcp_traceroute_missing(); };
    if (!open_folder_)
        open_folder_ = [](const fs::path& folder) {
            return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
        };
    setAutoFillBackground(true);
    setWindowTitle(from_utf8(std::string(APP_NAME)));
    set_icon();

    QSize work_area;
    if (options.work_area)
        work_area = *options.work_area;
    else if (const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen())
        // Qt measures in device-independent pixels, so the scaling factor is already divided out.
        work_area = screen->availableGeometry().size();
    else
        work_area = QSize(1280, 800);
    const WindowSizes sizes = window_sizes(work_area);
    setMinimumSize(sizes.minimum.expandedTo(QSize(1, 1)));
    resize(sizes.initial.expandedTo(QSize(1, 1)));

    settings = load_settings();
    output_folder = setting_output_folder(settings);
    run_output_folder = output_folder;
    capture_present = tcp_traceroute_missing().empty();
    if (options.commands)
        commands_ = std::move(*options.commands);
    else
        commands_ = configured_diagnostic_commands(settings);

    build_widgets();
    build_ping_views();
    update_tcp_controls();
    update_trace_button();

    poll_timer_.setSingleShot(true);
    connect(&poll_timer_, &QTimer::timeout, this, &App::poll);
    poll_timer_.start(POLL_MS);

    if (exit_requested_)
    {
        connect(&exit_signal_timer_, &QTimer::timeout, this, [this] {
            // The request stays raised; the closing check keeps it to one quit.
            if (!closing && exit_requested_())
                quit_application();
        });
        exit_signal_timer_.start(EXIT_SIGNAL_MS);
    }

    layout_timer_.setSingleShot(true);
    connect(&layout_timer_, &QTimer::timeout, this, &App::apply_responsive_layout);
    layout_pending = true;
    layout_timer_.start(50);

    const bool administrator = options.is_administrator ? options.is_administrator() : platform::is_administrator();
    if (!administrator)
        set_status(READY_NOT_ADMIN);
}

App::~App()
{
    closing = true;
    layout_timer_.stop();
    poll_timer_.stop();
    exit_signal_timer_.stop();
    // A trace still running winds down on its own; its threads own what they use.
    stop_event.set();
}

void App::set_icon()
{
    const fs::path assets = application_folder() / "assets";
    std::error_code error;
    if (!fs::exists(assets / "hopwatch.png", error))
        return;
    setWindowIcon(QIcon(QString::fromStdString((assets / "hopwatch.ico").string())));
    const QString png = QString::fromStdString((assets / "hopwatch.png").string());
    QTimer::singleShot(300, this, [png] { QApplication::setWindowIcon(QIcon(png)); });
}

void App::build_widgets()
{
    setStyleSheet(window_style_sheet());
    main_frame = new QWidget(this);
    main_frame->setObjectName("main_frame");
    setCentralWidget(main_frame);
    main_layout_ = new QVBoxLayout(main_frame);
    main_layout_->setContentsMargins(18, 16, 18, 16);
    main_layout_->setSpacing(0);

    top_frame = new QWidget(main_frame);
    top_frame->setObjectName("top_frame");
    auto* top_layout = new QHBoxLayout(top_frame);
    top_layout->setContentsMargins(0, 0, 0, 0);
    top_layout->setSpacing(12);
    controls_frame = build_left_column(top_frame);
    info_panel = build_info_card(top_frame);
    // Equal columns whatever their contents want.
    for (QWidget* column : {static_cast<QWidget*>(controls_frame), static_cast<QWidget*>(info_panel)})
    {
        QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        policy.setHorizontalStretch(1);
        column->setSizePolicy(policy);
        top_layout->addWidget(column, 1);
    }
    // The top row keeps its natural height; the panes give way when the window is short.
    top_frame->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    main_layout_->addWidget(top_frame);

    action_row = build_action_row(main_frame);
    main_layout_->addWidget(action_row);

    panes = new QSplitter(Qt::Horizontal, main_frame);
    panes->setObjectName("panes");
    panes->setHandleWidth(DIVIDER);
    panes->setOpaqueResize(true);
    panes->setChildrenCollapsible(false);
    panes->addWidget(build_pane("left", QStringLiteral("ICMP Trace Route"), panes));
    panes->addWidget(build_pane("right", QStringLiteral("TCP Trace Route"), panes));
    panes->setStretchFactor(0, 1);
    panes->setStretchFactor(1, 1);
    main_layout_->addWidget(panes, 1);

    footer = build_footer(main_frame);
    main_layout_->addWidget(footer);
}

QWidget* App::build_left_column(QWidget* parent)
{
    auto* column = new QWidget(parent);
    column->setObjectName("controls_frame");
    controls_layout_ = new QVBoxLayout(column);
    controls_layout_->setContentsMargins(0, 0, 0, 0);
    controls_layout_->setSpacing(8);

    const auto add_check = [this](const QString& text, int width, bool checked, QWidget* parent_widget,
                                  const QString& tip) {
        auto* box = new CheckBox(text, width, parent_widget);
        box->setChecked(checked);
        new Tooltip(box, tip);
        layout_checks.push_back(box);
        return box;
    };

    // Destinations.
    Card targets_card = make_card(QStringLiteral("IPs / URLs"), column);
    target_section = targets_card.frame;
    auto* target_row = new QHBoxLayout();
    target_row->setSpacing(8);
    targets = new QPlainTextEdit(targets_card.body);
    targets->setObjectName("targets");
    targets->setFont(theme::ui_font(12));
    targets->setLineWrapMode(QPlainTextEdit::NoWrap);
    targets->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    targets->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    targets->document()->setDocumentMargin(5);
    targets->setFixedHeight(34);
    targets->setTabChangesFocus(true);
    new Tooltip(targets, QStringLiteral("Enter comma- or newline-separated IPs or URLs. Example: 8.8.8.8, "
                                        "example.com, https://example.org/status, example.net:8443. "
                                        "URL paths are ignored."));
    import_button = make_button(QStringLiteral("Import"), 76, false, targets_card.body);
    import_button->setFixedWidth(76);
    connect(import_button, &QPushButton::clicked, this, [this] { import_destinations(); });
    new Tooltip(import_button,
                QStringLiteral("Import IPs / URLs and settings from a previously generated output.txt report: Trace "
                               "Route, TCP Trace Route, TCP ports, and Trace All DNS Lookup IPs. Local-network and "
                               "ipinfo results are ignored."));
    target_row->addWidget(targets, 1);
    target_row->addWidget(import_button);
    targets_card.body_layout->addLayout(target_row);
    layout_cards.push_back(targets_card);
    controls_layout_->addWidget(targets_card.frame);

    // Public and local IP information.
    const PublicIpUrls urls = public_ip_urls(settings);
    Card ip_card = make_card(QStringLiteral("IP Information"), column);
    auto* ip_row = new QHBoxLayout();
    ip_row->setSpacing(12);
    public_info_box = add_check(QStringLiteral("Public IP Info"), 140, true, ip_card.body,
                                QStringLiteral("Show detailed information from %1. When off or unavailable, %2 "
                                               "supplies the Public IP for the display, report, and filename.")
                                    .arg(host_of(urls.info_url), host_of(urls.plain_url)));
    local_info_box = add_check(QStringLiteral("LAN Network Info"), 140,
                               setting_flag(settings, "include_local_info", true), ip_card.body,
                               QStringLiteral("Include local IP, gateway, and DNS server information in the display "
                                              "and report."));
    ip_row->addWidget(public_info_box);
    ip_row->addWidget(local_info_box);
    ip_row->addStretch(1);
    ip_card.body_layout->addLayout(ip_row);
    layout_cards.push_back(ip_card);
    controls_layout_->addWidget(ip_card.frame);

    // DNS lookups.
    Card dns_card = make_card(QStringLiteral("DNS Lookup"), column);
    auto* dns_row = new QHBoxLayout();
    dns_row->setSpacing(0);
    nslookup_box = add_check(QStringLiteral("Include DNS Lookup"), 140,
                             setting_flag(settings, "include_nslookup", true), dns_card.body,
                             QStringLiteral("Include DNS lookup output in the information panel and report. Trace "
                                            "All DNS Lookup IPs still resolves domains internally when this is off."));
    trace_all_ips_box = add_check(
        QStringLiteral("Trace All DNS Lookup IPs"), 140, setting_flag(settings, "trace_all_ips", false), dns_card.body,
        QStringLiteral("For domains, trace only the distinct IPv4 answers, instead of tracing the domain directly. IP "
                       "targets are traced once. Off on first launch; your choice is remembered."));
    dns_row->addWidget(nslookup_box);
    dns_row->addWidget(trace_all_ips_box);
    dns_row->addStretch(1);
    dns_card.body_layout->addLayout(dns_row);
    layout_cards.push_back(dns_card);
    controls_layout_->addWidget(dns_card.frame);

    // Trace routes and TCP ports.
    Card tcp_card = make_card(QStringLiteral("ICMP / TCP Trace Route"), column);
    tcp_section = tcp_card.frame;
    tcp_options = new QWidget(tcp_card.body);
    tcp_options->setObjectName("tcp_options");
    tcp_grid_ = new QGridLayout(tcp_options);
    tcp_grid_->setContentsMargins(0, 0, 0, 0);
    tcp_grid_->setHorizontalSpacing(0);
    tcp_grid_->setVerticalSpacing(0);
    tracert_box = add_check(QStringLiteral("ICMP Trace Route"), 140, true, tcp_options,
                            QStringLiteral("Run Windows ICMP traceroutes in the left output pane."));
    tracetcp_box = add_check(QStringLiteral("TCP Trace Route"), 128, capture_present, tcp_options,
                             QStringLiteral("Run TCP traceroutes concurrently in the right pane. May require "
                                            "administrator rights and a compatible capture driver."));
    const QString port_tip = QStringLiteral("Comma-separated TCP ports, for example 443,53,23,80 (1–65535). An "
                                            "explicit port in a target overrides this list. Used only when TCP "
                                            "Trace Route is enabled.");
    port_label = new QLabel(QStringLiteral("TCP Port"), tcp_options);
    port_label->setObjectName("port_label");
    port_label->setFont(theme::ui_font(12));
    new Tooltip(port_label, port_tip);
    port_cell_ = new QWidget(tcp_options);
    auto* port_cell_layout = new QHBoxLayout(port_cell_);
    port_cell_layout->setContentsMargins(0, 0, 0, 0);
    port_entry = new QLineEdit(QStringLiteral("443"), port_cell_);
    port_entry->setObjectName("port_entry");
    port_entry->setFont(theme::ui_font(12));
    port_entry->setFixedSize(118, 30);
    new Tooltip(port_entry, port_tip);
    port_cell_layout->addWidget(port_entry);
    port_cell_layout->addStretch(1);
    tcp_grid_->addWidget(tracert_box, 0, 0);
    tcp_grid_->addWidget(tracetcp_box, 0, 1);
    tcp_grid_->setColumnStretch(4, 1);
    place_port_row(false);
    tcp_card.body_layout->addWidget(tcp_options);
    layout_cards.push_back(tcp_card);
    controls_layout_->addWidget(tcp_card.frame);
    controls_layout_->addStretch(1);

    // Only a click checks what TCP traceroutes need; an import sets the box as the report says.
    connect(tracetcp_box, &QCheckBox::toggled, this, [this] { update_tcp_controls(); });
    connect(tracetcp_box, &QCheckBox::clicked, this, [this] { on_tcp_toggle(); });
    for (CheckBox* box : {local_info_box, nslookup_box, trace_all_ips_box})
        connect(box, &QCheckBox::toggled, this, [this] { remember_settings(); });
    return column;
}

QFrame* App::build_info_card(QWidget* parent)
{
    Card card = make_card(QStringLiteral("Local Network / Public IP / DNS Lookup"), parent);
    card.frame->setObjectName("card");
    info_output = make_output_box(220, card.body);
    info_output->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    info_output->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    new Tooltip(info_output, QStringLiteral("Live local network details, public IP information, and DNS lookups. "
                                            "Enabled details are included in the saved report."));
    card.body_layout->addWidget(info_output, 1);
    card.body_layout->addSpacing(6);
    QLabel* status = make_status_label(READY, 22, card.body);
    card.body_layout->addWidget(status);
    outputs["info"] = info_output;
    lane_status["info"] = status;
    layout_cards.push_back(card);
    return card.frame;
}

QWidget* App::build_action_row(QWidget* parent)
{
    auto* row = new QWidget(parent);
    row->setObjectName("action_row");
    action_layout_ = new QHBoxLayout(row);
    action_layout_->setContentsMargins(0, 14, 0, 14);
    action_layout_->setSpacing(0);
    start_button = make_button(QStringLiteral("Start Trace"), 112, true, row);
    new Tooltip(start_button, QStringLiteral("Start the selected traces. While running, this button turns red: click "
                                             "Stop Trace to stop active commands and save the partial report."));
    ping_button = make_button(QStringLiteral("Start Ping"), 112, true, row);
    new Tooltip(ping_button, QStringLiteral("Continuously ping each destination and the default gateway. Stop Ping "
                                            "saves all results. Trace and Ping run one at a time."));
    copy_button = make_button(QStringLiteral("Copy Output"), 106, false, row);
    new Tooltip(copy_button, QStringLiteral("Copy the combined report in target order to the clipboard."));
    folder_button = make_button(QStringLiteral("Output Folder"), 118, false, row);
    new Tooltip(folder_button, QStringLiteral("Open the report folder in Explorer. Change its location in Settings → "
                                              "Output."));
    settings_button = make_button(QStringLiteral("Settings"), 94, false, row);
    new Tooltip(settings_button, QStringLiteral("Configure the web server, HTTPS, browser login, Windows startup, and "
                                                "system tray."));
    action_layout_->addWidget(start_button);
    action_layout_->addSpacing(8);
    action_layout_->addWidget(ping_button);
    action_layout_->addStretch(1);
    action_layout_->addWidget(copy_button);
    action_layout_->addSpacing(8);
    action_layout_->addWidget(folder_button);
    action_layout_->addSpacing(8);
    action_layout_->addWidget(settings_button);
    action_buttons_ = {start_button, ping_button, copy_button, folder_button, settings_button};
    connect(start_button, &QPushButton::clicked, this, [this] { toggle_trace(); });
    connect(ping_button, &QPushButton::clicked, this, [this] { toggle_ping(); });
    connect(copy_button, &QPushButton::clicked, this, [this] { copy(); });
    connect(folder_button, &QPushButton::clicked, this, [this] { open_output_folder(); });
    return row;
}

QWidget* App::build_pane(const std::string& lane, const QString& title, QWidget* parent)
{
    Card card = make_card(title, parent);
    card.frame->setMinimumWidth(220);
    card.frame->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    QPlainTextEdit* output = make_output_box(100, card.body);
    // 100 is the height asked for; on a short screen the box may give some of it up.
    output->setMinimumHeight(48);
    new Tooltip(output, QStringLiteral("Live command output. Use the scrollbars to inspect long lines. Saved output "
                                       "combines both panes in the original report order."));
    card.body_layout->addWidget(output, 1);
    card.body_layout->addSpacing(6);
    auto* bottom = new QHBoxLayout();
    bottom->setSpacing(6);
    QLabel* status = make_status_label(READY, 24, card.body);
    status->setFixedHeight(24);
    new Tooltip(status, QStringLiteral("Trace progress, or ping replies and packet loss. Graphs display 100 samples "
                                       "with scrollback; saved ping reports contain separate complete destination "
                                       "sections."));
    // The ping view takes this button over; until then it has nothing to switch.
    auto* toggle = new QToolButton(card.body);
    toggle->setObjectName("graph_toggle");
    toggle->setFixedSize(28, 24);
    toggle->setIcon(graph_icon());
    toggle->setIconSize(QSize(20, 20));
    toggle->setCursor(Qt::PointingHandCursor);
    new Tooltip(toggle, QStringLiteral("Toggle ping text / graph. View 100 samples and scroll back through this run. "
                                       "The right edge follows live results; scrolling back pauses following. Hover "
                                       "a point for details."));
    bottom->addWidget(status, 1);
    bottom->addWidget(toggle);
    card.body_layout->addLayout(bottom);
    outputs[lane] = output;
    lane_status[lane] = status;
    pane_titles[lane] = card.title;
    pane_headers[lane] = card.header;
    graph_toggles[lane] = toggle;
    layout_cards.push_back(card);
    return card.frame;
}

QWidget* App::build_footer(QWidget* parent)
{
    auto* frame = new QWidget(parent);
    frame->setObjectName("footer");
    footer_layout_ = new QHBoxLayout(frame);
    footer_layout_->setContentsMargins(0, 16, 0, 0);
    footer_layout_->setSpacing(10);
    status_label = new QLabel(READY, frame);
    status_label->setObjectName("status_line");
    status_label->setProperty("status", true);
    status_label->setFont(theme::ui_font(11));
    status_label->setWordWrap(true);
    status_label->setMinimumHeight(20);
    status_label->setMaximumWidth(status_wrap_length);
    status_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    status_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    footer_layout_->addWidget(status_label, 1);

    // The indicators' glyphs, tooltips and clicks come with the footer indicators.
    footer_indicators_ = new QWidget(frame);
    footer_indicators_->setFixedSize(104, 36);
    remote_indicator = new QPushButton(footer_indicators_);
    npcap_indicator = new QPushButton(footer_indicators_);
    for (QPushButton* button : {remote_indicator, npcap_indicator})
    {
        button->setObjectName("indicator");
        button->setFixedSize(48, 36);
        button->setFocusPolicy(Qt::NoFocus);
    }
    remote_indicator->move(0, 0);
    npcap_indicator->move(56, 0);
    npcap_indicator->setEnabled(!capture_present);
    footer_layout_->addWidget(footer_indicators_, 0, Qt::AlignBottom);
    frame->installEventFilter(this);
    return frame;
}

void App::place_port_row(bool narrow)
{
    tcp_grid_->removeWidget(port_label);
    tcp_grid_->removeWidget(port_cell_);
    if (narrow)
    {
        port_label->setContentsMargins(0, 3, 0, 0);
        port_cell_->setContentsMargins(0, 3, 0, 0);
        tcp_grid_->addWidget(port_label, 1, 0);
        tcp_grid_->addWidget(port_cell_, 1, 1, 1, 3);
    }
    else
    {
        port_label->setContentsMargins(0, 0, 8, 0);
        port_cell_->setContentsMargins(0, 0, 0, 0);
        tcp_grid_->addWidget(port_label, 0, 2);
        tcp_grid_->addWidget(port_cell_, 0, 3);
    }
}

QString App::port() const
{
    return port_entry->text();
}

bool App::public_info() const
{
    return public_info_box->isChecked();
}

bool App::include_local_info() const
{
    return local_info_box->isChecked();
}

bool App::include_nslookup() const
{
    return nslookup_box->isChecked();
}

bool App::trace_all_ips() const
{
    return trace_all_ips_box->isChecked();
}

bool App::enable_tracert() const
{
    return tracert_box->isChecked();
}

bool App::enable_tracetcp() const
{
    return tracetcp_box->isChecked();
}

QString App::status() const
{
    return status_label->text();
}

void App::set_status(const QString& text)
{
    status_label->setText(text);
}

void App::update_tcp_controls()
{
    port_entry->setEnabled(tracetcp_box->isChecked());
}

void App::remember_settings()
{
    try
    {
        save_settings(output_folder, trace_all_ips(),
                      Json{{"include_local_info", include_local_info()}, {"include_nslookup", include_nslookup()}});
    }
    catch (const std::exception& error)
    {
        dialogs().message(MessageKind::error, QStringLiteral("Settings not saved"), QString::fromUtf8(error.what()));
    }
}

void App::schedule_responsive_layout()
{
    if (closing)
        return;
    layout_pending = true;
    layout_timer_.start(LAYOUT_DELAY_MS);
}

void App::apply_responsive_layout()
{
    layout_pending = false;
    if (closing)
        return;
    ++layout_passes;
    // Qt sizes are already logical pixels, so the scaling factor here is 1.
    const bool compact = height() < COMPACT_BELOW_HEIGHT;
    const int margin = compact ? 12 : 18;
    const bool narrow = (width() - 2 * margin - 12) / 2.0 < NARROW_BELOW_COLUMN;
    const std::pair<bool, bool> mode{compact, narrow};
    if (layout_mode != mode)
    {
        layout_mode = mode;
        main_layout_->setContentsMargins(margin, compact ? 10 : 16, margin, compact ? 10 : 16);
        for (const Card& card : layout_cards)
        {
            card.title->setFixedHeight(compact ? 18 : 20);
            card.header->layout()->setContentsMargins(14, compact ? 6 : 10, 14, compact ? 3 : 5);
            card.body_layout->setContentsMargins(12, 0, 12, compact ? 6 : 12);
        }
        for (CheckBox* box : layout_checks)
            box->setFixedHeight(compact ? 24 : 28);
        controls_layout_->setSpacing(compact ? 5 : 8);
        targets->setFixedHeight(compact ? 30 : 34);
        import_button->setFixedHeight(compact ? 30 : 34);
        info_output->setMinimumHeight(compact ? 120 : 220);
        action_layout_->setContentsMargins(0, compact ? 8 : 14, 0, compact ? 8 : 14);
        footer_layout_->setContentsMargins(0, compact ? 10 : 16, 0, 0);
        for (QPushButton* button : action_buttons_)
            button->setFixedHeight(compact ? 30 : 34);
        place_port_row(narrow);
        layout_pending = true;
        layout_timer_.start(50);
    }
    const int pane_width = panes->width();
    if (pane_width > 1 && pane_width != last_pane_width)
    {
        last_pane_width = pane_width;
        const int first = std::max(0, (pane_width - DIVIDER) / 2);
        panes->setSizes({first, std::max(0, pane_width - DIVIDER - first)});
    }
}

void App::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    schedule_responsive_layout();
}

void App::moveEvent(QMoveEvent* event)
{
    QMainWindow::moveEvent(event);
    schedule_responsive_layout();
}

// The window's close button. Until the desktop services (and their tray icon) exist, closing always quits;
// the window goes away through destroy_window once a running operation has saved its report.
void App::closeEvent(QCloseEvent* event)
{
    if (window_destroyed)
    {
        QMainWindow::closeEvent(event);
        return;
    }
    event->ignore();
    quit_application();
}

bool App::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == footer && event->type() == QEvent::Resize)
    {
        status_wrap_length = std::max(100, footer->width() - 120);
        status_label->setMaximumWidth(status_wrap_length);
    }
    return QMainWindow::eventFilter(watched, event);
}

} // namespace hopwatch
