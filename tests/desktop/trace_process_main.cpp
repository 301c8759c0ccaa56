// The desktop entry point with fixture commands that starts a trace at once, for the process tests.
// Prints "tracing" once the ICMP traceroute of 192.0.2.9 hangs waiting to be stopped, and "status: "
// with each new text of the status line, "visible at start: yes|no" once the window is made.
#include "common/url.h"
#include "desktop/app.h"
#include "desktop/desktop_main.h"
#include "fake_commands.h"
#include "updates/updates.h"
#include "window_widgets.h"

#include <QPlainTextEdit>
#include <QTimer>

#include <iostream>

int main(int argc, char** argv)
{
    using namespace hopwatch;
    using hopwatch::test::ui;
    DesktopHooks hooks;
    hooks.configure = [](AppOptions& options) {
        test::FakeCommands fake;
        fake.hanging = {"192.0.2.9"};
        options.commands = fake.make();
        options.tcp_traceroute_missing = [] { return std::string(); };
        // The automatic update check must never reach the real update site.
        options.services = [](ServicesOptions& services) {
            services.updates.route.connect_to = url_host(ORIGIN) + ":443:127.0.0.1:1";
            services.updates.route.ca_file = "/nonexistent/hopwatch-test-ca.pem";
        };
    };
    hooks.shown = [](App& app) {
        // Whether the start showed the window at all (a start hidden in the tray must not).
        std::cout << "visible at start: " << (app.isVisible() ? "yes" : "no") << std::endl;
        ui(app).targets->setPlainText("192.0.2.9");
        app.start();
        auto* status = new QTimer(&app);
        QObject::connect(status, &QTimer::timeout, &app, [&app, last = QString()]() mutable {
            if (app.status() != last)
            {
                last = app.status();
                std::cout << "status: " << last.toStdString() << std::endl;
            }
        });
        status->start(10);
        auto* watch = new QTimer(&app);
        QObject::connect(watch, &QTimer::timeout, &app, [&app, watch] {
            if (ui(app).outputs.at("left")->toPlainText().contains("icmp waiting"))
            {
                watch->stop();
                std::cout << "tracing" << std::endl;
            }
        });
        watch->start(20);
    };
    return run_desktop(argc, argv, hooks);
}
