#include "desktop/desktop_main.h"

#include "desktop/app.h"
#include "desktop/theme.h"
#include "platform/system_info.h"
#include "updates/version.h"

#include <QApplication>
#include <QEvent>
#include <QString>
#include <QTimer>

#include <cstdlib>
#include <iostream>

namespace hopwatch
{

namespace
{

// The start-up benchmark sets HOPWATCH_EXIT_AFTER_FIRST_FRAME: the app quits once its first frame is painted.
class QuitAfterFirstFrame : public QObject
{
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
        {
            watched->removeEventFilter(this);
            // Queued, so the painted frame is flushed first.
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        }
        return false;
    }
};

} // namespace

std::unique_ptr<App> create_main_window()
{
    return std::make_unique<App>();
}

int run_desktop(int argc, char** argv)
{
    if (!platform::has_display())
    {
        std::cerr << "hopwatch: no display found, so the window cannot open.\n"
                     "Run it in a desktop session, or under a virtual display: xvfb-run -a make run\n"
                     "The command-line modes need no display: hopwatch --help\n";
        return 2;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(APP_NAME.data(), static_cast<qsizetype>(APP_NAME.size())));
    QApplication::setApplicationVersion(
        QString::fromUtf8(APP_VERSION.data(), static_cast<qsizetype>(APP_VERSION.size())));
    theme::apply(app);
    const std::unique_ptr<App> window = create_main_window();
    QuitAfterFirstFrame quit_after_first_frame;
    if (std::getenv("HOPWATCH_EXIT_AFTER_FIRST_FRAME") != nullptr)
        window->installEventFilter(&quit_after_first_frame);
    window->show();
    return QApplication::exec();
}

} // namespace hopwatch
