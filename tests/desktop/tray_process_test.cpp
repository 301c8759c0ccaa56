// The tray icon of the real program on a virtual X display: Xvfb, with trayer as the tray host, and
// xdotool as the user's mouse and keyboard.
#include "window_fixture.h"

#include "../support/child_process.h"

#include "settings/settings.h"

#include <QStandardPaths>
#include <QTest>

#include <algorithm>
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
        xvfb_ = std::make_unique<ChildProcess>();
        xvfb_->start("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
        ASSERT_TRUE(wait_for([&] { return !xvfb_->lines().empty(); }, 15000)) << "Xvfb gave no display";
        const std::string display = ":" + xvfb_->lines().front();

        environment_ = {{"DISPLAY", display},
                        {"QT_QPA_PLATFORM", "xcb"},
                        {"WAYLAND_DISPLAY", std::nullopt},
                        // No session bus: Qt takes the XEmbed tray, which trayer hosts.
                        {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                        {"XDG_RUNTIME_DIR", runtime_.string()},
                        {"LOCALAPPDATA", root_.string()},
                        {"XDG_CONFIG_HOME", (root_ / "config").string()}};
    }

    void TearDown() override
    {
        // Each ends its process; the program first, the display last.
        program_.reset();
        trayer_.reset();
        xvfb_.reset();
        WindowTest::TearDown();
    }

    void start_tray_host()
    {
        trayer_ = std::make_unique<ChildProcess>();
        trayer_->start("trayer", {"--edge", "top", "--align", "right", "--width", "10", "--height", "32"},
                       environment_);
        ASSERT_TRUE(wait_for(
            [&] {
                return !xdotool({"search", "--classname", "trayer"}).isEmpty();
            },
            15000))
            << "trayer did not come up";
    }

    // Runs xdotool on the display; its output, trimmed.
    QString xdotool(const QStringList& arguments) { return run("xdotool", arguments); }

    // Runs a tool on the display; its output, trimmed.
    QString run(const std::string& program, const QStringList& arguments)
    {
        std::vector<std::string> words;
        for (const QString& argument : arguments)
            words.push_back(argument.toStdString());
        ChildProcess tool;
        tool.start(program, words, environment_);
        tool.wait(10000);
        return QString::fromStdString(tool.out()).trimmed();
    }

    // The program with fake commands: it starts a trace at once and prints "tracing" once it hangs.
    void start_program(const QStringList& arguments)
    {
        std::vector<std::string> words;
        for (const QString& argument : arguments)
            words.push_back(argument.toStdString());
        program_ = std::make_unique<ChildProcess>();
        program_->start(HOPWATCH_TRACE_PROCESS, words, environment_);
        ASSERT_TRUE(wait_for_line("tracing")) << program_->err();
    }

    // Waits until one of the program's lines (its status texts and "tracing") starts with `start`.
    bool wait_for_line(const std::string& start, int timeout_ms = 20000)
    {
        return wait_for(
            [&] {
                const std::vector<std::string> lines = program_->lines();
                return std::any_of(lines.begin(), lines.end(),
                                   [&](const std::string& line) { return line.starts_with(start); });
            },
            timeout_ms);
    }

    QString pid() const { return QString::number(program_->pid()); }

    // The parent line of xwininfo for a window.
    QString parent_of(const QString& window)
    {
        for (const QString& line : run("xwininfo", {"-id", window, "-tree"}).split('\n'))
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
        // A report being written is a hidden file until it is complete.
        for (const auto& entry : fs::directory_iterator(root_ / "reports", error))
            if (!entry.path().filename().string().starts_with('.'))
                texts.push_back(read_file(entry.path()));
        return texts;
    }

    void write_startup(bool tray, bool start_hidden)
    {
        save_settings(root_ / "reports", OptionFlags(),
                      {{"startup", {{"windows_startup", false}, {"tray", tray}, {"start_hidden", start_hidden}}}});
    }

    fs::path runtime_;
    ChildProcess::Changes environment_;
    std::unique_ptr<ChildProcess> xvfb_;
    std::unique_ptr<ChildProcess> trayer_;
    std::unique_ptr<ChildProcess> program_;
};

TEST_F(TrayProcessTest, TheIconShowsTheHiddenWindowStopsTheTraceAndExits)
{
    start_tray_host();
    write_startup(true, true);
    start_program({"--startup"});

    QString icon;
    ASSERT_TRUE(wait_for([&] { return !(icon = tray_icon()).isEmpty(); }, 15000)) << "no tray icon appeared";
    // Started at sign-in with start hidden: only the icon shows, and the window never did.
    ASSERT_TRUE(wait_for([&] { return !window_visible(); }, 10000)) << "the window was not hidden";
    ASSERT_TRUE(wait_for_line("visible at start: ")) << program_->out();
    EXPECT_TRUE(wait_for_line("visible at start: no", 0)) << "the window flashed up before hiding";

    xdotool({"mousemove", "--window", icon, "8", "8", "click", "1"});
    ASSERT_TRUE(wait_for([&] { return window_visible(); }, 10000)) << "a left click did not show the window";

    choose_from_menu(icon, 2); // Stop Trace
    ASSERT_TRUE(wait_for([&] { return reports().size() == 1; }, 15000)) << "Stop Trace saved no report";
    EXPECT_NE(reports()[0].find("[Stopped by user]"), std::string::npos);
    EXPECT_TRUE(program_->running()) << "stopping is not quitting";

    choose_from_menu(icon, 3); // Exit
    ASSERT_TRUE(wait_for([&] { return !program_->running(); }, 15000)) << "Exit did not quit";
    EXPECT_EQ(program_->exit_code(), 0) << program_->err();
}

TEST_F(TrayProcessTest, ExitDuringATraceSavesThePartialReportAndEnds)
{
    start_tray_host();
    write_startup(true, false);
    start_program({});
    QString icon;
    ASSERT_TRUE(wait_for([&] { return !(icon = tray_icon()).isEmpty(); }, 15000)) << "no tray icon appeared";
    EXPECT_TRUE(window_visible()) << "a manual start shows the window";
    EXPECT_TRUE(wait_for_line("visible at start: yes"));
    choose_from_menu(icon, 3); // Exit
    ASSERT_TRUE(wait_for([&] { return !program_->running(); }, 15000)) << "Exit did not quit";
    EXPECT_EQ(program_->exit_code(), 0);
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
        << program_->out();
    EXPECT_TRUE(window_visible());
    EXPECT_TRUE(tray_icon().isEmpty());
    EXPECT_EQ(read_file(settings_path()), before);
}

} // namespace
} // namespace hopwatch::test
