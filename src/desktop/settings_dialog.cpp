#include "desktop/settings_dialog.h"

#include "desktop/app.h"
#include "desktop/qt_text.h"
#include "desktop/theme.h"
#include "desktop/tooltip.h"
#include "desktop/widgets.h"
#include "platform/host_addresses.h"
#include "platform/system_info.h"
#include "platform/window_frame.h"
#include "services/desktop_services.h"
#include "settings/settings.h"
#include "updates/version.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <exception>

namespace hopwatch
{

namespace
{

constexpr int CAPTION_WIDTH = 135;

QString dialog_style_sheet()
{
    return QStringLiteral(R"(
QDialog#settings_dialog { background: #191919; }
QTabWidget::pane { background: #222222; border: 1px solid #393939; border-radius: 12px; top: -1px; }
QTabWidget::tab-bar { left: 0; }
QTabBar { background: transparent; }
QTabBar::tab { background: #303030; color: #ededed; border: none; border-radius: 8px; padding: 6px 14px;
               margin: 0 6px 8px 0; }
QTabBar::tab:selected { background: #454545; }
QTabBar::tab:selected:hover { background: #555555; }
QTabBar::tab:!selected:hover { background: #3e3e3e; }
QWidget#tab_page, QWidget#webserver_rows { background: transparent; }
QScrollArea#webserver_scroll { background: transparent; border: none; }
QLabel { color: #ededed; background: transparent; }
QLabel[muted="true"] { color: #aaaaaa; }
QLineEdit { background: #2c2c2c; color: #ededed; border: 1px solid #414141; border-radius: 7px; padding: 0 6px;
            lineedit-password-character: 42; }
QLineEdit:read-only { color: #ededed; }
QPushButton { background: #303030; color: #ededed; border: none; border-radius: 8px; padding: 0 14px; }
QPushButton:hover { background: #3e3e3e; }
QPushButton:disabled { color: #686868; }
QPushButton#save_button { background: #e4e4e4; color: #161616; }
QPushButton#save_button:hover { background: #ffffff; }
QPushButton#save_button:disabled { color: #686868; }
QScrollBar:vertical { background: transparent; width: 12px; margin: 3px 2px 3px 2px; }
QScrollBar::handle:vertical { background: #454545; border-radius: 4px; min-height: 24px; }
QScrollBar::handle:vertical:hover { background: #666666; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }
)");
}

// A caption, note or status line: muted, wrapping at `wrap` pixels.
QLabel* make_note(const QString& text, int wrap, int pixel_size, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setProperty("muted", true);
    label->setFont(theme::ui_font(pixel_size));
    label->setWordWrap(true);
    label->setMaximumWidth(wrap);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QWidget* make_page(QWidget* parent, QVBoxLayout*& layout)
{
    auto* page = new QWidget(parent);
    page->setObjectName("tab_page");
    page->setAttribute(Qt::WA_StyledBackground);
    layout = new QVBoxLayout(page);
    layout->setContentsMargins(18, 16, 18, 16);
    layout->setSpacing(8);
    return page;
}

QString field_text(const Json& value)
{
    if (value.is_string())
        return qt(value.get<std::string>());
    if (value.is_null())
        return {};
    return qt(value.dump());
}

// The host name of the cloud service, for the Remote Access note.
QString cloud_host()
{
    return QUrl(QStringLiteral(HOPWATCH_CLOUD_ORIGIN)).host();
}

} // namespace

SettingsDialog::SettingsDialog(App& app, DesktopServices& services, Dialogs& dialogs, RemoteAccess remote)
    : QDialog(&app), app_(app), services_(services), dialogs_(dialogs), remote_(std::move(remote))
{
    setObjectName("settings_dialog");
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_StyledBackground);
    setWindowTitle(QStringLiteral("Hopwatch Settings"));
    setMinimumSize(570, 600);
    resize(620, 680);
    setStyleSheet(dialog_style_sheet());
    setFont(theme::ui_font(12));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 14);
    layout->setSpacing(10);
    tabs_ = new QTabWidget(this);
    tabs_->setObjectName("tabs");
    tabs_->setFont(theme::ui_font(12));
    tabs_->setDocumentMode(false);
    tabs_->addTab(build_webserver_tab(), QStringLiteral("Webserver"));
    tabs_->addTab(build_startup_tab(), QStringLiteral("Startup"));
    tabs_->addTab(build_output_tab(), QStringLiteral("Output"));
    tabs_->addTab(build_remote_tab(), QStringLiteral("Remote Access"));
    tabs_->addTab(build_updates_tab(), QStringLiteral("Updates"));
    tabs_->setCurrentIndex(0);
    layout->addWidget(tabs_, 1);

    status_ = make_note(qt(services_.error()), 560, 11, this);
    status_->setObjectName("status_line");
    layout->addWidget(status_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    save_button_ = make_button(QStringLiteral("Save Settings"), 130, false, this);
    save_button_->setObjectName("save_button");
    connect(save_button_, &QPushButton::clicked, this, [this] { save(); });
    buttons->addWidget(save_button_);
    layout->addLayout(buttons);

    // Timers owned by the dialog end with it, so the refresh loops stop once it is gone.
    auto* remote_timer = new QTimer(this);
    connect(remote_timer, &QTimer::timeout, this, &SettingsDialog::refresh_remote);
    remote_timer->start(REMOTE_REFRESH_MS);
    auto* update_timer = new QTimer(this);
    connect(update_timer, &QTimer::timeout, this, &SettingsDialog::refresh_updates);
    update_timer->start(UPDATE_REFRESH_MS);
    refresh_remote();
    refresh_updates();

    QTimer::singleShot(ICON_DELAY_MS, this, [this] {
        const auto icon = application_folder() / "assets" / "hopwatch.ico";
        setWindowIcon(QIcon(qt_path(icon)));
        darken_title_bar();
    });
}

CheckBox* SettingsDialog::add_box(QVBoxLayout* layout, const std::string& key, const QString& label, bool value,
                                  const QString& tip)
{
    auto* box = new CheckBox(label, 0, layout->parentWidget());
    box->setObjectName(qt("box_" + key));
    box->setChecked(value);
    new Tooltip(box, tip);
    layout->addWidget(box);
    boxes_[key] = box;
    return box;
}

QLineEdit* SettingsDialog::add_field(QVBoxLayout* layout, const std::string& key, const QString& caption,
                                     const QString& value, const QString& tip)
{
    QWidget* parent = layout->parentWidget();
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    auto* label = new QLabel(caption, parent);
    label->setProperty("muted", true);
    label->setFont(theme::ui_font(12));
    label->setFixedWidth(CAPTION_WIDTH);
    auto* field = new QLineEdit(value, parent);
    field->setObjectName(qt("field_" + key));
    field->setFont(theme::ui_font(12));
    field->setFixedHeight(30);
    new Tooltip(label, tip);
    new Tooltip(field, tip);
    row->addWidget(label);
    row->addWidget(field, 1);
    layout->addLayout(row);
    fields_[key] = field;
    return field;
}

QWidget* SettingsDialog::build_webserver_tab()
{
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName("webserver_scroll");
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The pane paints the panel with its rounded corners; the pages stay clear of them.
    scroll->viewport()->setAutoFillBackground(false);
    auto* rows = new QWidget(scroll);
    rows->setObjectName("webserver_rows");
    rows->setAttribute(Qt::WA_StyledBackground);
    auto* layout = new QVBoxLayout(rows);
    layout->setContentsMargins(18, 16, 18, 16);
    layout->setSpacing(8);

    const Json& config = services_.config();
    const auto flag = [&](const char* key) { return config.value(key, false) == true; };
    const auto text = [&](const char* key) { return config.contains(key) ? field_text(config.at(key)) : QString(); };
    add_box(layout, "enabled", QStringLiteral("Enable built-in web server"), flag("enabled"),
            QStringLiteral("Start the browser interface when Hopwatch runs."));
    add_field(layout, "bind", QStringLiteral("Listen address"), text("bind"),
              QStringLiteral("127.0.0.1: this computer only. 0.0.0.0: allow remote computers on your network. Use "
                             "the server PC IPv4 address in the browser."));
    add_box(layout, "https", QStringLiteral("Enable HTTPS"), flag("https"),
            QStringLiteral("Serve encrypted connections using your certificate, or a generated self-signed "
                           "certificate."));
    add_box(layout, "force_https", QStringLiteral("Force HTTPS"), flag("force_https"),
            QStringLiteral("Redirect the insecure port to HTTPS; requires Enable HTTPS."));
    add_field(layout, "http_port", QStringLiteral("Insecure Port"), text("http_port"),
              QStringLiteral("HTTP listening port, default 7464."));
    add_field(layout, "https_port", QStringLiteral("Secure Port"), text("https_port"),
              QStringLiteral("HTTPS listening port, default 7465."));
    add_box(layout, "require_login", QStringLiteral("Require Login"), flag("require_login"),
            QStringLiteral("Require the admin login. Without it, anyone who can reach this address can operate "
                           "Hopwatch."));
    add_field(layout, "username", QStringLiteral("Admin username"), text("username"),
              QStringLiteral("Username for browser access."));
    QLineEdit* password = add_field(layout, "password", QStringLiteral("Admin password"), QString(),
                                    QStringLiteral("8–256 characters. Leave blank to keep the existing password. "
                                                   "Passwords are stored as salted hashes."));
    password->setEchoMode(QLineEdit::Password);
    add_field(layout, "cert_file", QStringLiteral("Certificate (PEM)"), text("cert_file"),
              QStringLiteral("Optional certificate path on this PC. Blank creates a local self-signed certificate."));
    add_field(layout, "key_file", QStringLiteral("Private key (PEM)"), text("key_file"),
              QStringLiteral("Matching unencrypted PEM private key path on this PC."));
    const std::string& fingerprint = services_.certificate_fingerprint();
    QLabel* certificate = make_note(
        fingerprint.empty()
            ? QStringLiteral("Certificate fingerprint (SHA-256): none yet; HTTPS makes one when it starts.")
            // Two even lines of 16 byte pairs rather than a wrap at any colon.
            : QStringLiteral("Certificate fingerprint (SHA-256), to compare with the one the browser shows:\n") +
                  qt(fingerprint.substr(0, 47)) + QLatin1Char('\n') + qt(fingerprint.substr(48)),
        490, 11, rows);
    certificate->setObjectName("certificate_fingerprint");
    layout->addWidget(certificate);
    layout->addWidget(scrape_token_note(rows));
    layout->addSpacing(6);
    QLabel* note = make_note(QStringLiteral("Self-signed HTTPS certificates show a browser trust warning.\n"
                                            "For remote access, allow the chosen port through %1.\n"
                                            "Trace commands run on this PC, not on the browser computer.")
                                 .arg(qt(platform::system_words().firewall)),
                             490, 11, rows);
    note->setObjectName("webserver_note");
    layout->addWidget(note);
    layout->addStretch(1);
    scroll->setWidget(rows);
    return scroll;
}

QLabel* SettingsDialog::scrape_token_note(QWidget* parent) const
{
    const std::string& token = services_.scrape_token();
    QLabel* note = make_note(
        token.empty() ? QStringLiteral("Scrape token for /metrics: made when the web server starts.")
                      : QStringLiteral("Scrape token for /metrics (Prometheus's bearer token):\n") + qt(token),
        490, 11, parent);
    note->setObjectName("scrape_token");
    note->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return note;
}

QWidget* SettingsDialog::build_startup_tab()
{
    QVBoxLayout* layout = nullptr;
    QWidget* page = make_page(this, layout);
    const Json& startup = services_.startup();
    const auto flag = [&](const char* key) { return startup.value(key, false) == true; };
    const platform::SystemWords& words = platform::system_words();
    add_box(layout, "windows_startup", qt(words.sign_in_start), flag("windows_startup"), qt(words.sign_in_start_tip));
    add_box(layout, "tray", QStringLiteral("Run in system tray / close to tray"), flag("tray"),
            QStringLiteral("Closing the main window keeps the server and traces running. Use tray Exit to quit."));
    add_box(layout, "start_hidden", QStringLiteral("Start minimized to system tray on startup"), flag("start_hidden"),
            qt(words.start_hidden_tip));
    layout->addStretch(1);
    return page;
}

QWidget* SettingsDialog::build_output_tab()
{
    QVBoxLayout* layout = nullptr;
    QWidget* page = make_page(this, layout);
    QLabel* caption = make_note(QStringLiteral("Report output folder"), 480, 12, page);
    layout->addWidget(caption);
    folder_path_ = new QLabel(qt_path(app_.output_folder()), page);
    folder_path_->setObjectName("folder_path");
    folder_path_->setFont(theme::ui_font(12));
    folder_path_->setWordWrap(true);
    folder_path_->setMaximumWidth(480);
    folder_path_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(folder_path_);
    auto* button = make_button(QStringLiteral("Change Output Folder"), 170, false, page);
    button->setObjectName("change_folder_button");
    connect(button, &QPushButton::clicked, this, [this] { change_output_folder(); });
    layout->addWidget(button, 0, Qt::AlignLeft);
    layout->addWidget(make_note(QStringLiteral("Folder changes are saved immediately. Completed and stopped traces "
                                               "are saved here automatically."),
                                480, 11, page));
    layout->addStretch(1);
    return page;
}

QWidget* SettingsDialog::build_remote_tab()
{
    QVBoxLayout* layout = nullptr;
    QWidget* page = make_page(this, layout);
    auto* heading = new QLabel(QStringLiteral("Share this PC with your website accounts"), page);
    heading->setFont(theme::ui_font(12, true));
    layout->addWidget(heading);
    layout->addWidget(make_note(QStringLiteral("Generate a device key, then add it on %1 under My Devices.\n"
                                               "Multiple accounts can use the same key. Keep it private: it grants "
                                               "trace access to this PC.")
                                    .arg(cloud_host()),
                                480, 11, page));
    layout->addSpacing(4);
    layout->addWidget(make_note(QStringLiteral("Device name"), 480, 12, page));
    const Json info = remote_.info ? remote_.info() : Json::object();
    std::string name = info.value("name", std::string());
    if (name.empty())
        name = platform::host_name();
    device_name_ = new QLineEdit(qt(name), page);
    device_name_->setObjectName("device_name");
    device_name_->setFont(theme::ui_font(12));
    device_name_->setFixedHeight(30);
    layout->addWidget(device_name_);
    device_key_ = new QLineEdit(page);
    device_key_->setObjectName("device_key");
    device_key_->setReadOnly(true);
    device_key_->setFont(theme::mono_font(11));
    device_key_->setFixedHeight(34);
    layout->addWidget(device_key_);

    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* generate = make_button(QStringLiteral("Generate / Regenerate Key"), 190, false, page);
    generate->setObjectName("generate_key_button");
    generate->setEnabled(static_cast<bool>(remote_.generate_key));
    connect(generate, &QPushButton::clicked, this, [this] { generate_key(); });
    auto* copy = make_button(QStringLiteral("Copy Device Key"), 130, false, page);
    copy->setObjectName("copy_key_button");
    connect(copy, &QPushButton::clicked, this, [this] { copy_key(); });
    auto* disable = make_button(QStringLiteral("Disable Remote Access"), 170, false, page);
    disable->setObjectName("disable_remote_button");
    // Enabled by the refresh while something is linked.
    disable->setEnabled(false);
    disable_remote_ = disable;
    connect(disable, &QPushButton::clicked, this, [this] {
        if (!remote_.sign_out ||
            !dialogs_.ask_yes_no(QStringLiteral("Disable Remote Access"),
                                 QStringLiteral("This unlinks this PC from every website account and stops a "
                                                "remote trace or ping that is running. Linking it again needs a "
                                                "new device key. Continue?")))
            return;
        remote_.sign_out();
        refresh_remote();
    });
    row->addWidget(generate);
    row->addWidget(copy);
    row->addWidget(disable);
    row->addStretch(1);
    layout->addLayout(row);

    remote_status_ = make_note(QString(), 480, 11, page);
    remote_status_->setObjectName("remote_status");
    layout->addWidget(remote_status_);
    account_status_ = make_note(QString(), 480, 11, page);
    account_status_->setObjectName("account_status");
    layout->addWidget(account_status_);
    layout->addStretch(1);
    return page;
}

QWidget* SettingsDialog::build_updates_tab()
{
    QVBoxLayout* layout = nullptr;
    QWidget* page = make_page(this, layout);
    CheckBox* box = add_box(layout, "check_updates", QStringLiteral("Check for updates when Hopwatch starts"),
                            services_.update_enabled(),
                            QStringLiteral("Check the official Hopwatch website at startup. You choose whether to "
                                           "download and install an available update."));
    // Saved at once, not with Save Settings.
    boxes_.erase("check_updates");
    connect(box, &QCheckBox::toggled, this, [this, box](bool enabled) {
        update_choice(enabled);
        if (box->isChecked() != services_.update_enabled())
        {
            const QSignalBlocker blocker(box);
            box->setChecked(services_.update_enabled());
        }
    });
    layout->addWidget(make_note(qt(platform::system_words().update_notes), 480, 12, page));
    check_now_ = make_button(QStringLiteral("Check Now"), 110, false, page);
    check_now_->setObjectName("check_now_button");
    connect(check_now_, &QPushButton::clicked, this, [this] { services_.updates().check(true); });
    layout->addWidget(check_now_, 0, Qt::AlignLeft);
    update_status_ = make_note(QString(), 480, 11, page);
    update_status_->setObjectName("update_status");
    layout->addWidget(update_status_);
    layout->addStretch(1);
    return page;
}

void SettingsDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    darken_title_bar();
}

void SettingsDialog::darken_title_bar()
{
    if (isVisible())
        platform::use_dark_title_bar(static_cast<std::uintptr_t>(winId()));
}

QString SettingsDialog::status() const
{
    return status_->text();
}

void SettingsDialog::set_status(const QString& text)
{
    status_->setText(text);
}

void SettingsDialog::save()
{
    Json web = Json::object();
    Json startup = Json::object();
    for (const char* key : {"enabled", "https", "force_https", "require_login"})
        web[key] = boxes_.at(key)->isChecked();
    for (const auto& [key, field] : fields_)
        web[key] = utf8(field->text());
    for (const char* key : {"windows_startup", "tray", "start_hidden"})
        startup[key] = boxes_.at(key)->isChecked();
    const int save = ++saves_;
    try
    {
        services_.apply_settings(web, startup);
    }
    catch (const std::exception& failure)
    {
        // The fields keep what was typed, the password too, so it can be corrected.
        set_status(qt(failure.what()));
        return;
    }
    set_status(QStringLiteral("Settings saved."));
    fields_.at("password")->clear();
    // After the server restart that the apply scheduled.
    QTimer::singleShot(FOLLOW_UP_MS, this, [this, save] {
        if (save != saves_)
            return;
        const std::string& error = services_.error();
        set_status(qt(error.empty() ? services_.connection_hint() : error));
    });
}

void SettingsDialog::change_output_folder()
{
    if (app_.controller().running())
    {
        dialogs_.message(MessageKind::information, QStringLiteral("Trace running"),
                         QStringLiteral("Wait for the trace to finish before changing the output folder."));
        return;
    }
    app_.choose_output_folder();
    folder_path_->setText(qt_path(app_.output_folder()));
}

void SettingsDialog::generate_key()
{
    if (!remote_.generate_key)
        return;
    if (remote_.linked && remote_.linked() &&
        !dialogs_.ask_yes_no(QStringLiteral("Regenerate device key"),
                             QStringLiteral("This removes all website accounts from this PC and cancels their active "
                                            "traces. Continue?")))
        return;
    // Untrimmed: the link trims it and falls back to the host name.
    remote_.generate_key(utf8(device_name_->text()));
    refresh_remote();
}

void SettingsDialog::copy_key()
{
    const QString key = device_key_->text();
    if (key.isEmpty())
        return;
    QGuiApplication::clipboard()->setText(key);
}

void SettingsDialog::update_choice(bool enabled)
{
    try
    {
        services_.action("update_settings", Json{{"enabled", enabled}});
    }
    catch (const std::exception& failure)
    {
        dialogs_.message(MessageKind::error, QStringLiteral("Settings not saved"), qt(failure.what()));
    }
}

void SettingsDialog::refresh_remote()
{
    const Json info = remote_.info ? remote_.info() : Json::object();
    const auto text = [&](const char* key) {
        const auto item = info.find(key);
        return item != info.end() && item->is_string() ? qt(item->get<std::string>()) : QString();
    };
    device_key_->setText(text("share_key"));
    QString status = text("status");
    // Without a keyring the credentials are only as safe as the file's permissions: the user should know.
    if (text("storage") == QLatin1String("private_file"))
        status += QStringLiteral("\nNo keyring answered: the device credentials are stored in a private file.");
    remote_status_->setText(status);
    disable_remote_->setEnabled(remote_.sign_out && remote_.linked && remote_.linked());
    const QString account = text("account_status");
    account_status_->setText(account.isEmpty() ? QStringLiteral("Not connected to remote account : None") : account);
}

void SettingsDialog::refresh_updates()
{
    const std::string& status = services_.updates().status();
    update_status_->setText(status.empty() ? QStringLiteral("Installed version: %1").arg(qt(APP_VERSION)) : qt(status));
    check_now_->setEnabled(!services_.updates().busy());
}

} // namespace hopwatch
