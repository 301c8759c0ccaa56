/*
 * Tests what involves whole processes: a second start handing over to the first, serving browsers,
 * and ending on a signal or a closed window without losing a report. Some tests launch the built
 * program or a helper as a child, while others play the first instance or the signalled window
 * inside the test process. Waiting is done by pumping events, because the window under test or the
 * listening instance lives in this process and could not answer a child otherwise. Where a run is
 * interrupted, the saved report is the proof that the shutdown was orderly.
 */
#include "window_fixture.h"
#include "window_widgets.h"

#include "../support/child_process.h"

#include "browser/web_settings.h"
#include "desktop/single_instance.h"
#include "settings/settings.h"

#include <QPlainTextEdit>
#include <QTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>

namespace hopwatch::test
{
namespace
{

namespace fs = std::filesystem;

// Every process test gets its own runtime folder, so no instance of the machine's user interferes.
class ProcessTest : public WindowTest
{
protected:
    // The runtime folder lies under root_, so the base set-up comes first. Replacing the
    // permissions gives exactly owner-only access, whatever the umask was. The offscreen platform
    // lets child windows start without a display.
    void SetUp() override
    {
        WindowTest::SetUp();
        runtime_ = root_ / "run";
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
        env_.set("XDG_RUNTIME_DIR", runtime_.string());
        env_.set("QT_QPA_PLATFORM", "offscreen");
    }

    // Waits for the end, pumping this process's events meanwhile (the first instance answers here).
    void expect_clean_exit(ChildProcess& process, int timeout_ms = 20000)
    {
        // A fatal failure here returns from this helper only, so the calling test continues. The
        // exit code is read only once the process has ended.
        ASSERT_TRUE(wait_for([&] { return !process.running(); }, timeout_ms)) << "the process did not end";
        EXPECT_EQ(process.exit_code(), 0) << process.err();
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
    // Stands in for what the program does on a show request; the child's start must reach this
    // window through the signal.
    QObject::connect(&first, &SingleInstance::show_requested, &app, &App::bring_to_front);
    first.listen();
    // The window was made but never shown, so becoming visible later can only come from the
    // request.
    EXPECT_FALSE(app.isVisible());

    ChildProcess second;
    second.start(HOPWATCH_EXECUTABLE, {});
    expect_clean_exit(second);
    EXPECT_TRUE(wait_for([&] { return app.isVisible(); }, 5000));

    // Minimised, it comes back too.
    app.showMinimized();
    // The instance keeps listening after it has served one request.
    ChildProcess third;
    third.start(HOPWATCH_EXECUTABLE, {});
    expect_clean_exit(third);
    EXPECT_TRUE(wait_for([&] { return !app.isMinimized(); }, 5000));
}

TEST_F(ProcessTest, ASecondStartAtSignInLeavesTheFirstAlone)
{
    App& app = make();
    SingleInstance first;
    int requests = 0;
    // Counts the requests instead of raising the window, so that an unwanted one would be noticed.
    QObject::connect(&first, &SingleInstance::show_requested, &app, [&] { ++requests; });
    first.listen();

    ChildProcess second;
    second.start(HOPWATCH_EXECUTABLE, {"--startup"});
    expect_clean_exit(second);
    EXPECT_TRUE(second.out().empty());
    // A plain start after it does ask; requests arrive in order, so exactly one means the first sent none.
    ChildProcess third;
    third.start(HOPWATCH_EXECUTABLE, {});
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

    // Also removes the offscreen setting made in SetUp; with it, the child would have a platform
    // to run on.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env_.set(name, std::nullopt);
    ChildProcess second;
    second.start(HOPWATCH_EXECUTABLE, {});
    // A clean exit and an empty error output show that the running instance is looked for before
    // the display is missed.
    expect_clean_exit(second);
    EXPECT_TRUE(second.err().empty());
    EXPECT_TRUE(wait_for([&] { return requests == 1; }, 5000));

    // With no window running, the missing display is what the user is told.
    first.reset();
    ChildProcess alone;
    alone.start(HOPWATCH_EXECUTABLE, {});
    ASSERT_TRUE(wait_for([&] { return !alone.running(); }));
    // The missing display has its own exit code, 2, and a message on the error output.
    EXPECT_EQ(alone.exit_code(), 2);
    EXPECT_NE(alone.err().find("no display found"), std::string::npos) << alone.err();
}

TEST_F(ProcessTest, ALockOfAnotherUserDoesNotCount)
{
    SingleInstance first;
    ASSERT_FALSE(first.already_running());
    // A second object sees the lock even within the same process; the temporary is gone at the end
    // of the statement.
    EXPECT_TRUE(SingleInstance().already_running());
    // The runtime folder stays the same and only the login name differs, so the name alone must
    // separate the instances.
    env_.set("LOGNAME", "someone-else-entirely");
    EXPECT_FALSE(SingleInstance().already_running());
}

// A loopback port that nothing listens on right now.
unsigned short free_port()
{
    // The address is zero-initialised, so the port is 0 and bind lets the kernel pick a free one;
    // getsockname then reads back which it was.
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(socket);
    // The port comes back in network byte order.
    return ntohs(address.sin_port);
}

// The status is 0 when no HTTP answer came, for instance while the server is not listening yet.
struct CurlReply
{
    int status = 0;
    std::string body;
};

// The curl program, as a person at another computer would use it; the cookie jar keeps the session.
CurlReply curl(const fs::path& jar, const std::string& url, const std::optional<Json>& body = std::nullopt)
{
    // The jar is both read and written on each call, so a login carries over to later requests.
    // The -w format puts the status code on a line of its own after the body.
    std::vector<std::string> arguments{"-s", "-c",           jar.string(), "-b", jar.string(), "-w", "\n%{http_code}",
                                       "-H", "X-Hopwatch: 1"};
    if (body)
        arguments.insert(arguments.end(), {"-H", "Content-Type: application/json", "--data-binary", body->dump()});
    arguments.push_back(url);
    ChildProcess process;
    process.start("/usr/bin/curl", arguments);
    process.wait(30000);
    const std::string out = process.out();
    // Splits at the last newline, so newlines inside the body do no harm: a body of "a\nb"
    // followed by "\n200" gives status 200 and body "a\nb".
    const auto last = out.rfind('\n');
    return {std::atoi(out.c_str() + last + 1), out.substr(0, last)};
}

TEST_F(ProcessTest, TheProgramServesBrowsersAndSavesTheReportOnTerminate)
{
    const unsigned short port = free_port();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // Must be written before the program starts, since the port and password used below come from
    // it. Plain HTTP is chosen so that curl needs no certificate.
    save_settings(root_ / "reports", OptionFlags(),
                  {{"webserver",
                    {{"enabled", true},
                     {"https", false},
                     {"force_https", false},
                     {"http_port", port},
                     {"password_hash", password_hash("open sesame", PBKDF2_ITERATIONS)}}}});
    // The fixture commands stand in for nslookup, traceroute and curl; traceroutes hang once asked to.
    ChildProcess window;
    // The fixture folder comes first in PATH and so wins over the real tools, while the rest of
    // PATH stays available.
    window.start(HOPWATCH_EXECUTABLE, {},
                 {{"PATH", std::string(HOPWATCH_FIXTURES) + "/cli/bin:" + std::getenv("PATH")},
                  {"FAKE_TRACEROUTE_HANG", (root_ / "hanging").string()}});

    const fs::path jar = root_ / "cookies";
    // Until the server listens the status is 0. The first 401 shows both that it is up and that
    // the state is closed to anyone not logged in.
    ASSERT_TRUE(wait_for([&] { return curl(jar, base + "/api/state").status == 401; })) << window.err();
    ASSERT_EQ(curl(jar, base + "/api/login", Json{{"username", "admin"}, {"password", "open sesame"}}).status, 200);

    // With all the optional parts off, the run is short and still has the nslookup section that is
    // looked for below.
    Json trace = {{"destinations", "192.0.2.9"},
                  {"public_info", false},
                  {"trace_all_ips", false},
                  {"enable_tracert", false},
                  {"enable_tracetcp", false}};
    const CurlReply started = curl(jar, base + "/api/start", trace);
    ASSERT_EQ(started.status, 200) << started.body;
    Json state;
    ASSERT_TRUE(wait_for([&] {
        state = Json::parse(curl(jar, base + "/api/state").body);
        // Not running is also true before any run, so the run id has to be there too. The last
        // state polled remains in `state`.
        return state.at("running") == false && !state.at("run_id").get<std::string>().empty();
    }));
    const CurlReply report = curl(jar, base + "/api/report");
    EXPECT_EQ(report.status, 200);
    EXPECT_NE(report.body.find("> nslookup 192.0.2.9"), std::string::npos) << report.body;

    // A second trace is still running when the program is told to end.
    trace["enable_tracert"] = true;
    ASSERT_EQ(curl(jar, base + "/api/start", trace).status, 200);
    // The fake traceroute creates this file when it hangs, so the signal surely arrives in the
    // middle of a trace.
    ASSERT_TRUE(wait_for([&] { return fs::exists(root_ / "hanging"); }));
    window.terminate(); // SIGTERM
    expect_clean_exit(window);

    std::vector<std::string> reports;
    for (const auto& entry : fs::directory_iterator(root_ / "reports"))
        reports.push_back(read_file(entry.path()));
    ASSERT_EQ(reports.size(), 2u);
    // Directory order is unspecified, so the test asks that exactly one of the two reports is
    // marked as stopped; comparing the two bools with != is an exclusive or.
    const bool one_stopped = (reports[0].find("[Stopped by user]") != std::string::npos) !=
                             (reports[1].find("[Stopped by user]") != std::string::npos);
    EXPECT_TRUE(one_stopped);
}

TEST_F(ProcessTest, TerminatingDuringATraceSavesThePartialReportAndExits)
{
    save_settings(root_ / "reports", OptionFlags());
    ChildProcess tracer;
    tracer.start(HOPWATCH_TRACE_PROCESS, {});
    // Status lines come first; "tracing" says the trace hangs.
    auto tracing = [&] {
        // The lines are fetched anew at each poll, as the child is still writing.
        const std::vector<std::string> lines = tracer.lines();
        return std::find(lines.begin(), lines.end(), "tracing") != lines.end();
    };
    // Also stops waiting if the child dies early; the next assertion tells the two apart and shows
    // its error output.
    ASSERT_TRUE(wait_for([&] { return tracing() || !tracer.running(); }));
    ASSERT_TRUE(tracing()) << tracer.err();
    tracer.terminate(); // SIGTERM
    expect_clean_exit(tracer);

    std::vector<fs::path> reports;
    for (const auto& entry : fs::directory_iterator(root_ / "reports"))
        reports.push_back(entry.path());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].filename(), "203.0.113.7 192.0.2.9.txt");
    const std::string report = read_file(reports[0]);
    // The output that arrived before the hang must be in the report, under its heading and with
    // CRLF line ends.
    EXPECT_NE(report.find("> tracert -w 1000 -d 192.0.2.9\r\nicmp trace to 192.0.2.9"), std::string::npos);
    EXPECT_NE(report.find("[Stopped by user]"), std::string::npos);
}

TEST_F(ProcessTest, TheExitSignalQuitsAtOnceWhenIdleAndAfterTheSaveDuringATrace)
{
    bool raised = false;
    int asked = 0;
    // Builds a window whose exit request the test controls through `raised`. Both variables are
    // reset first, or the second window would quit at once on the request left from the first.
    // Assigning app_ destroys the previous window, so an older reference must not be used
    // afterwards. The explicit return type keeps it a reference, as App cannot be returned by
    // value.
    auto make_signalled = [&](const DiagnosticCommands& commands) -> App& {
        raised = false;
        asked = 0;
        AppOptions options;
        options.dialogs = std::make_unique<RecordingDialogs>(dialogs_);
        options.tcp_traceroute_missing = [] { return std::string(); };
        options.commands = commands;
        // The window polls this function; counting the calls lets the test know that polling has
        // really happened.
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
    // Quitting must announce the end once, not again at each further poll while the request stays
    // raised.
    EXPECT_EQ(finished, 1);

    FakeCommands fake;
    fake.hanging = {"192.0.2.9"};
    App& busy = make_signalled(fake.make());
    ui(busy).targets->setPlainText("192.0.2.9");
    busy.start();
    // The request is raised only after the trace has reached its hanging step, so there is a run
    // to stop and save.
    ASSERT_TRUE(wait_for([&] { return ui(busy).outputs.at("left")->toPlainText().contains("icmp waiting"); }));
    raised = true;
    EXPECT_TRUE(wait_for([&] { return busy.window_destroyed(); }, 10000));
    // When the window is gone the run must be over too, with its status and report already
    // settled.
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
    // close() returns false because the close event is refused while the trace runs; the window
    // notes the wish to close and ends the run first.
    EXPECT_FALSE(app.close()); // the window stays until the report is saved
    EXPECT_TRUE(app.closing());
    EXPECT_FALSE(app.window_destroyed());
    // Nothing else is asked of the window: the pumped events alone carry it from the stop through
    // the save to its destruction.
    EXPECT_TRUE(wait_for([&] { return app.window_destroyed(); }, 10000));
    EXPECT_TRUE(fs::exists(app.controller().last_report()));
    EXPECT_FALSE(app.isVisible());
}

} // namespace
} // namespace hopwatch::test
