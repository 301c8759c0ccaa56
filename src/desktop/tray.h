#pragma once

#include <QObject>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class QMenu;
class QSystemTrayIcon;

namespace hopwatch
{

// What turning the tray on says when the desktop has no tray host at all.
inline constexpr const char* NO_TRAY_MESSAGE = "No system tray is available on this desktop.";

// The notification-area icon. Its menu items and a left click hand an action name ("show", "stop",
// "exit") to `request`, which queues it for the desktop services' next tick and must not wait. Qt
// picks the way to the desktop: StatusNotifierItem where a watcher runs, the XEmbed tray otherwise.
class Tray : public QObject
{
    Q_OBJECT

public:
    // Shows the icon at once. Throws UserError when no tray host exists and when the image cannot be loaded.
    Tray(const std::filesystem::path& image, std::function<void(const std::string&)> request,
         std::function<bool()> tray_available = {});
    ~Tray() override;

    QSystemTrayIcon& icon() { return *icon_; }
    QMenu& menu() { return *menu_; }

private:
    std::function<void(const std::string&)> request_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
};

} // namespace hopwatch
