#pragma once

#include "common/json.h"

#include <QDialog>
#include <QString>

#include <functional>
#include <map>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QVBoxLayout;

namespace hopwatch
{

class App;
class CheckBox;
class DesktopServices;
class Dialogs;

// What the Remote Access tab asks of the cloud link. A button whose call is empty stays disabled.
struct RemoteAccess
{
    std::function<Json()> info;
    std::function<bool()> linked;
    std::function<void(const std::string& device_name)> generate_key;
    std::function<void()> sign_out;
};

// "Hopwatch Settings": the web server, start-up and tray, the output folder, remote access and updates.
// Web and start-up values take effect through apply_settings on Save Settings; the folder, the update
// choice and the remote-access buttons act at once. Window thread only; closing it deletes it.
class SettingsDialog : public QDialog
{
    Q_OBJECT

public:
    static constexpr int FOLLOW_UP_MS = 900;
    static constexpr int REMOTE_REFRESH_MS = 1000;
    static constexpr int UPDATE_REFRESH_MS = 300;
    static constexpr int ICON_DELAY_MS = 350;

    SettingsDialog(App& app, DesktopServices& services, Dialogs& dialogs, RemoteAccess remote);

    // Save Settings: collects the Webserver and Startup values and applies them.
    void save();
    QString status() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* build_webserver_tab();
    QWidget* build_startup_tab();
    QLabel* scrape_token_note(QWidget* parent) const;
    QWidget* build_output_tab();
    QWidget* build_remote_tab();
    QWidget* build_updates_tab();
    CheckBox* add_box(QVBoxLayout* layout, const std::string& key, const QString& label, bool value,
                      const QString& tip);
    QLineEdit* add_field(QVBoxLayout* layout, const std::string& key, const QString& caption, const QString& value,
                         const QString& tip);
    void set_status(const QString& text);
    void change_output_folder();
    void generate_key();
    void copy_key();
    void update_choice(bool enabled);
    void refresh_remote();
    void refresh_updates();
    void darken_title_bar();

    App& app_;
    DesktopServices& services_;
    Dialogs& dialogs_;
    RemoteAccess remote_;
    std::map<std::string, CheckBox*> boxes_;
    std::map<std::string, QLineEdit*> fields_;
    QTabWidget* tabs_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* save_button_ = nullptr;
    QLabel* folder_path_ = nullptr;
    QLineEdit* device_name_ = nullptr;
    QLineEdit* device_key_ = nullptr;
    QPushButton* disable_remote_ = nullptr;
    QLabel* remote_status_ = nullptr;
    QLabel* account_status_ = nullptr;
    QPushButton* check_now_ = nullptr;
    QLabel* update_status_ = nullptr;
    // Bumped by every save, so an older save's follow-up does not overwrite a newer outcome.
    int saves_ = 0;
};

} // namespace hopwatch
