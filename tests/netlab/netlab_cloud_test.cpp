// The cloud link under the build's own origin and the system's trust store: the stand-in service listens on
// port 443 in the server namespace with a certificate from a test CA, the router's dnsmasq answers the
// origin's name, and the client namespace trusts the CA through /etc/netns/<client>/ssl. A bare connection
// stands in for the window in one test (it also runs in builds without a window); the real window in the other.
#include "../netlab/netlab.h"
#include "../support/child_process.h"
#include "cloud/cloud_request.h"
#include "fake_cloud.h"
#include "../support/features.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

namespace hopwatch::netlab
{
namespace
{

namespace fs = std::filesystem;

// The stand-in service on port 443 of the server under the origin's own name, with a certificate from a
// test CA that only the client namespace trusts.
struct CloudLab
{
    CloudLab() : host(origin_host(CLOUD_ORIGIN)), certs(work.path() / "certs")
    {
        fs::create_directories(certs);
        const CommandResult made =
            run_command({std::string(HOPWATCH_CLOUD_TESTS) + "/make_certs.sh", certs.string(), host});
        if (made.exit_code != 0)
            throw std::runtime_error("make_certs.sh failed: " + made.output);
        // Port 443 of the server is the service's, and the origin's name leads there.
        ::setenv("NETLAB_TCP_PORTS", "80", 1);
        ::setenv("NETLAB_HOST_RECORDS", (host + "," + SERVER_IPV4).c_str(), 1);
        lab = std::make_unique<Netlab>();
        ::unsetenv("NETLAB_TCP_PORTS");
        ::unsetenv("NETLAB_HOST_RECORDS");
        const fs::path trust = fs::path("/etc/netns") / lab->client() / "ssl" / "certs";
        fs::create_directories(trust);
        fs::copy_file(certs / "ca.pem", trust / "ca-certificates.crt", fs::copy_options::overwrite_existing);
        start("service");
    }
    // Replaces the service by one that shows the certificate `name` ("service" or "other").
    void start(const std::string& name)
    {
        cloud.reset();
        cloud.emplace(certs, name, std::vector<std::string>{"ip", "netns", "exec", lab->server()},
                      std::vector<std::string>{"--bind", SERVER_IPV4, "--port", "443"});
    }

    test::TempFolder work;
    std::string host;
    fs::path certs;
    std::unique_ptr<Netlab> lab;
    std::optional<test::FakeCloud> cloud;
};

// The device helper inside the client namespace, with a pipe each way.
class Device
{
public:
    Device(const Netlab& lab, const fs::path& folder)
    {
        const test::PipedChild child =
            test::spawn_piped({"ip", "netns", "exec", lab.client(), HOPWATCH_CLOUD_DEVICE, folder.string()});
        pid_ = child.pid;
        to_ = ::fdopen(child.to, "w");
        from_ = ::fdopen(child.from, "r");
    }
    ~Device()
    {
        finish();
        std::fclose(from_);
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // The next line it writes; empty at its end.
    std::string line()
    {
        char buffer[65536];
        if (std::fgets(buffer, sizeof buffer, from_) == nullptr)
            return {};
        std::string text = buffer;
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }
    void send(const std::string& text)
    {
        std::fputs((text + "\n").c_str(), to_);
        std::fflush(to_);
    }
    // Ends its input, so it shuts down, and waits for it.
    int finish()
    {
        if (to_ != nullptr)
        {
            std::fclose(to_);
            to_ = nullptr;
            int status = 0;
            ::waitpid(pid_, &status, 0);
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    std::FILE* to_ = nullptr;
    std::FILE* from_ = nullptr;
    int status_ = -1;
};

TEST(NetlabCloudTest, ADeviceRegistersUnderTheRealOriginAndRunsAJobFromTheService)
{
    HOPWATCH_NEEDS_CLOUD_LINK();
    const std::string reason = Netlab::unavailable_reason();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    CloudLab setup;
    const Netlab& lab = *setup.lab;
    test::FakeCloud& cloud = *setup.cloud;
    const std::string& host = setup.host;

    Device device(lab, setup.work.path() / "data");
    const std::string linked = device.line();
    ASSERT_TRUE(linked.starts_with("LINKED ")) << linked;
    const Json info = Json::parse(linked.substr(7));
    EXPECT_EQ(info.at("status"), "Connected to " + host);
    const Json devices = cloud.command({{"cmd", "devices"}}).at("devices");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices.at(0).at("share_key"), info.at("share_key"));
    EXPECT_EQ(cloud.requests("/api/device/register").at(0).at("body").at("name"), "netlab-client");

    cloud.command({{"cmd", "queue_job"},
                   {"job",
                    {{"id", "netlab-job"},
                     {"options", {{"destinations", SERVER_NAME}, {"operation", "trace"}, {"port", 443}}}}}});
    const std::string started = device.line();
    ASSERT_TRUE(started.starts_with("JOB ")) << started;
    EXPECT_EQ(Json::parse(started.substr(4)).at("id"), "netlab-job");
    device.send("netlab-job");
    Json final_post;
    for (std::size_t count = 1; count < 50 && final_post.is_null(); ++count)
    {
        const Json posts = cloud.wait("/api/device/jobs/netlab-job", count);
        if (posts.size() < count)
            break;
        if (posts.back().at("body").at("status") == "completed")
            final_post = posts.back().at("body");
    }
    ASSERT_FALSE(final_post.is_null()) << "no final report";
    EXPECT_EQ(final_post.at("report"), "Report of netlab-job from the netlab client\n");

    EXPECT_EQ(device.finish(), 0);
    EXPECT_EQ(cloud.wait("/api/device/offline", 1).size(), 1u);
}

#ifdef HOPWATCH_CLOUD_WINDOW

// The real window, offscreen, inside the client namespace with a data folder of its own. Lines from its
// standard output are read as they come; every line is kept for failure messages.
class Window
{
public:
    Window(const Netlab& lab, const fs::path& root)
    {
        // A window that dies must fail the test, not end it through SIGPIPE.
        ::signal(SIGPIPE, SIG_IGN);
        // A data folder, home and runtime folder of its own, no session bus (so the credentials go to the
        // private file) and no display.
        const std::vector<std::string> words = lab.client_command(
            {"env", "-u", "DBUS_SESSION_BUS_ADDRESS", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
             "QT_QPA_PLATFORM=offscreen", "LOCALAPPDATA=" + root.string(), "HOME=" + (root / "home").string(),
             "XDG_RUNTIME_DIR=" + (root / "run").string(), HOPWATCH_CLOUD_WINDOW});
        const test::PipedChild child = test::spawn_piped(words);
        pid_ = child.pid;
        to_ = child.to;
        from_ = child.from;
    }
    ~Window()
    {
        if (pid_ > 0)
        {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (to_ >= 0)
            ::close(to_);
        ::close(from_);
    }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    void send(const std::string& command)
    {
        const std::string line = command + "\n";
        if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            ADD_FAILURE() << "the window does not take commands";
    }

    // The value of the next line "WORD value" for which `match` holds; null when none came in time.
    Json expect(const std::string& word, const std::function<bool(const Json&)>& match,
                std::chrono::seconds timeout = std::chrono::seconds(20))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (std::optional<std::string> line = next(deadline); line; line = next(deadline))
        {
            if (!line->starts_with(word + " "))
                continue;
            const Json value = Json::parse(line->substr(word.size() + 1), nullptr, false);
            if (!value.is_discarded() && match(value))
                return value;
        }
        ADD_FAILURE() << "no " << word << " line as expected; the window wrote:\n" << log_;
        return nullptr;
    }

    // The cloud summary once `match` holds for it.
    Json info(const std::function<bool(const Json&)>& match)
    {
        send("info");
        return expect("INFO", match);
    }

    // Closes the window as its close button does; the seconds until the process ended, or none when it
    // did not end within `limit`.
    std::optional<double> quit(std::chrono::seconds limit = std::chrono::seconds(20))
    {
        const auto asked = std::chrono::steady_clock::now();
        send("quit");
        const auto deadline = asked + limit;
        while (next(deadline))
        {}
        const std::optional<int> status = test::reap_by(pid_, deadline);
        if (!status)
            return std::nullopt;
        pid_ = -1;
        exit_code_ = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    }
    int exit_code() const { return exit_code_; }
    const std::string& log() const { return log_; }

private:
    // The next whole line, or none at the end of output or the deadline.
    std::optional<std::string> next(std::chrono::steady_clock::time_point deadline)
    {
        for (;;)
        {
            if (const std::size_t end = pending_.find('\n'); end != std::string::npos)
            {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                log_ += line.substr(0, 2000) + "\n";
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (ended_ || left.count() <= 0)
                return std::nullopt;
            pollfd wanted{from_, POLLIN, 0};
            if (::poll(&wanted, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char chunk[65536];
            const ssize_t got = ::read(from_, chunk, sizeof chunk);
            if (got <= 0)
                ended_ = true;
            else
                pending_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    bool ended_ = false;
    int exit_code_ = -1;
    std::string pending_;
    std::string log_;
};

std::string read_file(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// A trace report text as its file holds it: every line feed written as CR LF.
std::string as_saved(const std::string& report)
{
    std::string saved;
    for (const char c : report)
        saved += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return saved;
}

// Characters of UTF-8 text: the bytes that do not continue a character.
std::size_t characters(const std::string& text)
{
    std::size_t count = 0;
    for (const char byte : text)
        count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    return count;
}

// The bounds of a trace's live state: every lane's last 16,000 characters and 24,000 bytes.
void expect_trace_bounds(const Json& state)
{
    for (const char* lane : {"info", "left", "right"})
    {
        SCOPED_TRACE(lane);
        const std::string text = state.at("outputs").at(lane).get<std::string>();
        EXPECT_LE(text.size(), 24000u);
        EXPECT_LE(characters(text), 16000u);
    }
}

// The bounds of a ping's live state: 95,000 bytes of compact JSON, 8,000 bytes of info, no pane text,
// and each row's text within its share.
void expect_ping_bounds(const Json& state)
{
    EXPECT_EQ(state.at("operation"), "ping");
    EXPECT_LE(state.dump().size(), 95000u);
    EXPECT_LE(state.at("outputs").at("info").get<std::string>().size(), 8000u);
    EXPECT_EQ(state.at("outputs").at("left"), "");
    EXPECT_EQ(state.at("outputs").at("right"), "");
    std::size_t rows = 0;
    for (const char* lane : {"left", "right"})
        rows += state.at("ping").at(lane).size();
    for (const char* lane : {"left", "right"})
        for (const Json& row : state.at("ping").at(lane))
        {
            EXPECT_LE(row.at("samples").size(), 100u);
            EXPECT_LE(row.at("text").get<std::string>().size(), std::max<std::size_t>(200, 16000 / rows));
        }
}

// Every post about a job until the one that ends it.
Json job_posts(test::FakeCloud& cloud, const std::string& id)
{
    const std::string path = "/api/device/jobs/" + id;
    for (std::size_t count = 1; count < 60; ++count)
    {
        const Json posts = cloud.wait(path, count, 30);
        if (posts.size() < count)
            return posts;
        if (posts.back().at("body").at("status") != "running")
            return posts;
    }
    return cloud.requests(path);
}

// The window against the stand-in service, over two runs of the program with the same data folder: the
// footer button links it, quitting does not wait for a stalled offline notice, the restarted window is still
// linked and runs jobs from the service (a trace to its end, a trace and a ping until the service cancels
// them), a rejected token unlinks it, and failed answers and a wrong certificate show the failure's message.
TEST(NetlabCloudTest, TheRealWindowLinksRunsJobsFromTheServiceAndReportsFailures)
{
    HOPWATCH_NEEDS_CLOUD_LINK();
    const std::string reason = Netlab::unavailable_reason();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    CloudLab setup;
    const Netlab& lab = *setup.lab;
    std::optional<test::FakeCloud>& cloud = setup.cloud;
    const std::string host = setup.host;
    const std::string unreachable = "Cannot reach " + host + ". Check your internet connection.";

    const fs::path root = setup.work.path() / "window";
    const fs::path data = root / "Hopwatch by vorn";
    const fs::path reports = root / "reports";
    fs::create_directories(data);
    fs::create_directories(root / "home");
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    // No update check, and reports where the test can find them.
    const Json settings = {{"check_updates", false},
                           {"output_folder", reports.string()},
                           {"public_ip_info_url", "http://127.0.0.1:9/json"},
                           {"public_ip_plain_url", "http://127.0.0.1:9/"}};
    std::ofstream(data / "settings.json") << settings.dump();
    const auto connected = [&](const Json& info) {
        return info.at("linked") == true && info.at("status") == "Connected to " + host;
    };

    std::string share_key;
    std::string token;
    {
        SCOPED_TRACE("first run: the footer button links the device");
        Window window(lab, root);
        window.send("key");
        const Json info = window.expect("INFO", connected);
        ASSERT_FALSE(info.is_null());
        share_key = info.at("share_key").get<std::string>();
        ASSERT_FALSE(share_key.empty());
        EXPECT_EQ(info.at("storage"), "private_file");
        window.expect("STATUS", [&](const Json& status) {
            return status == "Remote-access key copied. Add it to your account on " + host + ".";
        });
        window.send("clipboard");
        EXPECT_EQ(window.expect("CLIPBOARD", [](const Json&) { return true; }), share_key);
        const Json devices = cloud->command({{"cmd", "devices"}}).at("devices");
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices.at(0).at("share_key"), share_key);
        token = devices.at(0).at("token").get<std::string>();
        char name[256] = {};
        ::gethostname(name, sizeof name - 1);
        EXPECT_EQ(cloud->requests("/api/device/register").at(0).at("body").at("name"), name);
        struct stat status = {};
        ASSERT_EQ(::stat((data / "account.bin").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);

        SCOPED_TRACE("quitting sends the offline notice without waiting for a stalled answer");
        cloud->misbehave({{"path", "/api/device/offline"}, {"delay", 30}});
        const std::optional<double> seconds = window.quit(std::chrono::seconds(25));
        ASSERT_TRUE(seconds.has_value()) << "the window did not end with the offline notice stalled\n" << window.log();
        std::cout << "quit with the offline notice stalled for 30 s took " << *seconds << " s" << std::endl;
        ::testing::Test::RecordProperty("quit_seconds", std::to_string(*seconds));
        EXPECT_LT(*seconds, 8.0);
        EXPECT_EQ(window.exit_code(), 0);
        const Json offline = cloud->wait("/api/device/offline", 1);
        ASSERT_EQ(offline.size(), 1u);
        EXPECT_EQ(offline.at(0).at("headers").at("authorization"), "Bearer " + token);
        EXPECT_EQ(offline.at(0).at("body").at("connection_id").get<std::string>().size(), 64u);
        cloud->command({{"cmd", "behave"}});
    }

    SCOPED_TRACE("second run: the saved link is read back");
    Window window(lab, root);
    const std::size_t connects = cloud->requests("/api/device/connect").size();
    const Json restarted = window.expect("INFO", connected);
    ASSERT_FALSE(restarted.is_null());
    EXPECT_EQ(restarted.at("share_key"), share_key);
    const Json connect = cloud->wait("/api/device/connect", connects + 1);
    EXPECT_EQ(connect.back().at("headers").at("authorization"), "Bearer " + token);
    EXPECT_TRUE(cloud->requests("/api/device/register").size() == 1u) << "no new registration";

    const Json trace_options = {{"destinations", SERVER_NAME}, {"operation", "trace"},   {"port", 443},
                                {"public_info", false},        {"trace_all_ips", false}, {"enable_tracert", true},
                                {"enable_tracetcp", true}};
    {
        SCOPED_TRACE("a trace job from the service");
        cloud->command({{"cmd", "queue_job"}, {"job", {{"id", "trace-job"}, {"options", trace_options}}}});
        const Json posts = job_posts(*cloud, "trace-job");
        ASSERT_FALSE(posts.empty());
        const Json& final_post = posts.back().at("body");
        ASSERT_EQ(final_post.at("status"), "completed") << final_post.dump();
        for (const Json& post : posts)
            if (post.at("body").at("status") == "running")
                expect_trace_bounds(post.at("body").at("state"));
        expect_trace_bounds(final_post.at("state"));
        EXPECT_EQ(final_post.at("state").at("stopped"), false);
        const std::string report = final_post.at("report").get<std::string>();
        EXPECT_NE(report.find(std::string("tracert -w 1000 -d ") + SERVER_NAME), std::string::npos) << report;
        EXPECT_NE(report.find(SERVER_IPV4), std::string::npos) << report;
        const std::string filename = final_post.at("filename").get<std::string>();
        ASSERT_FALSE(filename.empty());
        EXPECT_TRUE(read_file(reports / filename) == as_saved(report)) << "the posted report is the saved file";
    }
    {
        SCOPED_TRACE("a trace job cancelled by the service while it runs");
        // The router drops what goes to these addresses, so their traceroutes wait out every hop in turn.
        const CommandResult dropped = Netlab::exec_in(lab.router(), {"nft", "add", "rule", "inet", "netlab", "forward",
                                                                     "ip", "daddr", "198.51.100.96/30", "drop"});
        ASSERT_EQ(dropped.exit_code, 0) << dropped.output;
        Json options = trace_options;
        options["destinations"] = "198.51.100.97, 198.51.100.98, 198.51.100.99";
        options["enable_tracetcp"] = false;
        options["include_nslookup"] = false;
        cloud->command({{"cmd", "queue_job"}, {"job", {{"id", "slow-trace"}, {"options", options}}}});
        const Json first = cloud->wait("/api/device/jobs/slow-trace", 1, 30);
        ASSERT_EQ(first.size(), 1u);
        ASSERT_EQ(first.at(0).at("body").at("status"), "running") << first.dump();
        cloud->command({{"cmd", "cancel"}, {"id", "slow-trace"}});
        const Json posts = job_posts(*cloud, "slow-trace");
        const Json& final_post = posts.back().at("body");
        ASSERT_EQ(final_post.at("status"), "stopped") << final_post.dump();
        for (const Json& post : posts)
            expect_trace_bounds(post.at("body").at("state"));
        EXPECT_EQ(final_post.at("state").at("stopped"), true);
        const std::string report = final_post.at("report").get<std::string>();
        EXPECT_NE(report.find("tracert -w 1000 -d 198.51.100.97"), std::string::npos) << report;
        EXPECT_TRUE(read_file(reports / final_post.at("filename").get<std::string>()) == as_saved(report));
    }
    {
        SCOPED_TRACE("a ping job from the service, cancelled by it");
        Json ping_options = trace_options;
        ping_options["operation"] = "ping";
        cloud->command({{"cmd", "queue_job"}, {"job", {{"id", "ping-job"}, {"options", ping_options}}}});
        // Running until the posts carry a few samples of the server.
        Json posts;
        for (std::size_t count = 1; count < 20; ++count)
        {
            posts = cloud->wait("/api/device/jobs/ping-job", count, 30);
            ASSERT_EQ(posts.size(), count);
            const Json& body = posts.back().at("body");
            ASSERT_EQ(body.at("status"), "running") << body.dump();
            const Json& rows = body.at("state").at("ping").at("left");
            if (!rows.empty() && rows.at(0).at("samples").size() >= 3)
                break;
        }
        cloud->command({{"cmd", "cancel"}, {"id", "ping-job"}});
        posts = job_posts(*cloud, "ping-job");
        const Json& final_post = posts.back().at("body");
        ASSERT_EQ(final_post.at("status"), "stopped") << final_post.dump();
        std::size_t running = 0;
        for (const Json& post : posts)
            if (post.at("body").at("status") == "running")
            {
                ++running;
                expect_ping_bounds(post.at("body").at("state"));
            }
        EXPECT_GE(running, 2u);
        expect_ping_bounds(final_post.at("state"));
        EXPECT_EQ(final_post.at("state").at("stopped"), true);
        const Json& rows = final_post.at("state").at("ping").at("left");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows.at(0).at("host"), SERVER_NAME);
        const std::string report = final_post.at("report").get<std::string>();
        const std::string filename = final_post.at("filename").get<std::string>();
        ASSERT_FALSE(filename.empty());
        // A ping report is saved with its line ends as they are.
        EXPECT_TRUE(read_file(reports / filename) == report) << "the posted report is the saved file";
    }
    {
        SCOPED_TRACE("a redirected poll interrupts the link, and the next good cycle restores it");
        cloud->misbehave({{"path", "/api/device/poll"},
                          {"redirect", "https://" + host + "/api/device/redirected"},
                          {"status", 307}});
        const Json interrupted =
            window.expect("INFO", [](const Json& info) { return info.at("status") == "Server returned HTTP 307"; });
        ASSERT_FALSE(interrupted.is_null());
        EXPECT_EQ(interrupted.at("linked"), true);
        EXPECT_EQ(interrupted.at("connected"), false);
        EXPECT_FALSE(window.expect("INFO", connected).is_null());
    }
    {
        SCOPED_TRACE("a rejected token drops the link");
        const std::string removed = "This device was removed from the account.";
        cloud->misbehave({{"path", "/api/device/poll"}, {"status", 401}, {"error", removed}, {"times", 1}});
        const Json info = window.expect("INFO", [](const Json& info) { return info.at("linked") == false; });
        ASSERT_FALSE(info.is_null());
        EXPECT_EQ(info.at("status"), removed);
        EXPECT_EQ(info.at("share_key"), "");
        EXPECT_FALSE(fs::exists(data / "account.bin"));
        // And the window says so.
        const Json dialog = window.expect("DIALOG", [](const Json&) { return true; });
        ASSERT_FALSE(dialog.is_null());
        EXPECT_EQ(dialog.at("title"), "Remote access ended");
        EXPECT_EQ(dialog.at("text"), "Remote access ended: " + removed +
                                         " Generate a new device key in Settings > Remote Access to link this PC again.");
    }
    {
        SCOPED_TRACE("failed answers give their message");
        struct Case
        {
            const char* name;
            Json rule;
            std::string message;
        };
        const std::vector<Case> cases = {
            {"redirect",
             {{"redirect", "https://" + host + "/api/device/redirected"}, {"status", 302}},
             "Server returned HTTP 302"},
            {"oversized answer", {{"size", 5 * 1024 * 1024}}, unreachable},
            {"malformed JSON", {{"raw", "{\"token\": "}}, unreachable},
        };
        for (const Case& item : cases)
        {
            SCOPED_TRACE(item.name);
            Json rule = item.rule;
            rule["path"] = "/api/device/register";
            cloud->misbehave(rule);
            window.send("key");
            const Json dialog = window.expect("DIALOG", [](const Json&) { return true; });
            ASSERT_FALSE(dialog.is_null());
            EXPECT_EQ(dialog.at("title"), "Remote-access key unavailable");
            EXPECT_EQ(dialog.at("text"), item.message);
            const Json info = window.info([](const Json&) { return true; });
            EXPECT_EQ(info.at("status"), item.message);
            EXPECT_EQ(info.at("linked"), false);
        }
        EXPECT_EQ(cloud->requests("/api/device/redirected").size(), 0u);

        SCOPED_TRACE("a certificate for another name");
        setup.start("other");
        window.send("key");
        const Json dialog = window.expect("DIALOG", [](const Json&) { return true; });
        ASSERT_FALSE(dialog.is_null());
        EXPECT_EQ(dialog.at("text"), unreachable);
        EXPECT_TRUE(cloud->requests().empty()) << "no request got through the handshake";
    }
    // Without a link there is no notice to send: the time it takes to quit at all.
    const std::optional<double> seconds = window.quit();
    ASSERT_TRUE(seconds.has_value()) << window.log();
    std::cout << "quit without a link took " << *seconds << " s" << std::endl;
    EXPECT_EQ(window.exit_code(), 0);
}

#else

TEST(NetlabCloudTest, TheRealWindowLinksRunsJobsFromTheServiceAndReportsFailures)
{
    GTEST_SKIP() << "this build has no window";
}

#endif

} // namespace
} // namespace hopwatch::netlab
