// The tray icon of the real program on a virtual X display: Xvfb, with trayer as the tray host, and
// xdotool as the user's mouse and keyboard.
#include "window_fixture.h"

#include "desktop/qt_text.h"
#include "settings/settings.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTest>

#include <fstream>
#include <memory>

namespace hopwatch::test
{
namespace
{

namespace fs = std::filesystem;

class TrayProcessTest : public WindowTest
{
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        for (const char* tool : {"Xvfb", "trayer", "xdotool"})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                GTEST_SKIP() << tool << " is missing (scripts/bootstrap installs it)";
        runtime_ = root_ / "run";
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);

        // -displayfd: Xvfb picks a free display and writes its number.
        xvfb_.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
        ASSERT_TRUE(xvfb_.waitForStarted(10000));
        ASSERT_TRUE(wait_for([&] { return xvfb_.canReadLine(); }, 15000)) << "Xvfb gave no display";
        display_ = ":" + QString::fromLatin1(xvfb_.readLine().trimmed());

        environment_ = QProcessEnvironment::systemEnvironment();
        environment_.insert("DISPLAY", display_);
        environment_.insert("QT_QPA_PLATFORM", "xcb");
        environment_.remove("WAYLAND_DISPLAY");
        // No session bus: Qt takes the XEmbed tray, which trayer hosts.
        environment_.remove("DBUS_SESSION_BUS_ADDRESS");
        environment_.insert("XDG_RUNTIME_DIR", qt_path(runtime_));
        environment_.insert("LOCALAPPDATA", qt_path(root_));
        environment_.insert("XDG_CONFIG_HOME", qt_path(root_ / "config"));
    }

    void TearDown() override
    {
        for (QProcess* process : {&program_, &trayer_, &xvfb_})
        {
            if (process->state() != QProcess::NotRunning)
            {
                process->kill();
                process->waitForFinished(5000);
            }
        }
        WindowTest::TearDown();
    }

    void start_tray_host()
    {
        trayer_.setProcessEnvironment(environment_);
        trayer_.start("trayer", {"--edge", "top", "--align", "right", "--width", "10", "--height", "32"});
        ASSERT_TRUE(trayer_.waitForStarted(10000));
        ASSERT_TRUE(wait_for(
            [&] {
                return !xdotool({"search", "--classname", "trayer"}).isEmpty();
            },
            15000))
            << "trayer did not come up";
    }

    // Runs xdotool on the display; its output, trimmed.
    QString xdotool(const QStringList& arguments)
    {
        QProcess tool;
        tool.setProcessEnvironment(environment_);
        tool.start("xdotool", arguments);
        tool.waitForFinished(10000);
        return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
    }

    // The program with fake commands: it starts a trace at once and prints "tracing" once it hangs.
    void start_program(const QStringList& arguments)
    {
        program_.setProcessEnvironment(environment_);
        program_.start(HOPWATCH_TRACE_PROCESS, arguments);
        ASSERT_TRUE(program_.waitForStarted(10000));
        ASSERT_TRUE(wait_for_line("tracing")) << program_.readAllStandardError().toStdString();
    }

    // Reads the program's lines (its status texts and "tracing") until one starts with `start`; lines read
    // earlier count too.
    bool wait_for_line(const QString& start, int timeout_ms = 20000)
    {
        for (const QString& line : lines_)
            if (line.startsWith(start))
                return true;
        return wait_for(
            [&] {
                while (program_.canReadLine())
                {
                    const QString line = QString::fromUtf8(program_.readLine()).trimmed();
                    lines_ << line;
                    if (line.startsWith(start))
                        return true;
                }
                return false;
            },
            timeout_ms);
    }

    QString pid() const { return QString::number(program_.processId()); }

    // The parent line of xwininfo for a window.
    QString parent_of(const QString& window)
    {
        QProcess info;
        info.setProcessEnvironment(environment_);
        info.start("xwininfo", {"-id", window, "-tree"});
        info.waitForFinished(10000);
        for (const QString& line : QString::fromUtf8(info.readAllStandardOutput()).split('\n'))
            if (line.trimmed().startsWith("Parent window id: "))
                return line;
        return {};
    }

    // The main window is mapped. The icon carries the same title, but trayer holds it, not the root window.
    bool window_visible()
    {
        const QStringList windows = xdotool({"search", "--onlyvisible", "--pid", pid(), "--name", "^Hopwatch by vorn$"})
                                        .split('\n', Qt::SkipEmptyParts);
        for (const QString& window : windows)
            if (parent_of(window).contains("(the root window)"))
                return true;
        return false;
    }

    // The tray icon: the program's window that trayer has taken in.
    QString tray_icon()
    {
        for (const QString& window :
             xdotool({"search", "--onlyvisible", "--pid", pid()}).split('\n', Qt::SkipEmptyParts))
        {
            const QString parent = parent_of(window);
            if (!parent.isEmpty() && !parent.contains("(the root window)"))
                return window;
        }
        return {};
    }

    // Opens the icon's menu with a right click and picks the item `downs` steps down.
    void choose_from_menu(const QString& icon, int downs)
    {
        xdotool({"mousemove", "--window", icon, "8", "8", "click", "3"});
        QStringList keys{"key", "--delay", "100"};
        for (int n = 0; n < downs; ++n)
            keys << "Down";
        keys << "Return";
        // The menu takes the keyboard once it is shown.
        QTest::qWait(400);
        xdotool(keys);
    }

    std::vector<std::string> reports()
    {
        std::vector<std::string> texts;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(root_ / "reports", error))
            texts.push_back(read_file(entry.path()));
        return texts;
    }

    void write_startup(bool tray, bool start_hidden)
    {
        save_settings(root_ / "reports", false,
                      {{"startup", {{"windows_startup", false}, {"tray", tray}, {"start_hidden", start_hidden}}}});
    }

    fs::path runtime_;
    QString display_;
    QProcessEnvironment environment_;
    QProcess xvfb_;
    QProcess trayer_;
    QProcess program_;
    QStringList lines_;
};

TEST_F(TrayProcessTest, TheIconShowsTheHiddenWindowStopsTheTraceAndExits)
{
    start_tray_host();
    write_startup(true, true);
    start_program({"--startup"});

    QString icon;
    ASSERT_TRUE(wait_for([&] { return !(icon = tray_icon()).isEmpty(); }, 15000)) << "no tray icon appeared";
    // Started at sign-in with start hidden: only the icon shows.
    ASSERT_TRUE(wait_for([&] { return !window_visible(); }, 10000)) << "the window was not hidden";

    xdotool({"mousemove", "--window", icon, "8", "8", "click", "1"});
    ASSERT_TRUE(wait_for([&] { return window_visible(); }, 10000)) << "a left click did not show the window";

    choose_from_menu(icon, 2); // Stop Trace
    ASSERT_TRUE(wait_for([&] { return reports().size() == 1; }, 15000)) << "Stop Trace saved no report";
    EXPECT_NE(reports()[0].find("[Stopped by user]"), std::string::npos);
    EXPECT_EQ(program_.state(), QProcess::Running) << "stopping is not quitting";

    choose_from_menu(icon, 3); // Exit
    ASSERT_TRUE(wait_for([&] { return program_.state() == QProcess::NotRunning; }, 15000)) << "Exit did not quit";
    EXPECT_EQ(program_.exitCode(), 0) << program_.readAllStandardError().toStdString();
}

TEST_F(TrayProcessTest, ExitDuringATraceSavesThePartialReportAndEnds)
{
    start_tray_host();
    write_startup(true, false);
    start_program({});
    QString icon;
    ASSERT_TRUE(wait_for([&] { return !(icon = tray_icon()).isEmpty(); }, 15000)) << "no tray icon appeared";
    EXPECT_TRUE(window_visible()) << "a manual start shows the window";
    choose_from_menu(icon, 3); // Exit
    ASSERT_TRUE(wait_for([&] { return program_.state() == QProcess::NotRunning; }, 15000)) << "Exit did not quit";
    EXPECT_EQ(program_.exitCode(), 0);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_NE(reports()[0].find("[Stopped by user]"), std::string::npos);
}

TEST_F(TrayProcessTest, WithoutATrayHostTheWindowStaysAndSaysWhy)
{
    write_startup(true, true);
    const std::string before = read_file(settings_path());
    start_program({"--startup"});
    // Hiding would leave no way back: the start-up ends at the missing tray, and the window stays.
    ASSERT_TRUE(wait_for_line("status: Background services: No system tray is available on this desktop."))
        << lines_.join('\n').toStdString();
    EXPECT_TRUE(window_visible());
    EXPECT_TRUE(tray_icon().isEmpty());
    EXPECT_EQ(read_file(settings_path()), before);
}

} // namespace
} // namespace hopwatch::test
