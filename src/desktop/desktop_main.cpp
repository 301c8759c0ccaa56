#include "desktop/desktop_main.h"

#include "desktop/app.h"
#include "desktop/single_instance.h"
#include "desktop/theme.h"
#include "platform/memory.h"
#include "platform/shutdown_signal.h"
#include "platform/system_info.h"
#include "settings/settings.h"
#include "updates/version.h"

#include <QApplication>
#include <QEvent>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>

namespace hopwatch
{

namespace
{

// Started at sign-in to stay in the tray: the window is then never shown, rather than shown and
// hidden again once the services have made the icon. If the icon cannot be made they show it.
bool starts_in_tray(bool startup, const AppOptions& options)
{
    if (!startup)
        return false;
    const Json settings = load_settings();
    const auto flag = [&](const char* key) {
        const auto found = settings.find("startup");
        return found != settings.end() && found->is_object() && found->value(key, Json(false)) == Json(true);
    };
    if (!flag("start_hidden") || !flag("tray"))
        return false;
    return options.tray_available ? options.tray_available() : QSystemTrayIcon::isSystemTrayAvailable();
}

// The start-up benchmark sets HOPWATCH_EXIT_AFTER_FIRST_FRAME: the app says "first frame" on standard output
// once its first frame is painted, and quits.
class QuitAfterFirstFrame : public QObject
{
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
        {
            watched->removeEventFilter(this);
            std::fputs("first frame\n", stdout);
            std::fflush(stdout);
            // Queued, so the painted frame is flushed first.
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        }
        return false;
    }
};

} // namespace

std::unique_ptr<App> create_main_window(AppOptions options)
{
    return std::make_unique<App>(std::move(options));
}

std::unique_ptr<App> create_main_window()
{
    return create_main_window(AppOptions{});
}

int run_desktop(int argc, char** argv, const DesktopHooks& hooks)
{
    bool startup = false;
    for (int n = 1; n < argc; ++n)
        startup = startup || std::strcmp(argv[n], "--startup") == 0;
    if (!platform::has_display())
    {
        {
            // A window that runs already (on its own display) answers a second start first.
            QCoreApplication core(argc, argv);
            SingleInstance instance;
            if (instance.already_running())
            {
                if (!startup)
                    instance.ask_first_to_show();
                return 0;
            }
        }
        std::cerr << "hopwatch: no display found, so the window cannot open.\n"
                     "Run it in a desktop session, or under a virtual display: xvfb-run -a make run\n"
                     "The command-line modes need no display: hopwatch --help\n";
        return 2;
    }
    // What the start allocates up to its first frame, that frame's pixels included: the pages come in one
    // call instead of a fault each.
    constexpr std::size_t START_HEAP = std::size_t{6} << 20;
    platform::prefault_heap(START_HEAP);
    QApplication app(argc, argv);
    SingleInstance instance;
    if (instance.already_running())
    {
        // A start at sign-in leaves the running window alone.
        if (!startup)
            instance.ask_first_to_show();
        return 0;
    }

    QApplication::setApplicationName(QString::fromUtf8(APP_NAME.data(), static_cast<qsizetype>(APP_NAME.size())));
    QApplication::setApplicationVersion(
        QString::fromUtf8(APP_VERSION.data(), static_cast<qsizetype>(APP_VERSION.size())));
    theme::apply(app);
    // The window ends the program through `finished`; a window hidden in the tray is not an end.
    QApplication::setQuitOnLastWindowClosed(false);

    std::unique_ptr<platform::ShutdownSignal> shutdown_signal;
    try
    {
        shutdown_signal = std::make_unique<platform::ShutdownSignal>();
    }
    catch (const std::exception& error)
    {
        // Without it an installer cannot ask this instance to quit; the window still works.
        std::cerr << "hopwatch: the exit signal is unavailable: " << error.what() << "\n";
    }
    AppOptions options;
    if (shutdown_signal)
        options.exit_requested = [signal = shutdown_signal.get()] { return signal->requested(); };
    if (hooks.configure)
        hooks.configure(options);
    const bool hidden = starts_in_tray(startup, options);
    const std::unique_ptr<App> window = create_main_window(std::move(options));
    QObject::connect(window.get(), &App::finished, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    QObject::connect(&instance, &SingleInstance::show_requested, window.get(), &App::bring_to_front);
    instance.listen();
    QuitAfterFirstFrame quit_after_first_frame;
    if (std::getenv("HOPWATCH_EXIT_AFTER_FIRST_FRAME") != nullptr)
        window->installEventFilter(&quit_after_first_frame);
    if (!hidden)
        window->show();
    if (hooks.shown)
        hooks.shown(*window);
    // Long after the first frame; from then on the heap gives freed memory back as usual.
    QTimer::singleShot(std::chrono::seconds(2), &app, [] { platform::end_heap_margin(); });
    const int code = QApplication::exec();
    if (shutdown_signal)
        shutdown_signal->close();
    return code;
}

} // namespace hopwatch
