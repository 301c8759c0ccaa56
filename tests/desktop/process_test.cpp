#include "window_fixture.h"
#include "window_widgets.h"

#include "desktop/single_instance.h"
#include "settings/settings.h"

#include <QPlainTextEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include <sys/stat.h>

#include <fstream>

namespace hopwatch::test
{
namespace
{

namespace fs = std::filesystem;

// Every process test gets its own runtime folder, so no instance of the machine's user interferes.
class ProcessTest : public WindowTest
{
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        runtime_ = root_ / "run";
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
        env_.set("XDG_RUNTIME_DIR", runtime_.string());
        env_.set("QT_QPA_PLATFORM", "offscreen");
    }

    // Starts a program with this test's environment.
    void start(QProcess& process, const QString& program, const QStringList& arguments = {})
    {
        process.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
        process.start(program, arguments);
        ASSERT_TRUE(process.waitForStarted(10000)) << process.errorString().toStdString();
    }

    // Waits for the end, pumping this process's events meanwhile (the first instance answers here).
    void expect_clean_exit(QProcess& process, int timeout_ms = 20000)
    {
        ASSERT_TRUE(wait_for([&] { return process.state() == QProcess::NotRunning; }, timeout_ms))
            << "the process did not end";
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    }

    fs::path runtime_;
};

TEST(UserKey, IsTwentyHexDigitsOfTheNameDigest)
{
    // SHA-256("alice") = 2bd806c97f0e00af1a1fc3328fa763a9269723c8db8fac4f93af71db186d6e90
    EXPECT_EQ(user_key("alice"), "2bd806c97f0e00af1a1f");
    EXPECT_NE(user_key("bob"), user_key("alice"));
}

TEST_F(ProcessTest, ASecondStartRaisesTheFirstWindowAndExits)
{
    App& app = make();
    SingleInstance first;
    ASSERT_FALSE(first.already_running());
    QObject::connect(&first, &SingleInstance::show_requested, &app, &App::bring_to_front);
    first.listen();
    EXPECT_FALSE(app.isVisible());

    QProcess second;
    start(second, HOPWATCH_EXECUTABLE);
    expect_clean_exit(second);
    EXPECT_TRUE(wait_for([&] { return app.isVisible(); }, 5000));

    // Minimised, it comes back too.
    app.showMinimized();
    QProcess third;
    start(third, HOPWATCH_EXECUTABLE);
    expect_clean_exit(third);
    EXPECT_TRUE(wait_for([&] { return !app.isMinimized(); }, 5000));
}

TEST_F(ProcessTest, ASecondStartAtSignInLeavesTheFirstAlone)
{
    App& app = make();
    SingleInstance first;
    int requests = 0;
    QObject::connect(&first, &SingleInstance::show_requested, &app, [&] { ++requests; });
    first.listen();

    QProcess second;
    start(second, HOPWATCH_EXECUTABLE, {"--startup"});
    expect_clean_exit(second);
    EXPECT_TRUE(second.readAllStandardOutput().isEmpty());
    // A plain start after it does ask; requests arrive in order, so exactly one means the first sent none.
    QProcess third;
    start(third, HOPWATCH_EXECUTABLE);
    expect_clean_exit(third);
    ASSERT_TRUE(wait_for([&] { return requests > 0; }, 5000));
    EXPECT_EQ(requests, 1);
}

TEST_F(ProcessTest, WithoutADisplayARunningWindowIsAskedFirst)
{
    App& app = make();
    auto first = std::make_unique<SingleInstance>();
    int requests = 0;
    QObject::connect(first.get(), &SingleInstance::show_requested, &app, [&] { ++requests; });
    first->listen();

    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env_.set(name, std::nullopt);
    QProcess second;
    start(second, HOPWATCH_EXECUTABLE);
    expect_clean_exit(second);
    EXPECT_TRUE(second.readAllStandardError().isEmpty());
    EXPECT_TRUE(wait_for([&] { return requests == 1; }, 5000));

    // With no window running, the missing display is what the user is told.
    first.reset();
    QProcess alone;
    start(alone, HOPWATCH_EXECUTABLE);
    ASSERT_TRUE(wait_for([&] { return alone.state() == QProcess::NotRunning; }));
    EXPECT_EQ(alone.exitCode(), 2);
    EXPECT_TRUE(alone.readAllStandardError().contains("no display found"));
}

TEST_F(ProcessTest, ALockOfAnotherUserDoesNotCount)
{
    SingleInstance first;
    ASSERT_FALSE(first.already_running());
    EXPECT_TRUE(SingleInstance().already_running());
    env_.set("LOGNAME", "someone-else-entirely");
    EXPECT_FALSE(SingleInstance().already_running());
}

TEST_F(ProcessTest, TerminatingDuringATraceSavesThePartialReportAndExits)
{
    save_settings(root_ / "reports", false);
    QProcess tracer;
    start(tracer, HOPWATCH_TRACE_PROCESS);
    ASSERT_TRUE(wait_for([&] { return tracer.canReadLine() || tracer.state() == QProcess::NotRunning; }));
    ASSERT_EQ(tracer.readLine().trimmed().toStdString(), "tracing") << tracer.readAllStandardError().toStdString();
    tracer.terminate(); // SIGTERM
    expect_clean_exit(tracer);

    std::vector<fs::path> reports;
    for (const auto& entry : fs::directory_iterator(root_ / "reports"))
        reports.push_back(entry.path());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].filename(), "203.0.113.7 192.0.2.9.txt");
    const std::string report = read_file(reports[0]);
    EXPECT_NE(report.find("> tracert -w 1000 -d 192.0.2.9\r\nicmp trace to 192.0.2.9"), std::string::npos);
    EXPECT_NE(report.find("[Stopped by user]"), std::string::npos);
}

TEST_F(ProcessTest, TheExitSignalQuitsAtOnceWhenIdleAndAfterTheSaveDuringATrace)
{
    bool raised = false;
    int asked = 0;
    auto make_signalled = [&](const DiagnosticCommands& commands) -> App& {
        raised = false;
        asked = 0;
        AppOptions options;
        options.dialogs = std::make_unique<RecordingDialogs>(dialogs_);
        options.tcp_traceroute_missing = [] { return std::string(); };
        options.commands = commands;
        options.exit_requested = [&raised, &asked] {
            ++asked;
            return raised;
        };
        app_ = std::make_unique<App>(std::move(options));
        app_->set_output_folder(root_ / "reports");
        return *app_;
    };

    App& idle = make_signalled(FakeCommands{}.make());
    int finished = 0;
    QObject::connect(&idle, &App::finished, [&] { ++finished; });
    idle.show();
    // Polled twice without a request: the window stays.
    ASSERT_TRUE(wait_for([&] { return asked >= 2; }, 5000));
    EXPECT_FALSE(idle.window_destroyed());
    raised = true;
    EXPECT_TRUE(wait_for([&] { return idle.window_destroyed(); }, 5000));
    EXPECT_FALSE(idle.isVisible());
    EXPECT_EQ(finished, 1);

    FakeCommands fake;
    fake.hanging = {"192.0.2.9"};
    App& busy = make_signalled(fake.make());
    ui(busy).targets->setPlainText("192.0.2.9");
    busy.start();
    ASSERT_TRUE(wait_for([&] { return ui(busy).outputs.at("left")->toPlainText().contains("icmp waiting"); }));
    raised = true;
    EXPECT_TRUE(wait_for([&] { return busy.window_destroyed(); }, 10000));
    EXPECT_FALSE(busy.controller().running());
    EXPECT_TRUE(busy.status().startsWith("Stopped (")) << busy.status().toStdString();
    EXPECT_TRUE(fs::exists(busy.controller().last_report()));
}

TEST_F(ProcessTest, ClosingDuringATraceWaitsForTheSave)
{
    FakeCommands fake;
    fake.hanging = {"192.0.2.9"};
    App& app = make(fake.make());
    app.show();
    ui(app).targets->setPlainText("192.0.2.9");
    app.start();
    EXPECT_FALSE(app.close()); // the window stays until the report is saved
    EXPECT_TRUE(app.closing());
    EXPECT_FALSE(app.window_destroyed());
    EXPECT_TRUE(wait_for([&] { return app.window_destroyed(); }, 10000));
    EXPECT_TRUE(fs::exists(app.controller().last_report()));
    EXPECT_FALSE(app.isVisible());
}

} // namespace
} // namespace hopwatch::test
