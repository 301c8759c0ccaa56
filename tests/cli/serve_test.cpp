// `hopwatch serve` run as the real program without a display, driven over HTTPS with curl inside a
// network namespace that has only loopback, so pings and traces reach nothing outside.
#include "run_hopwatch.h"

#include "cli/serve_command.h"
#include "settings/program_layout.h"
#include "common/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace hopwatch
{
namespace
{

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::HopwatchResult;
using testing::HopwatchRun;
using ::testing::Not;
using testing::run_hopwatch;
using testing::saved_path;

// Starts the real program and checks its exit code, its standard error, its HTTPS answers and the
// files it leaves. The Serve fixture prepares settings, a runtime folder and, on request, a
// network namespace, and serve() turns them into a HopwatchRun. Work that needs a live server sits
// in on_trigger, which run_hopwatch calls once the awaited text appears on standard error and
// before it sends the signal; what it collects is mostly checked after the run. Logging in through
// request() fills a cookie jar that later requests reuse. Two tests outside the fixture check just
// how program paths are worked out.
const std::string PASSWORD = "correct horse 42";
const std::string NO_PASSWORD = "Set an admin password first: hopwatch serve --set-password";

// A file that cannot be opened gives an empty string, not a failure. Reading to the end instead of
// asking for the size also suits /proc files, which report a size of zero.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes one shell word of the text. Nothing can be escaped inside single quotes, so a quote closes
// the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (const char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Standard output of a shell command.
std::string capture(const std::string& command)
{
    std::string out;
    // A command that cannot be started yields an empty string, and the exit status is dropped, so
    // callers judge by the text alone.
    if (FILE* pipe = popen(command.c_str(), "r"))
    {
        char buffer[4096];
        std::size_t got = 0;
        while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, got);
        pclose(pipe);
    }
    return out;
}

// Each test gets its own root folder, which stands for the user's data folder and holds the
// settings file, the reports, the runtime folder and the cookie jar. Tests that need a live server
// call make_netns() first and skip when it returns false.
class Serve : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // No display of any kind: serve must not need one.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            unsetenv(name);
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        root = fs::temp_directory_path() / ("hopwatch-serve-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(root);
        fs::create_directories(root / "Hopwatch by vorn");
        // Becomes XDG_RUNTIME_DIR, which by convention belongs to its user alone; hence the mode
        // 0700 set next.
        fs::create_directories(root / "run");
        ::chmod((root / "run").c_str(), 0700);
        output = root / "out";
        // The public IP lookups point at loopback, so a trace with public_info on asks no outside
        // service.
        write_settings({{"output_folder", output.string()},
                        {"public_ip_info_url", "http://127.0.0.1:9/json"},
                        {"public_ip_plain_url", "http://127.0.0.1:9/"},
                        // The automatic update check would look for the real update site.
                        {"check_updates", false}});
    }

    void TearDown() override
    {
        // An empty name means that this test created no namespace, so there is nothing to delete.
        if (!netns.empty())
            std::system(("ip netns delete " + netns + " 2>/dev/null").c_str());
        fs::remove_all(root);
    }

    fs::path settings_file() const { return root / "Hopwatch by vorn" / "settings.json"; }

    void write_settings(const Json& settings) const
    {
        // The stream is a temporary, so the file is flushed and closed by the end of this
        // statement, before a program is started to read it.
        std::ofstream(settings_file(), std::ios::binary) << settings.dump(2);
    }

    Json settings() const { return Json::parse(read_file(settings_file())); }

    // Builds a run without starting it. The namespace prefix is taken from `netns` at the time of
    // the call, so make_netns() has to come first for the server to land inside it.
    HopwatchRun serve(std::vector<std::string> args = {}) const
    {
        HopwatchRun run;
        run.args = {"serve"};
        run.args.insert(run.args.end(), args.begin(), args.end());
        const char* path = std::getenv("PATH");
        // The fixtures' folder comes first in PATH, so programs in it are found ahead of the
        // system's own of the same name.
        run.env = {{"LOCALAPPDATA", root.string()},
                   {"XDG_RUNTIME_DIR", (root / "run").string()},
                   {"PATH", std::string(HOPWATCH_FIXTURES) + "/cli/bin:" + (path != nullptr ? path : "/usr/bin:/bin")}};
        if (!netns.empty())
            run.prefix = {"ip", "netns", "exec", netns};
        // The clock starts when the program does and keeps running during on_trigger, so this has
        // to cover the requests and waits made there as well as the shutdown.
        run.timeout = std::chrono::seconds(90);
        return run;
    }

    // Stores the password the way an administrator does, through standard input.
    HopwatchResult set_password(const std::string& password) const
    {
        HopwatchRun run = serve();
        // run_hopwatch puts the executable between prefix and args, so the shell sees the
        // executable as $0 and the password as $1. A pipeline's exit status is that of its last
        // command, here hopwatch, so exit_code is the program's own. This replaces a namespace
        // prefix; storing a password needs no network.
        run.prefix = {"/bin/sh", "-c", "printf '%s\\n' \"$1\" | \"$0\" serve --set-password"};
        run.args = {password};
        return run_hopwatch(run);
    }

    // A namespace with only loopback up; false when this cannot be had here.
    bool make_netns()
    {
        // Creating a namespace needs root, and the requests call curl by this fixed path.
        if (::geteuid() != 0 || !fs::exists("/usr/bin/curl"))
            return false;
        const std::string name = "hwserve" + std::to_string(::getpid());
        if (std::system(("ip netns add " + name + " 2>/dev/null").c_str()) != 0)
            return false;
        // Recorded as soon as the namespace exists, so TearDown deletes it even when bringing up
        // loopback fails.
        netns = name;
        return std::system(("ip -n " + name + " link set lo up").c_str()) == 0;
    }

    // One request with the session cookie, inside the namespace; the body, or the status on failure.
    std::string request(const std::string& path, const std::optional<Json>& body = std::nullopt) const
    {
        // -k accepts the server's certificate without a known issuer. -b and -c name the same jar,
        // so a cookie set by one answer is sent with the next request.
        std::string command = "ip netns exec " + netns + " /usr/bin/curl -sk --max-time 30 -b " +
                              quoted((root / "jar").string()) + " -c " + quoted((root / "jar").string());
        // --data-binary makes curl send a POST; without a body the request is a GET.
        if (body)
            command += " -H 'X-Hopwatch: 1' -H 'Content-Type: application/json' --data-binary " + quoted(body->dump());
        return capture(command + " https://127.0.0.1:" + std::to_string(https_port) + path);
    }

    // A POST of raw body text, from a file: the text may be longer than a command line allows.
    std::string post_text(const std::string& path, const std::string& body) const
    {
        // The file is overwritten by each call, so calls must follow one another. The jar is read
        // but not written here: sign in through request() first.
        const fs::path file = root / "body";
        std::ofstream(file, std::ios::binary) << body;
        return capture("ip netns exec " + netns + " /usr/bin/curl -sk --max-time 30 -b " +
                       quoted((root / "jar").string()) +
                       " -H 'X-Hopwatch: 1' -H 'Content-Type: application/json' --data-binary @" +
                       quoted(file.string()) + " https://127.0.0.1:" + std::to_string(https_port) + path);
    }

    // The `settings` request that saves what the state shows.
    Json request_state_settings() const
    {
        const Json shown = state();
        // password_set is part of what the state reports, not a setting to send back, so it is
        // taken out before the rest is returned unchanged.
        Json web = shown.at("webserver");
        web.erase("password_set");
        return Json{{"webserver", web}, {"startup", shown.at("startup")}};
    }

    Json state() const
    {
        const std::string text = request("/api/state");
        // With exceptions off, text that is not JSON becomes a discarded value, for which
        // is_object() is false. An empty answer from curl thus ends as "not yet" in wait_for.
        return Json::parse(text, nullptr, false);
    }

    // Polls the state until `done` holds; the last state either way.
    Json wait_for(const std::function<bool(const Json&)>& done) const
    {
        // Checked between requests, so a slow one, which curl cuts off at 30 seconds, can carry
        // the wait past these 40.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        Json last;
        while (std::chrono::steady_clock::now() < deadline)
        {
            last = state();
            // The object check comes first because `done` reads keys with at(), which throws on
            // other values. It also throws on a missing key, so sign in before waiting on state
            // keys.
            if (last.is_object() && done(last))
                return last;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        ADD_FAILURE() << "state never became as expected: " << last.dump();
        return last;
    }

    // The text of the file as it stands, line end included; callers cut that off before using the
    // number.
    std::string serving_pid() const { return read_file(root / "run" / "hopwatch-serve.pid"); }

    fs::path root;
    fs::path output;
    std::string netns;
    // The port expected when serve gets no --https-port. A test that passes another one must set
    // this too, or its requests go to the wrong port.
    int https_port = 7465;
};

// The body of a start request without an `operation` key, which runs a trace. The ping in the
// browser test is a copy with `operation` added and public_info turned off.
const Json START_TRACE = {{"destinations", "127.0.0.1"}, {"public_info", true},      {"trace_all_ips", false},
                          {"enable_tracert", true},      {"enable_tracetcp", false}, {"include_nslookup", true}};

TEST_F(Serve, RefusesToStartWithoutAPasswordWhereOneIsNeeded)
{
    struct Case
    {
        const char* name;
        Json webserver;
        std::vector<std::string> args;
    };
    // In none of the cases does the file hold a password hash. The second and third turn login off
    // but listen on an address other than loopback, once from the command line and once from the
    // file, and are refused like the first.
    const std::vector<Case> cases = {
        {"login on by default", Json::object(), {}},
        {"login off but listening beyond loopback", {{"require_login", false}}, {"--bind", "0.0.0.0"}},
        {"login off, address from the file", {{"require_login", false}, {"bind", "192.0.2.10"}}, {}},
    };
    for (const Case& item : cases)
    {
        SCOPED_TRACE(item.name);
        // Only the webserver entry is replaced, so nothing from the previous case stays behind
        // while the output folder and lookup addresses are kept.
        Json file = settings();
        file["webserver"] = item.webserver;
        write_settings(file);
        const HopwatchResult result = run_hopwatch(serve(item.args));
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.err, NO_PASSWORD + "\n");
    }
}

// A settings file that is there but cannot be read is not a missing password.
TEST_F(Serve, UnreadableSettingsFileIsSaidSo)
{
    fs::remove(settings_file());
    // A folder in the file's place fails to read for root too, whom file permissions would not
    // stop. That makes the test independent of the account it runs under.
    fs::create_directories(settings_file() / "inside");
    const HopwatchResult result = run_hopwatch(serve());
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.err, "Cannot read the settings file " + settings_file().string() +
                              " (Is a directory). Make it readable for your user account, or move it away to "
                              "start with the default settings.\n");
}

TEST_F(Serve, SetPasswordStoresOnlyAValidPasswordsHash)
{
    // Five characters, below the minimum of 8. The refusal must leave the file without a webserver
    // entry, not with a half-filled one.
    const HopwatchResult short_one = set_password("short");
    EXPECT_EQ(short_one.exit_code, 2);
    EXPECT_THAT(short_one.err, HasSubstr("Use an admin password of 8"));
    EXPECT_FALSE(settings().contains("webserver"));

    const HopwatchResult saved = set_password(PASSWORD);
    ASSERT_EQ(saved.exit_code, 0) << saved.err;
    const std::string text = read_file(settings_file());
    EXPECT_THAT(text, Not(HasSubstr(PASSWORD)));
    const Json web = settings().at("webserver");
    // 32 and 64 hex digits, that is 16 and 32 bytes, with a colon between them.
    EXPECT_THAT(web.at("password_hash").get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{32}:[0-9a-f]{64}"));
    // The rest of the web settings are the dialog's defaults, saved whole; the server stays off in the file.
    EXPECT_EQ(web.at("enabled"), false);
    EXPECT_EQ(web.at("username"), "admin");
    // Written by SetUp before the password was set: storing a password must keep the file's other
    // settings.
    EXPECT_EQ(settings().at("output_folder"), output.string());
}

// Signs in over HTTPS, traces, downloads the report, pings loopback and stops with SIGTERM mid-ping.
TEST_F(Serve, RunsTraceAndPingFromTheBrowserAndSavesThePingOnSigterm)
{
    if (!make_netns())
        GTEST_SKIP() << "needs root, curl and network namespaces";
    ASSERT_EQ(set_password(PASSWORD).exit_code, 0);
    // Differs from the 7465 expected in the file, so the last check can tell a port used for this
    // run from one that was saved.
    https_port = 7475;

    HopwatchRun run = serve({"--https-port", std::to_string(https_port)});
    // Includes the login note, so the session starts only if the server announces both the port
    // and the login; otherwise the run ends in a timeout failure.
    run.trigger = "Serving on https://127.0.0.1:7475 (login required)";
    run.signal = SIGTERM;
    // Filled in on_trigger while the server lives and checked after run_hopwatch returns.
    std::string trace_report, trace_file, maps;
    Json ping_state;
    run.on_trigger = [&] {
        // The jar is still empty, so the state is refused; the login below fills it for the
        // requests that follow.
        EXPECT_THAT(request("/api/state"), HasSubstr("Please sign in."));
        EXPECT_EQ(request("/api/login", Json{{"username", "admin"}, {"password", PASSWORD}}), "{}");

        EXPECT_EQ(request("/api/start", START_TRACE), "{}");
        // `running` may also be false before the trace gets going; a run_id that is no longer
        // empty tells a finished trace from one not yet begun.
        const Json traced = wait_for([](const Json& s) { return s.at("running") == false && s.at("run_id") != ""; });
        EXPECT_THAT(traced.value("status", ""), HasSubstr("Saved: "));
        trace_file = traced.value("filename", "");
        trace_report = request("/api/report");

        // The window-only action answers plainly; the server keeps serving.
        EXPECT_EQ(request("/api/open_folder", Json::object()), R"({"error":"Not available in server mode."})");

        Json ping = START_TRACE;
        ping["operation"] = "ping";
        ping["public_info"] = false;
        EXPECT_EQ(request("/api/start", ping), "{}");
        // Two samples show that the ping is well under way, so SIGTERM interrupts real work.
        // `left` may be missing at first, hence the empty array as default.
        ping_state = wait_for([](const Json& s) {
            const Json& left = s.at("ping").value("left", Json::array());
            return !left.empty() && left.at(0).at("samples").size() >= 2;
        });
        // Settings saved from the browser keep the file's own values where this run overrides them,
        // and cannot turn off the server that carries them.
        const Json shown = request_state_settings();
        // The same settings are sent twice, first with just `enabled` changed, so the refusal can
        // come from that one field.
        Json off = shown;
        off["webserver"]["enabled"] = false;
        EXPECT_EQ(request("/api/settings", off), R"({"error":"The web server stays on in server mode."})");
        EXPECT_THAT(request("/api/settings", shown), HasSubstr("Settings saved."));
        // A GUI platform plugin is loaded only by a Qt application object; serve never makes one.
        maps = read_file("/proc/" + serving_pid().substr(0, serving_pid().find('\n')) + "/maps");
    };
    const HopwatchResult result = run_hopwatch(run);

    // run_hopwatch reports a process ended by a signal as a negative number, -15 for SIGTERM, so 0
    // means the program caught the signal and left by itself.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(result.signalled);
    // Request paths do not belong in the server's output.
    EXPECT_THAT(result.err, Not(HasSubstr("/api/")));
    // The trace's report came down whole, as saved (the file with Windows line ends).
    ASSERT_FALSE(trace_file.empty());
    std::string saved_trace = read_file(output / trace_file);
    std::erase(saved_trace, '\r');
    EXPECT_EQ(saved_trace, trace_report);
    EXPECT_THAT(trace_report, HasSubstr("127.0.0.1"));
    EXPECT_EQ(ping_state.at("operation"), "ping");
    // A namespace with nothing but loopback has no default route, so there is no gateway for the
    // right lane to ping.
    EXPECT_THAT(ping_state.at("lane_status").at("right").get<std::string>(), HasSubstr("Gateway unavailable"));
    EXPECT_THAT(maps, Not(HasSubstr("platforms/libq")));
    // The ping stopped by SIGTERM saved its partial report.
    EXPECT_THAT(result.err, HasSubstr("Stopped ("));
    // saved_path takes the last "Saved: " line, the one written at shutdown.
    const std::string ping_report = read_file(saved_path(result.err));
    EXPECT_THAT(ping_report, HasSubstr("Reply from 127.0.0.1"));
    // The override held for this run only; the file keeps its own values.
    const Json web = settings().at("webserver");
    // Served on 7475 with the web server on, yet after a save from the browser the file still says
    // off and 7465.
    EXPECT_EQ(web.at("enabled"), false);
    EXPECT_EQ(web.at("https_port"), 7465);
}

// `hopwatch` links the window's libraries; the process that serves must not have them loaded.
TEST_F(Serve, ServesWithoutTheGuiLibrariesLoaded)
{
    if (!make_netns())
        GTEST_SKIP() << "needs root, curl and network namespaces";
    ASSERT_EQ(set_password(PASSWORD).exit_code, 0);
    HopwatchRun run = serve();
    run.trigger = "Serving on";
    run.signal = SIGTERM;
    std::string maps, program;
    run.on_trigger = [&] {
        // The pid file names the process that serves, and the text is cut at its first line end to
        // fit into a /proc path.
        const std::string pid = serving_pid().substr(0, serving_pid().find('\n'));
        maps = read_file("/proc/" + pid + "/maps");
        // Resolves to the executable the process is running now, which is hopwatch-serve although
        // the test started hopwatch.
        program = fs::read_symlink("/proc/" + pid + "/exe").filename().string();
    };
    const HopwatchResult result = run_hopwatch(run);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(program, "hopwatch-serve");
    // The certificate's fingerprint, as the openssl program reads it from the file served.
    const fs::path certificate = root / "Hopwatch by vorn" / "tls" / "server-cert.pem";
    // openssl prints a label, an equals sign and then the fingerprint; the next step keeps what
    // follows the sign.
    std::string fingerprint = capture("openssl x509 -noout -fingerprint -sha256 -in " + quoted(certificate.string()));
    fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
    // 32 bytes make 64 hex digits, with 31 colons between them and the line end: 64 + 31 + 1 = 96.
    // The line end stays in, so the search below also requires the program's line to stop there.
    ASSERT_EQ(fingerprint.size(), 96u) << fingerprint;
    EXPECT_THAT(result.err, HasSubstr("\nCertificate fingerprint (SHA-256): " + fingerprint));
    // Shows that the map was really read; with an empty text the checks below would pass without
    // proving anything.
    ASSERT_THAT(maps, HasSubstr("libc.so"));
    for (const char* library : {"libQt6Gui", "libQt6Widgets", "libX11", "libGL"})
        EXPECT_THAT(maps, Not(HasSubstr(library))) << library;
}

// systemd's readiness protocol (Type=notify): READY=1 once the listeners accept, STOPPING=1 at the end.
TEST_F(Serve, TellsTheServiceManagerWhenItIsReadyAndWhenItStops)
{
#ifndef HOPWATCH_HAVE_SYSTEMD
    // GTEST_SKIP returns from the test, so nothing below runs in such a build, though it still has
    // to compile.
    GTEST_SKIP() << "built without libsystemd (HOPWATCH_SYSTEMD)";
#endif
    if (!make_netns())
        GTEST_SKIP() << "needs root, curl and network namespaces";
    ASSERT_EQ(set_password(PASSWORD).exit_code, 0);
    const fs::path socket_path = root / "notify";
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less leaves room for the closing zero, which the zeroed address supplies after the
    // copied path.
    ASSERT_LT(socket_path.string().size(), sizeof address.sun_path);
    std::copy_n(socket_path.c_str(), socket_path.string().size(), address.sun_path);
    // Bound before the program starts, so a notification waits in the socket until it is read. A
    // socket with a path is reached through the file system, so the server can send to it from
    // inside the namespace.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Waits up to 30 seconds for one datagram. Datagrams keep their borders, so two notifications
    // come from two calls. Silence and errors return as texts of their own, which then show up in
    // the failed comparison.
    const auto receive = [fd] {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, 30000) != 1)
            return std::string("(nothing)");
        char buffer[512];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string("(error)");
    };

    HopwatchRun run = serve();
    run.env["NOTIFY_SOCKET"] = socket_path.string();
    run.trigger = "Serving on";
    run.signal = SIGTERM;
    std::string ready, answer;
    run.on_trigger = [&] {
        ready = receive();
        // Ready means a browser gets its answer now.
        answer = capture("ip netns exec " + netns + " /usr/bin/curl -sk --max-time 10 -o /dev/null -w '%{http_code}' "
                         "https://127.0.0.1:" + std::to_string(https_port) + "/");
    };
    const HopwatchResult result = run_hopwatch(run);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(ready, "READY=1");
    EXPECT_EQ(answer, "200");
    // The process has ended by now, but what it sent is still queued in the socket.
    EXPECT_EQ(receive(), "STOPPING=1");
    ::close(fd);
}

// Covers a private folder that holds the program, an existing folder without it and a build folder
// that was never created. The last two both give the path beside the program, so a returned path
// need not exist.
TEST(ServeProgram, FoundInThePackagesPrivateFolderElseBesideTheProgram)
{
    const fs::path root = fs::temp_directory_path() / ("hopwatch-serve-layout-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "usr" / "lib" / "hopwatch");
    // An empty file is enough, since the lookup goes by the path and the program is not run.
    std::ofstream(root / "usr" / "lib" / "hopwatch" / "hopwatch-serve") << "";
    fs::create_directories(root / "opt" / "bin");
    const struct
    {
        fs::path program;
        fs::path serving;
    } cases[] = {
        {root / "usr" / "bin" / "hopwatch", root / "usr" / "lib" / "hopwatch" / "hopwatch-serve"},
        {root / "opt" / "bin" / "hopwatch", root / "opt" / "bin" / "hopwatch-serve"},
        {root / "build" / "src" / "hopwatch", root / "build" / "src" / "hopwatch-serve"},
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE(entry.program.string());
        EXPECT_EQ(serve_program_for(entry.program), entry.serving);
    }
    fs::remove_all(root);
}

// The window program of an installation, and the command the sign-in entry starts it with.
TEST(ProgramLayout, WindowProgramAndTheCommandThatStartsIt)
{
    const fs::path root = fs::temp_directory_path() / ("hopwatch-window-layout-" + std::to_string(::getpid()));
    fs::remove_all(root);
    // Two layouts: an installed one with the window program in a private folder, and a build
    // folder with both programs side by side.
    for (const fs::path& file : {root / "usr" / "lib" / "hopwatch" / "hopwatch-window", root / "usr" / "bin" / "hopwatch",
                                 root / "build" / "hopwatch-window", root / "build" / "hopwatch"})
    {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "";
    }
    EXPECT_EQ(private_program_for(root / "usr" / "bin" / "hopwatch", WINDOW_PROGRAM),
              root / "usr" / "lib" / "hopwatch" / "hopwatch-window");
    EXPECT_EQ(private_program_for(root / "build" / "hopwatch", WINDOW_PROGRAM), root / "build" / "hopwatch-window");
    // The opposite direction, from the window program back to the command. The window program
    // under opt has no hopwatch near it and names itself; desktop_tests does have one beside it in
    // build but is not the window program, so it names itself too.
    const struct
    {
        fs::path program;
        fs::path command;
    } cases[] = {
        {root / "usr" / "lib" / "hopwatch" / "hopwatch-window", root / "usr" / "bin" / "hopwatch"},
        {root / "build" / "hopwatch-window", root / "build" / "hopwatch"},
        // Any other program (a test, a copy elsewhere) names itself.
        {root / "opt" / "hopwatch-window", root / "opt" / "hopwatch-window"},
        {root / "build" / "desktop_tests", root / "build" / "desktop_tests"},
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE(entry.program.string());
        EXPECT_EQ(command_program_for(entry.program), entry.command);
    }
    fs::remove_all(root);
}

TEST_F(Serve, SecondServeSaysWhichProcessServes)
{
    if (!make_netns())
        GTEST_SKIP() << "needs root, curl and network namespaces";
    ASSERT_EQ(set_password(PASSWORD).exit_code, 0);
    HopwatchRun first = serve();
    first.trigger = "Serving on";
    first.signal = SIGTERM;
    HopwatchResult second;
    std::string pid;
    first.on_trigger = [&] {
        // Read while the first server is still running and has its pid file in place.
        pid = serving_pid();
        HopwatchRun again = serve();
        // The second one runs outside the namespace, where the first server's port is not taken.
        // The refusal therefore has to come from the runtime folder they share, not from a failed
        // listen.
        again.prefix.clear();
        second = run_hopwatch(again);
    };
    const HopwatchResult result = run_hopwatch(first);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(second.exit_code, 2);
    // Drops the line end so that the number fits inside the expected sentence. For an empty text
    // npos + 1 wraps to 0, and erasing from there is harmless.
    pid.erase(pid.find_last_not_of('\n') + 1);
    EXPECT_EQ(second.err, "Hopwatch already serves for this user (process " + pid + ").\n");
}

// Nesting deep enough to overflow the stack of any recursive copy must not reach one.
TEST_F(Serve, DeeplyNestedBodiesAreRefusedAndServingGoesOn)
{
    if (!make_netns())
        GTEST_SKIP() << "needs root, curl and network namespaces";
    ASSERT_EQ(set_password(PASSWORD).exit_code, 0);
    // Set before serve() is built, as the argument and the request addresses both take the port
    // from here.
    https_port = 7476;
    HopwatchRun run = serve({"--https-port", std::to_string(https_port)});
    run.trigger = "Serving on https://127.0.0.1:7476";
    run.signal = SIGTERM;
    const std::string levels = std::string(60000, '[') + std::string(60000, ']');
    // The five bytes {"x": open level 1, so the 63rd bracket, at byte 68, reaches level 64. The
    // next one, at byte 5 + 64 = 69, would be level 65 and is refused there, long before the
    // 60000th.
    const std::string refused =
        R"({"error":"parse error at byte 69: syntax error while parsing value - nested deeper than 64 levels"})";
    std::vector<std::string> answers;
    Json after;
    run.on_trigger = [&] {
        // A failed ASSERT leaves just this lambda; run_hopwatch still sends the signal, and
        // `answers` stays empty.
        ASSERT_EQ(request("/api/login", Json{{"username", "admin"}, {"password", PASSWORD}}), "{}");
        for (const char* path : {"/api/start", "/api/import", "/api/settings"})
            answers.push_back(post_text(path, "{\"x\":" + levels + "}"));
        // Sent after the three refusals, to see whether the same server still answers in the same
        // session.
        after = state();
    };
    const HopwatchResult result = run_hopwatch(run);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(result.signalled);
    EXPECT_THAT(answers, ::testing::Each(refused));
    // Each() also holds for an empty list, so the count is what proves that the three requests
    // were made.
    EXPECT_EQ(answers.size(), 3u);
    // A reply that is not JSON is no object; stopping here keeps at() below from throwing.
    ASSERT_TRUE(after.is_object());
    EXPECT_EQ(after.at("running"), false);
}

} // namespace
} // namespace hopwatch
