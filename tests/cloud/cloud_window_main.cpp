// The real window through the product's own entry point, for tests that run it inside a network namespace
// against the stand-in cloud service. Its dialogs are printed instead of shown (a modal box offscreen would
// wait for a click nobody makes); everything else is the product's.
//
// Standard input, one command a line:
//   key        clicks the footer's cloud button
//   info       prints the cloud status summary now
//   clipboard  prints the clipboard's text
//   quit       closes the window as its close button does
// End of input closes the window too.
//
// Standard output, one JSON value after a word per line:
//   INFO {...}       the cloud status summary, at start and whenever it changes
//   STATUS "..."     the window's status line, whenever it changes
//   DIALOG {...}     a message box or question (kind, title, text); questions are answered no
//   CLIPBOARD "..."  answer to `clipboard`
#include "../desktop/window_widgets.h"
#include "common/json.h"
#include "desktop/app.h"
#include "desktop/desktop_main.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>

#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>

namespace
{

using hopwatch::Json;

void say(const std::string& word, const Json& value)
{
    std::cout << word << ' ' << value.dump() << std::endl;
}

std::string text(const QString& value)
{
    return value.toStdString();
}

class PrintedDialogs : public hopwatch::Dialogs
{
public:
    void message(hopwatch::MessageKind kind, const QString& title, const QString& body) override
    {
        const char* name = kind == hopwatch::MessageKind::error     ? "error"
                           : kind == hopwatch::MessageKind::warning ? "warning"
                                                                    : "information";
        say("DIALOG", Json{{"kind", name}, {"title", text(title)}, {"text", text(body)}});
    }
    bool ask_yes_no(const QString& title, const QString& body) override
    {
        say("DIALOG", Json{{"kind", "question"}, {"title", text(title)}, {"text", text(body)}});
        return false;
    }
    QString open_file(const QString&, const QString&, const QString&) override { return {}; }
    QString choose_folder(const QString&, const QString&) override { return {}; }
};

// Reads standard input without blocking the window thread and runs each whole line.
class Commands : public QObject
{
public:
    explicit Commands(hopwatch::App& app) : QObject(&app), app_(app), notifier_(0, QSocketNotifier::Read, this)
    {
        connect(&notifier_, &QSocketNotifier::activated, this, [this] { read(); });
    }

private:
    void read()
    {
        char chunk[4096];
        const ssize_t got = ::read(0, chunk, sizeof chunk);
        if (got <= 0)
        {
            notifier_.setEnabled(false);
            app_.close();
            return;
        }
        pending_.append(chunk, static_cast<std::size_t>(got));
        for (std::size_t end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n'))
        {
            const std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            run(line);
        }
    }

    void run(const std::string& line)
    {
        if (line == "key")
            hopwatch::test::ui(app_).remote_indicator->click();
        else if (line == "info")
            say("INFO", app_.services().cloud().info());
        else if (line == "clipboard")
            say("CLIPBOARD", text(QGuiApplication::clipboard()->text()));
        else if (line == "quit")
            app_.close();
        else
            std::cerr << "unknown command: " << line << std::endl;
    }

    hopwatch::App& app_;
    QSocketNotifier notifier_;
    std::string pending_;
};

} // namespace

int main(int argc, char** argv)
{
    using namespace hopwatch;
    DesktopHooks hooks;
    hooks.configure = [](AppOptions& options) { options.dialogs = std::make_unique<PrintedDialogs>(); };
    hooks.shown = [](App& app) {
        new Commands(app);
        auto* watch = new QTimer(&app);
        QObject::connect(watch, &QTimer::timeout, &app, [&app, info = std::string(), status = QString()]() mutable {
            if (app.window_destroyed())
                return;
            const Json now = app.services().cloud().info();
            if (now.dump() != info)
            {
                info = now.dump();
                say("INFO", now);
            }
            if (app.status() != status)
            {
                status = app.status();
                say("STATUS", text(status));
            }
        });
        watch->start(20);
    };
    return run_desktop(argc, argv, hooks);
}
