#include "desktop/tray.h"

#include "common/user_error.h"
#include "desktop/qt_text.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <utility>

namespace hopwatch
{

Tray::Tray(const std::filesystem::path& image, std::function<void(const std::string&)> request,
           std::function<bool()> tray_available)
    : request_(std::move(request))
{
    const bool available = tray_available ? tray_available() : QSystemTrayIcon::isSystemTrayAvailable();
    if (!available)
        throw UserError(NO_TRAY_MESSAGE);
    const QPixmap pixmap(qt_path(image));
    if (pixmap.isNull())
        throw UserError("The tray icon image could not be loaded: " + path_to_utf8(image));
    const QIcon icon(pixmap);

    menu_ = std::make_unique<QMenu>();
    const std::pair<const char*, const char*> items[] = {
        {"Open Hopwatch", "show"},
        {"Stop Trace", "stop"},
        {"Exit", "exit"},
    };
    for (const auto& [text, action] : items)
    {
        QAction* entry = menu_->addAction(QString::fromUtf8(text));
        connect(entry, &QAction::triggered, this, [this, name = std::string(action)] { request_(name); });
    }
    // The default item: a left click opens the window.
    menu_->setDefaultAction(menu_->actions().front());

    icon_ = std::make_unique<QSystemTrayIcon>(icon);
    icon_->setToolTip(QStringLiteral("Hopwatch by vorn"));
    icon_->setContextMenu(menu_.get());
    connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            request_("show");
    });
    icon_->show();
}

Tray::~Tray()
{
    // The icon first: it holds the menu.
    icon_.reset();
    menu_.reset();
}

} // namespace hopwatch
