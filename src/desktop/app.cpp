#include "desktop/app.h"
#include "desktop/desktop_watch.h"

#include "common/url.h"
#include "desktop/ping_view.h"
#include "desktop/qt_text.h"
#include "desktop/theme.h"
#include "desktop/tooltip.h"
#include "desktop/tray.h"
#include "platform/capture_driver.h"
#include "platform/system_info.h"
#include "settings/settings.h"
#include "trace/diagnostic_commands.h"
#include "updates/updates.h"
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
// The status line's wrap width until the footer has one of its own (its width less 120).
constexpr int STATUS_WRAP_LENGTH = 950;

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

    void ask_yes_no_later(const QString& title, const QString& text, std::function<void(bool)> answer) override
    {
        QMessageBox* box = later(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No);
        QObject::connect(box, &QMessageBox::finished, box,
                         [answer = std::move(answer)](int result) { answer(result == QMessageBox::Yes); });
        box->open();
    }

    void message_later(MessageKind kind, const QString& title, const QString& text) override
    {
        const QMessageBox::Icon icon = kind == MessageKind::information ? QMessageBox::Information
                                       : kind == MessageKind::warning   ? QMessageBox::Warning
                                                                        : QMessageBox::Critical;
        later(icon, title, text, QMessageBox::Ok)->open();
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
    QMessageBox* later(QMessageBox::Icon icon, const QString& title, const QString& text,
                       QMessageBox::StandardButtons buttons)
    {
        auto* box = new QMessageBox(icon, title, text, buttons, parent_);
        box->setAttribute(Qt::WA_DeleteOnClose);
        return box;
    }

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

namespace
{

OperationSeams operation_seams(AppOptions& options, const Json& settings)
{
    OperationSeams seams;
    seams.commands = options.commands ? std::move(*options.commands) : configured_diagnostic_commands(settings);
    seams.tcp_traceroute_missing = std::move(options.tcp_traceroute_missing);
    // Copied: the watch takes the same probes, resolver and collector.
    seams.probe_factory = options.probe_factory;
    seams.resolver = options.resolver;
    seams.ping_collector = options.ping_collector;
    seams.ping_interval = options.ping_interval;
    return seams;
}

} // namespace

App::App(AppOptions options)
    : dialogs_(std::move(options.dialogs)), open_folder_(std::move(options.open_folder)), settings_(load_settings())
{
    controller_ = std::make_unique<OperationController>(operation_seams(options, settings_));
    panel_ = std::make_unique<RunPanel>(*controller_, settings_);
    if (!dialogs_)
        dialogs_ = make_qt_dialogs(this);
    if (!open_folder_)
        open_folder_ = [](const fs::path& folder) {
            return QDesktopServices::openUrl(QUrl::fromLocalFile(qt_path(folder)));
        };
    setAutoFillBackground(true);
    setWindowTitle(qt(std::string(APP_NAME)));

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

    npcap_ = std::make_unique<npcap::NpcapManager>(settings_path().parent_path() / "dependencies");
    capture_grant_ = std::make_unique<CaptureGrant>();

    build_widgets();
    bind_form();
    update_tcp_controls();
    update_trace_button();

    poll_timer_.setSingleShot(true);
    connect(&poll_timer_, &QTimer::timeout, this, &App::poll);
    poll_timer_.start(POLL_MS);

    layout_timer_.setParent(this);
    layout_timer_.setObjectName("layout_timer");
    layout_timer_.setSingleShot(true);
    connect(&layout_timer_, &QTimer::timeout, this, &App::apply_responsive_layout);
    layout_timer_.start(50);

    refresh_timer_.setSingleShot(true);
    connect(&refresh_timer_, &QTimer::timeout, this, &App::refresh_status_icons);
    refresh_timer_.start(FIRST_REFRESH_MS);

    tray_available_ = std::move(options.tray_available);
    const bool administrator = options.is_administrator ? options.is_administrator() : platform::is_administrator();
    if (!administrator)
        set_status(QStringLiteral("Ready — TCP traceroute may require running this app as %1.")
                       .arg(qt(platform::system_words().privileged_user)));
    start_services(options);
}

App::~App()
{
    closing_ = true;
    layout_timer_.stop();
    poll_timer_.stop();
    refresh_timer_.stop();
    // Saves the watch's report and ends its run in the history before the services go.
    watch_.reset();
    if (services_)
        services_->shutdown();
    panel_->set_observer(nullptr);
    // A run still going winds down on its own; its threads own what they use.
    controller_->stop();
}

void App::set_icon()
{
    const fs::path assets = application_folder() / "assets";
    std::error_code error;
    if (!fs::exists(assets / "hopwatch.png", error))
        return;
    setWindowIcon(QIcon(qt_path(assets / "hopwatch.ico")));
    const QString png = qt_path(assets / "hopwatch.png");
    QTimer::singleShot(300, this, [png] { QApplication::setWindowIcon(QIcon(png)); });
}

void App::build_widgets()
{
    setStyleSheet(window_style_sheet());
    // Below the layout's own minimum (a small screen at 2x scale) the content scrolls instead of
    // squeezing boxes into each other.
    auto* scroll = new ContentScroll(this);
    scroll->setObjectName("main_scroll");
    auto* main_frame = new QWidget(scroll);
    main_frame->setObjectName("main_frame");
    setCentralWidget(scroll);
    main_layout_ = new QVBoxLayout(main_frame);
    main_layout_->setContentsMargins(18, 16, 18, 16);
    main_layout_->setSpacing(0);

    auto* top_frame = new QWidget(main_frame);
    top_frame->setObjectName("top_frame");
    auto* top_layout = new QHBoxLayout(top_frame);
    top_layout->setContentsMargins(0, 0, 0, 0);
    top_layout->setSpacing(12);
    QWidget* controls_frame = build_left_column(top_frame);
    QWidget* info_panel = build_info_card(top_frame);
    // Equal columns whatever their contents want.
    for (QWidget* column : {controls_frame, info_panel})
    {
        QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        policy.setHorizontalStretch(1);
        column->setSizePolicy(policy);
        top_layout->addWidget(column, 1);
    }
    // The top row keeps its natural height; the panes_ give way when the window is short.
    top_frame->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    main_layout_->addWidget(top_frame);

    main_layout_->addWidget(build_action_row(main_frame));

    panes_ = new QSplitter(Qt::Horizontal, main_frame);
    panes_->setObjectName("panes");
    panes_->setHandleWidth(DIVIDER);
    panes_->setOpaqueResize(true);
    panes_->setChildrenCollapsible(false);
    panes_->addWidget(build_pane(Lane::left, QStringLiteral("ICMP Trace Route"), panes_));
    panes_->addWidget(build_pane(Lane::right, QStringLiteral("TCP Trace Route"), panes_));
    panes_->setStretchFactor(0, 1);
    panes_->setStretchFactor(1, 1);
    main_layout_->addWidget(panes_, 1);

    footer_ = build_footer(main_frame);
    main_layout_->addWidget(footer_);
    scroll->set_content(main_frame);
}

QWidget* App::build_left_column(QWidget* parent)
{
    auto* column = new QWidget(parent);
    column->setObjectName("controls_frame");
    controls_layout_ = new QVBoxLayout(column);
    controls_layout_->setContentsMargins(0, 0, 0, 0);
    controls_layout_->setSpacing(8);

    // One box per option flag of the run form, from the flags table, bound to it by bind_form.
    const PublicIpUrls urls = public_ip_urls(settings_);
    const auto add_checks = [this, &urls](FlagCard card, QWidget* parent_widget) {
        std::vector<std::pair<int, const OptionFlagInfo*>> flags;
        for (const OptionFlagInfo& info : OPTION_FLAGS)
            if (info.card == card)
                flags.emplace_back(info.column, &info);
        std::sort(flags.begin(), flags.end());
        std::vector<CheckBox*> boxes;
        for (const auto& [place, info] : flags)
        {
            auto* box = new CheckBox(qt(info->label), info->width, parent_widget);
            box->setChecked(panel_->form().flags[info->flag]);
            QString tip = qt(info->tooltip);
            if (info->flag == OptionFlag::public_info && !PUBLIC_IP_SERVICES)
            {
                tip = qt(std::string(NO_PUBLIC_IP_SERVICES));
                box->setEnabled(false);
            }
            else if (info->flag == OptionFlag::public_info)
                tip = tip.arg(qt(url_host(urls.info_url)), qt(url_host(urls.plain_url)));
            else if (info->flag == OptionFlag::enable_tracert)
                tip = tip.arg(qt(platform::system_words().icmp_traceroutes));
            else if (info->flag == OptionFlag::enable_tracetcp)
                tip = tip.arg(qt(platform::system_words().tcp_traceroute_needs));
            new Tooltip(box, tip);
            box->setObjectName(qt(info->widget));
            layout_checks_.push_back(box);
            flag_boxes_.emplace_back(box, info->flag);
            boxes.push_back(box);
        }
        return boxes;
    };

    // Destinations.
    Card targets_card = make_card(QStringLiteral("IPs / URLs"), column);
    auto* target_row = new QHBoxLayout();
    target_row->setSpacing(8);
    targets_ = new QPlainTextEdit(targets_card.body);
    targets_->setObjectName("targets");
    targets_->setFont(theme::ui_font(12));
    targets_->setLineWrapMode(QPlainTextEdit::NoWrap);
    targets_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    targets_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    targets_->document()->setDocumentMargin(5);
    targets_->setFixedHeight(34);
    targets_->setTabChangesFocus(true);
    new Tooltip(targets_, QStringLiteral("Enter comma- or newline-separated IPs or URLs. Example: 8.8.8.8, "
                                         "example.com, https://example.org/status, example.net:8443. "
                                         "URL paths are ignored."));
    import_button_ = make_button(QStringLiteral("Import"), 76, false, targets_card.body);
    import_button_->setObjectName("import_button");
    import_button_->setFixedWidth(76);
    connect(import_button_, &QPushButton::clicked, this, [this] { import_destinations(); });
    new Tooltip(import_button_,
                QStringLiteral("Import IPs / URLs and settings from a previously generated output.txt report: Trace "
                               "Route, TCP Trace Route, TCP ports, and Trace All DNS Lookup IPs. Local-network and "
                               "ipinfo results are ignored."));
    target_row->addWidget(targets_, 1);
    target_row->addWidget(import_button_);
    targets_card.body_layout->addLayout(target_row);
    layout_cards_.push_back(targets_card);
    controls_layout_->addWidget(targets_card.frame);

    // Public and local IP information.
    Card ip_card = make_card(QStringLiteral("IP Information"), column);
    auto* ip_row = new QHBoxLayout();
    ip_row->setSpacing(12);
    for (CheckBox* box : add_checks(FlagCard::ip_information, ip_card.body))
        ip_row->addWidget(box);
    ip_row->addStretch(1);
    ip_card.body_layout->addLayout(ip_row);
    layout_cards_.push_back(ip_card);
    controls_layout_->addWidget(ip_card.frame);

    // DNS lookups.
    Card dns_card = make_card(QStringLiteral("DNS Lookup"), column);
    auto* dns_row = new QHBoxLayout();
    dns_row->setSpacing(0);
    for (CheckBox* box : add_checks(FlagCard::dns_lookup, dns_card.body))
        dns_row->addWidget(box);
    dns_row->addStretch(1);
    dns_card.body_layout->addLayout(dns_row);
    layout_cards_.push_back(dns_card);
    controls_layout_->addWidget(dns_card.frame);

    // Trace routes and TCP ports.
    Card tcp_card = make_card(QStringLiteral("ICMP / TCP Trace Route"), column);
    auto* tcp_options = new QWidget(tcp_card.body);
    tcp_options->setObjectName("tcp_options");
    tcp_grid_ = new QGridLayout(tcp_options);
    tcp_grid_->setContentsMargins(0, 0, 0, 0);
    tcp_grid_->setHorizontalSpacing(0);
    tcp_grid_->setVerticalSpacing(0);
    const std::vector<CheckBox*> route_boxes = add_checks(FlagCard::trace_route, tcp_options);
    const QString port_tip = QStringLiteral("Comma-separated TCP ports, for example 443,53,23,80 (1–65535). An "
                                            "explicit port in a target overrides this list. Used only when TCP "
                                            "Trace Route is enabled.");
    port_label_ = new QLabel(QStringLiteral("TCP Port"), tcp_options);
    port_label_->setObjectName("port_label");
    port_label_->setFont(theme::ui_font(12));
    new Tooltip(port_label_, port_tip);
    port_cell_ = new QWidget(tcp_options);
    auto* port_cell_layout = new QHBoxLayout(port_cell_);
    port_cell_layout->setContentsMargins(0, 0, 0, 0);
    port_entry_ = new QLineEdit(QStringLiteral("443"), port_cell_);
    port_entry_->setObjectName("port_entry");
    port_entry_->setFont(theme::ui_font(12));
    port_entry_->setFixedSize(118, 30);
    new Tooltip(port_entry_, port_tip);
    port_cell_layout->addWidget(port_entry_);
    port_cell_layout->addStretch(1);
    for (std::size_t n = 0; n < route_boxes.size(); ++n)
        tcp_grid_->addWidget(route_boxes[n], 0, static_cast<int>(n));
    tracetcp_box_ = flag_box(OptionFlag::enable_tracetcp);
    tcp_grid_->setColumnStretch(4, 1);
    place_port_row(false);
    tcp_card.body_layout->addWidget(tcp_options);
    layout_cards_.push_back(tcp_card);
    controls_layout_->addWidget(tcp_card.frame);
    controls_layout_->addStretch(1);

    // Only a click checks what TCP traceroutes need; an import sets the box as the report says.
    connect(tracetcp_box_, &QCheckBox::toggled, this, [this] { update_tcp_controls(); });
    connect(tracetcp_box_, &QCheckBox::clicked, this, [this] { on_tcp_toggle(); });
    return column;
}

QFrame* App::build_info_card(QWidget* parent)
{
    Card card = make_card(QStringLiteral("Local Network / Public IP / DNS Lookup"), parent);
    card.frame->setObjectName("card");
    info_output_ = make_output_box(220, card.body);
    info_output_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    info_output_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    new Tooltip(info_output_, QStringLiteral("Live local network details, public IP information, and DNS lookups. "
                                             "Enabled details are included in the saved report."));
    card.body_layout->addWidget(info_output_, 1);
    card.body_layout->addSpacing(6);
    QLabel* status = make_status_label(READY, 22, card.body);
    card.body_layout->addWidget(status);
    status->setProperty("lane", "info");
    info_output_->setProperty("lane", "info");
    outputs_[lane_index(Lane::info)] = info_output_;
    lane_status_[lane_index(Lane::info)] = status;
    layout_cards_.push_back(card);
    return card.frame;
}

QWidget* App::build_action_row(QWidget* parent)
{
    auto* row = new QWidget(parent);
    row->setObjectName("action_row");
    action_layout_ = new QHBoxLayout(row);
    action_layout_->setContentsMargins(0, 14, 0, 14);
    action_layout_->setSpacing(0);
    start_button_ = make_button(QStringLiteral("Start Trace"), 112, true, row);
    start_button_->setObjectName("start_button");
    new Tooltip(start_button_, QStringLiteral("Start the selected traces. While running, this button turns red: click "
                                              "Stop Trace to stop active commands and save the partial report."));
    ping_button_ = make_button(QStringLiteral("Start Ping"), 112, true, row);
    ping_button_->setObjectName("ping_button");
    new Tooltip(ping_button_, QStringLiteral("Continuously ping each destination and the default gateway. Stop Ping "
                                             "saves all results. Trace and Ping run one at a time."));
    const OptionFlagInfo& hops = option_flag(OptionFlag::every_hop);
    auto* every_hop = new CheckBox(qt(hops.label), hops.width, row);
    every_hop->setObjectName(qt(hops.widget));
    every_hop->setChecked(panel_->form().flags[hops.flag]);
    new Tooltip(every_hop, qt(hops.tooltip));
    layout_checks_.push_back(every_hop);
    flag_boxes_.emplace_back(every_hop, hops.flag);
    copy_button_ = make_button(QStringLiteral("Copy Output"), 106, false, row);
    copy_button_->setObjectName("copy_button");
    new Tooltip(copy_button_, QStringLiteral("Copy the combined report in target order to the clipboard."));
    folder_button_ = make_button(QStringLiteral("Output Folder"), 118, false, row);
    folder_button_->setObjectName("folder_button");
    new Tooltip(folder_button_,
                QStringLiteral("Open the report folder in %1. Change its location in Settings → Output.")
                    .arg(qt(platform::system_words().file_manager)));
    settings_button_ = make_button(QStringLiteral("Settings"), 94, false, row);
    settings_button_->setObjectName("settings_button");
    new Tooltip(settings_button_, QStringLiteral("Configure the web server, HTTPS, browser login, %1, and system tray.")
                                      .arg(qt(platform::system_words().start_with_session)));
    action_layout_->addWidget(start_button_);
    action_layout_->addSpacing(8);
    action_layout_->addWidget(ping_button_);
    action_layout_->addSpacing(12);
    action_layout_->addWidget(every_hop);
    action_layout_->addStretch(1);
    action_layout_->addWidget(copy_button_);
    action_layout_->addSpacing(8);
    action_layout_->addWidget(folder_button_);
    action_layout_->addSpacing(8);
    action_layout_->addWidget(settings_button_);
    action_buttons_ = {start_button_, ping_button_, copy_button_, folder_button_, settings_button_};
    connect(start_button_, &QPushButton::clicked, this, [this] { toggle_trace(); });
    connect(ping_button_, &QPushButton::clicked, this, [this] { toggle_ping(); });
    connect(copy_button_, &QPushButton::clicked, this, [this] { copy(); });
    connect(folder_button_, &QPushButton::clicked, this, [this] { open_output_folder(); });
    connect(settings_button_, &QPushButton::clicked, this, [this] { show_settings(); });
    return row;
}

QWidget* App::build_pane(Lane lane, const QString& title, QWidget* parent)
{
    Card card = make_card(title, parent);
    card.frame->setMinimumWidth(220);
    card.frame->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    QPlainTextEdit* output = make_output_box(100, card.body);
    // 100 is the height asked for; at the smallest window it gives up a little, still showing a few
    // lines, and below that the window's content scrolls.
    output->setMinimumHeight(64);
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
    toggle->setEnabled(false);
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
    const QString name = QString::fromLatin1(lane_name(lane));
    for (QWidget* widget : {static_cast<QWidget*>(output), static_cast<QWidget*>(status),
                            static_cast<QWidget*>(card.title), static_cast<QWidget*>(toggle)})
        widget->setProperty("lane", name);
    const std::size_t index = lane_index(lane);
    outputs_[index] = output;
    lane_status_[index] = status;
    pane_titles_[index] = card.title;
    pane_headers_[index] = card.header;
    graph_toggles_[index] = toggle;
    layout_cards_.push_back(card);
    return card.frame;
}

QWidget* App::build_footer(QWidget* parent)
{
    auto* frame = new QWidget(parent);
    frame->setObjectName("footer");
    footer_layout_ = new QHBoxLayout(frame);
    footer_layout_->setContentsMargins(0, 16, 0, 0);
    footer_layout_->setSpacing(10);
    status_label_ = new QLabel(READY, frame);
    status_label_->setObjectName("status_line");
    status_label_->setProperty("status", true);
    status_label_->setFont(theme::ui_font(11));
    status_label_->setWordWrap(true);
    status_label_->setMinimumHeight(20);
    status_label_->setMaximumWidth(STATUS_WRAP_LENGTH);
    status_label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    status_label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    footer_layout_->addWidget(status_label_, 1);

    // The indicators' glyphs, tooltips and clicks come with the footer_ indicators.
    footer_indicators_ = new QWidget(frame);
    footer_indicators_->setFixedSize(104, 36);
    remote_indicator_ = new QPushButton(footer_indicators_);
    npcap_indicator_ = new QPushButton(footer_indicators_);
    for (QPushButton* button : {remote_indicator_, npcap_indicator_})
    {
        button->setObjectName("indicator");
        button->setFixedSize(48, 36);
        button->setFocusPolicy(Qt::NoFocus);
    }
    remote_indicator_->setProperty("indicator", "remote");
    npcap_indicator_->setProperty("indicator", "npcap");
    remote_indicator_->move(0, 0);
    npcap_indicator_->move(56, 0);
    indicators_ = std::make_unique<FooterIndicators>(remote_indicator_, npcap_indicator_, url_host(ORIGIN),
                                                     [this] { return npcap_indicator_hint(); });
    indicators_->show_capture(false, panel_->capture_present());
    connect(remote_indicator_, &QPushButton::clicked, this, [this] { copy_remote_key(); });
    connect(npcap_indicator_, &QPushButton::clicked, this, [this] { install_npcap(false); });
    footer_layout_->addWidget(footer_indicators_, 0, Qt::AlignBottom);
    frame->installEventFilter(this);
    return frame;
}

void App::place_port_row(bool narrow)
{
    tcp_grid_->removeWidget(port_label_);
    tcp_grid_->removeWidget(port_cell_);
    if (narrow)
    {
        port_label_->setContentsMargins(0, 3, 0, 0);
        port_cell_->setContentsMargins(0, 3, 0, 0);
        tcp_grid_->addWidget(port_label_, 1, 0);
        tcp_grid_->addWidget(port_cell_, 1, 1, 1, 3);
    }
    else
    {
        port_label_->setContentsMargins(0, 0, 8, 0);
        port_cell_->setContentsMargins(0, 0, 0, 0);
        tcp_grid_->addWidget(port_label_, 0, 2);
        tcp_grid_->addWidget(port_cell_, 0, 3);
    }
}

QString App::status() const
{
    return status_label_->text();
}

void App::set_status(const QString& text)
{
    panel_->show_status(utf8(text));
}

void App::update_tcp_controls()
{
    port_entry_->setEnabled(tracetcp_box_->isChecked());
}

void App::remember_settings()
{
    panel_->remember_settings();
}

void App::schedule_responsive_layout()
{
    if (closing_)
        return;
    layout_timer_.start(LAYOUT_DELAY_MS);
}

void App::apply_responsive_layout()
{
    if (closing_)
        return;
    // Qt sizes are already logical pixels, so the scaling factor here is 1.
    const bool compact = height() < COMPACT_BELOW_HEIGHT;
    const int margin = compact ? 12 : 18;
    const bool narrow = (width() - 2 * margin - 12) / 2.0 < NARROW_BELOW_COLUMN;
    const std::pair<bool, bool> mode{compact, narrow};
    if (layout_mode_ != mode)
    {
        layout_mode_ = mode;
        main_layout_->setContentsMargins(margin, compact ? 10 : 16, margin, compact ? 10 : 16);
        for (const Card& card : layout_cards_)
        {
            card.title->setFixedHeight(compact ? 18 : 20);
            card.header->layout()->setContentsMargins(14, compact ? 6 : 10, 14, compact ? 3 : 5);
            card.body_layout->setContentsMargins(12, 0, 12, compact ? 6 : 12);
        }
        for (CheckBox* box : layout_checks_)
            box->setFixedHeight(compact ? 24 : 28);
        controls_layout_->setSpacing(compact ? 5 : 8);
        targets_->setFixedHeight(compact ? 30 : 34);
        import_button_->setFixedHeight(compact ? 30 : 34);
        // With every hop the hop table above the text takes most of the card.
        info_output_->setMinimumHeight(hop_view_shown() ? 48 : compact ? 120 : 220);
        action_layout_->setContentsMargins(0, compact ? 8 : 14, 0, compact ? 8 : 14);
        footer_layout_->setContentsMargins(0, compact ? 10 : 16, 0, 0);
        for (QPushButton* button : action_buttons_)
            button->setFixedHeight(compact ? 30 : 34);
        place_port_row(narrow);
        layout_timer_.start(50);
    }
    const int pane_width = panes_->width();
    if (pane_width > 1 && pane_width != last_pane_width_)
    {
        last_pane_width_ = pane_width;
        const int first = std::max(0, (pane_width - DIVIDER) / 2);
        panes_->setSizes({first, std::max(0, pane_width - DIVIDER - first)});
    }
    emit laid_out();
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

// The window's close button. While the tray icon exists it only hides the window; otherwise it quits,
// and the window goes away through destroy_window once a running operation has saved its report.
void App::closeEvent(QCloseEvent* event)
{
    if (window_destroyed_)
    {
        QMainWindow::closeEvent(event);
        return;
    }
    event->ignore();
    if (tray_ && !closing_)
    {
        hide();
        return;
    }
    quit_application();
}

bool App::event(QEvent* event)
{
    // Decoding the icon files is a good part of the start; the first frame does not wait for it.
    if (!icon_pending_ || event->type() != QEvent::Paint)
        return QMainWindow::event(event);
    icon_pending_ = false;
    QTimer::singleShot(0, this, [this] { set_icon(); });
    return QMainWindow::event(event);
}

bool App::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == footer_ && event->type() == QEvent::Resize)
    {
        status_label_->setMaximumWidth(std::max(100, footer_->width() - 120));
    }
    return QMainWindow::eventFilter(watched, event);
}

} // namespace hopwatch
