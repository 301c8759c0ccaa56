// A browser's view of the window: the real window and its web server on loopback, driven over HTTP.
#include "fake_ping.h"
#include "window_fixture.h"
#include "window_widgets.h"

#include "browser/web_settings.h"
#include "common/path_text.h"
#include "common/user_error.h"
#include "desktop/qt_text.h"
#include "settings/settings.h"

#include <QByteArray>
#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>

#include <curl/curl.h>

#include <fstream>
#include <future>
#include <sstream>

namespace hopwatch::test
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const int ITERATIONS = 1000;
const std::string PASSWORD = "correct horse 7";
const char* const RUNNING = "A trace is already running. Stop it before changing destinations or folder.";

struct Reply
{
    long status = 0;
    std::string body;
    std::string disposition;

    Json json() const { return Json::parse(body); }
    std::string error() const { return json().value("error", std::string()); }
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out)
{
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* out)
{
    const std::string line(data, size * count);
    if (line.rfind("Content-Disposition:", 0) == 0)
        *static_cast<std::string*>(out) = line;
    return size * count;
}

// A browser: keeps its session cookie and sends the request marker; each request runs on a worker
// thread while this thread pumps the window's events, as a real browser would wait.
class Browser
{
public:
    explicit Browser(unsigned short port) : base_("http://127.0.0.1:" + std::to_string(port)), curl_(curl_easy_init())
    {
        curl_easy_setopt(curl_, CURLOPT_COOKIEFILE, "");
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 30L);
    }
    ~Browser() { curl_easy_cleanup(curl_); }

    Reply get(const std::string& path) { return send(path, std::nullopt); }
    Reply post(const std::string& path, const Json& body) { return send(path, body.dump()); }

    // Polls the state until `done` holds for it.
    Json state_until(const std::function<bool(const Json&)>& done)
    {
        Json state;
        EXPECT_TRUE(wait_for([&] {
            state = get("/api/state").json();
            return done(state);
        }));
        return state;
    }

private:
    Reply send(const std::string& path, const std::optional<std::string>& body)
    {
        std::future<Reply> answer = std::async(std::launch::async, [this, path, body] {
            Reply reply;
            curl_slist* headers = nullptr;
            headers = curl_slist_append(headers, "X-Hopwatch: 1");
            headers = curl_slist_append(headers, "Content-Type: application/json");
            const std::string url = base_ + path;
            curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
            if (body)
            {
                curl_easy_setopt(curl_, CURLOPT_POST, 1L);
                curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body->c_str());
                curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
            }
            curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
            curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply.body);
            curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, collect_header);
            curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &reply.disposition);
            const CURLcode code = curl_easy_perform(curl_);
            curl_slist_free_all(headers);
            if (code != CURLE_OK)
                throw std::runtime_error(curl_easy_strerror(code));
            curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
            return reply;
        });
        wait_for([&] { return answer.wait_for(0ms) == std::future_status::ready; }, 40000);
        return answer.get();
    }

    std::string base_;
    CURL* curl_;
};

class BridgeTest : public WindowTest
{
protected:
    // A window whose settings file turns the web server on, with a login, on a free loopback port.
    App& make_served(const FakeCommands& commands = {}, std::chrono::milliseconds request_wait = 15s)
    {
        const Json settings = {{"webserver",
                                {{"enabled", true},
                                 {"https", false},
                                 {"force_https", false},
                                 {"http_port", 0},
                                 {"password_hash", password_hash(PASSWORD, ITERATIONS)}}}};
        write_settings(settings);
        AppOptions options = WindowTest::options(commands.make());
        use_fake_ping(options, net_, 50ms);
        options.services = [request_wait](ServicesOptions& services) {
            services.request_wait = request_wait;
            services.web.pbkdf2_iterations = ITERATIONS;
            services.web.allow_any_port = true;
        };
        App& app = make(std::move(options));
        EXPECT_TRUE(wait_for([&] { return app.services().server() != nullptr; }));
        return app;
    }

    void write_settings(const Json& settings)
    {
        fs::create_directories(settings_path().parent_path());
        std::ofstream(settings_path()) << settings.dump();
    }

    Browser signed_in_browser()
    {
        Browser browser(app_->services().server()->ports().at(0));
        const Reply login = browser.post("/api/login", {{"username", "admin"}, {"password", PASSWORD}});
        EXPECT_EQ(login.status, 200) << login.body;
        return browser;
    }

    static Json start_data(const std::string& destinations, const std::string& operation = "trace")
    {
        return {{"destinations", destinations}, {"operation", operation}, {"port", "443"},
                {"public_info", false},         {"trace_all_ips", false}, {"enable_tracert", true},
                {"enable_tracetcp", true}};
    }

    FakeNetwork net_;
};

TEST_F(BridgeTest, ABrowserRunsATraceAndAPingAndDownloadsTheReport)
{
    make_served();
    Browser browser = signed_in_browser();
    Browser stranger(app_->services().server()->ports().at(0));
    EXPECT_EQ(stranger.get("/api/state").status, 401);

    const Json idle = browser.get("/api/state").json();
    EXPECT_EQ(idle.at("running"), false);
    EXPECT_EQ(idle.at("webserver").at("password_set"), true);
    EXPECT_EQ(idle.at("server_error"), "");

    // Options that the request leaves out keep the window's value.
    ui(*app_).nslookup_box->setChecked(false);
    const Reply started = browser.post("/api/start", start_data("  192.0.2.7  "));
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(started.json(), Json::object());
    EXPECT_EQ(utf8(ui(*app_).targets->toPlainText()), "192.0.2.7");
    EXPECT_FALSE(ui(*app_).nslookup_box->isChecked());

    const Json traced = browser.state_until([](const Json& state) { return state.at("running") == false; });
    EXPECT_EQ(traced.at("operation"), "trace");
    EXPECT_NE(traced.at("run_id"), "");
    EXPECT_NE(traced.at("status").get<std::string>().find("Saved: "), std::string::npos) << traced.at("status");
    EXPECT_NE(traced.at("outputs").at("left").get<std::string>().find("192.0.2.7"), std::string::npos);
    EXPECT_EQ(traced.at("outputs").at("left"), utf8(ui(*app_).outputs.at("left")->toPlainText()));

    const Reply report = browser.get("/api/report");
    EXPECT_EQ(report.status, 200);
    EXPECT_EQ(report.body, app_->report_text());
    EXPECT_NE(report.disposition.find(traced.at("filename").get<std::string>()), std::string::npos)
        << report.disposition;

    // A ping; while it runs everything that would change destinations or folder is refused.
    ASSERT_EQ(browser.post("/api/start", start_data("192.0.2.8", "ping")).status, 200);
    const Json pinging =
        browser.state_until([](const Json& state) { return state.at("running") == true && !state.at("ping").empty(); });
    EXPECT_EQ(pinging.at("operation"), "ping");
    for (const auto& [route, body] :
         std::vector<std::pair<std::string, Json>>{{"/api/start", start_data("192.0.2.9")},
                                                   {"/api/import", {{"content", ""}}},
                                                   {"/api/folder", {{"path", root_.string()}}}})
    {
        SCOPED_TRACE(route);
        const Reply refused = browser.post(route, body);
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(refused.error(), RUNNING);
    }
    EXPECT_EQ(browser.post("/api/stop", Json::object()).status, 200);
    const Json stopped = browser.state_until([](const Json& state) { return state.at("running") == false; });
    EXPECT_EQ(stopped.at("operation"), "ping");
    EXPECT_EQ(browser.post("/api/stop", Json::object()).json(), Json::object()) << "stop while idle is no failure";

    // The saved report comes back in as an upload.
    const std::string saved = read_file(app_->controller().last_report());
    ui(*app_).targets->setPlainText("something else");
    const std::string content = QByteArray::fromStdString(saved).toBase64().toStdString();
    const Reply imported = browser.post("/api/import", {{"content", content}});
    ASSERT_EQ(imported.status, 200) << imported.body;
    EXPECT_EQ(utf8(ui(*app_).targets->toPlainText()), imported.json().at("destinations").get<std::string>());
    EXPECT_NE(app_->status().indexOf("browser upload"), -1) << utf8(app_->status());
    EXPECT_EQ(browser.post("/api/import", {{"content", content + "!"}}).status, 400);
}

TEST_F(BridgeTest, ABrowserStartsAPingWithEveryHopAndReadsOneHopEntryPerDestination)
{
    make_served();
    Browser browser = signed_in_browser();
    EXPECT_EQ(browser.get("/api/state").json().at("every_hop"), false) << "off by default";
    std::string many;
    for (std::size_t n = 1; n <= MAX_HOP_DESTINATIONS + 1; ++n)
        many += "192.0.2." + std::to_string(n) + "\n";
    Json data = start_data(many, "ping");
    data["every_hop"] = true;
    const Reply refused = browser.post("/api/start", data);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.error(), std::string(TOO_MANY_HOP_DESTINATIONS));

    data["destinations"] = "192.0.2.8, 192.0.2.9";
    ASSERT_EQ(browser.post("/api/start", data).status, 200);
    const Json pinging = browser.state_until(
        [](const Json& state) { return state.at("running") == true && state.at("hops").size() == 2; });
    EXPECT_EQ(pinging.at("every_hop"), true);
    EXPECT_EQ(pinging.at("hops").at(0).at("host"), "192.0.2.8");
    EXPECT_EQ(pinging.at("hops").at(1).at("host"), "192.0.2.9");
    EXPECT_TRUE(named<QCheckBox>(*app_, "every_hop_box")->isChecked()) << "the window's box follows the request";
    EXPECT_EQ(browser.post("/api/stop", Json::object()).status, 200);
    browser.state_until([](const Json& state) { return state.at("running") == false; });

    // A ping without it has no hop part.
    data["every_hop"] = false;
    ASSERT_EQ(browser.post("/api/start", data).status, 200);
    const Json plain =
        browser.state_until([](const Json& state) { return state.at("running") == true && !state.at("ping").empty(); });
    EXPECT_EQ(plain.at("hops"), Json::array());
    EXPECT_EQ(browser.post("/api/stop", Json::object()).status, 200);
    browser.state_until([](const Json& state) { return state.at("running") == false; });
}

TEST_F(BridgeTest, FolderTakesAnAbsolutePathAndSavesTheReportLeftUnsaved)
{
    FakeCommands hanging;
    hanging.hanging = {"192.0.2.7"};
    make_served(hanging);
    Browser browser = signed_in_browser();
    ASSERT_EQ(browser.post("/api/start", start_data("192.0.2.7")).status, 200);
    // The folder turns into a file while the trace runs: its report cannot be saved there.
    const fs::path folder = app_->output_folder();
    fs::rename(folder, root_ / "moved-away");
    std::ofstream(folder) << "x";
    ASSERT_EQ(browser.post("/api/stop", Json::object()).status, 200);
    browser.state_until([](const Json& state) { return state.at("running") == false; });
    ASSERT_TRUE(app_->controller().unsaved_report());

    const Reply relative = browser.post("/api/folder", {{"path", "reports/elsewhere"}});
    EXPECT_EQ(relative.status, 400);
    EXPECT_EQ(relative.error(), "Enter an absolute folder path on the Hopwatch computer.");

    const fs::path chosen = root_ / "chosen";
    const Reply moved = browser.post("/api/folder", {{"path", chosen.string()}});
    ASSERT_EQ(moved.status, 200) << moved.body;
    EXPECT_FALSE(app_->controller().unsaved_report());
    EXPECT_EQ(app_->controller().last_report().parent_path(), chosen);
    EXPECT_TRUE(fs::exists(app_->controller().last_report()));
    EXPECT_EQ(utf8(app_->status()), "Report saved: " + path_to_utf8(app_->controller().last_report()));
    EXPECT_EQ(load_settings().at("output_folder"), chosen.string());
}

TEST_F(BridgeTest, SettingsThatCannotWorkLeaveTheFileAsItWas)
{
    make_served();
    Browser browser = signed_in_browser();
    const std::string before = read_file(settings_path());
    const Reply refused = browser.post(
        "/api/settings", {{"webserver", {{"enabled", true}, {"http_port", 7464}}},
                          {"startup", {{"windows_startup", false}, {"tray", false}, {"start_hidden", true}}}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.error(), "Enable the system tray before starting hidden.");
    EXPECT_EQ(read_file(settings_path()), before);
}

TEST_F(BridgeTest, TheQueueIsBoundedAndAWaiterGivesUp)
{
    make_served({}, 300ms);
    const Bridge bridge = app_->services().bridge_function();
    // This thread does not pump events now, so no tick can take requests off the queue.
    std::vector<std::future<std::string>> waiting;
    for (std::size_t n = 0; n < DesktopServices::QUEUE_CAPACITY; ++n)
        waiting.push_back(std::async(std::launch::async, [bridge, n] {
            try
            {
                bridge("folder", {{"path", "/queued/" + std::to_string(n)}});
                return std::string("ran");
            }
            catch (const UserError& error)
            {
                return std::string(error.what());
            }
        }));
    while (app_->services().queued() < DesktopServices::QUEUE_CAPACITY &&
           waiting.back().wait_for(1ms) != std::future_status::ready)
    {}
    try
    {
        bridge("show", {});
        ADD_FAILURE() << "a 33rd request was queued";
    }
    catch (const UserError& error)
    {
        EXPECT_STREQ(error.what(), "Application is busy. Retry shortly.");
    }
    for (std::future<std::string>& answer : waiting)
        EXPECT_EQ(answer.get(), "Desktop is busy. Retry shortly.");
    const fs::path folder = app_->output_folder();
    // The next ticks find every request given up and drop them unrun.
    ASSERT_TRUE(wait_for([&] { return app_->services().queued() == 0; }));
    EXPECT_EQ(app_->output_folder(), folder);
}

TEST_F(BridgeTest, ExitClosesTheWindowAndTheBridge)
{
    make_served();
    const Bridge bridge = app_->services().bridge_function();
    // The tray's Exit: answered once the window has quit.
    std::future<Json> exit = std::async(std::launch::async, [bridge] { return bridge("exit", {}); });
    ASSERT_TRUE(wait_for([&] { return exit.wait_for(0ms) == std::future_status::ready; }));
    EXPECT_EQ(exit.get(), Json::object());
    EXPECT_TRUE(app_->window_destroyed());
    for (const char* action : {"state", "report", "start"})
    {
        SCOPED_TRACE(action);
        try
        {
            bridge(action, {});
            ADD_FAILURE() << "answered after exit";
        }
        catch (const UserError& error)
        {
            EXPECT_STREQ(error.what(), "Application is closing.");
        }
    }
}

TEST_F(BridgeTest, AServerThatCannotStartIsShownAndTheWindowGoesOn)
{
    // Another listener holds the port.
    WebServerOptions any_port;
    any_port.allow_any_port = true;
    WebServer holder(Json{{"enabled", true}, {"https", false}, {"http_port", 0}}, Bridge{}, root_, root_, any_port);
    holder.start();
    const unsigned short taken = holder.ports().at(0);
    write_settings({{"webserver", {{"enabled", true}, {"https", false}, {"http_port", taken}}}});
    App& app = make(WindowTest::options());
    ASSERT_TRUE(wait_for([&] { return !app.services().error().empty(); }));
    const std::string error = app.services().error();
    EXPECT_EQ(error.rfind("Web server could not start: ", 0), 0u) << error;
    EXPECT_EQ(utf8(app.status()), error);
    EXPECT_FALSE(app.window_destroyed());
}

// Shows each message as a box that stays open until `closes` says so (or five seconds pass), pumping
// events meanwhile as a modal box does; records whether `closes` held by then.
class LingeringDialogs : public RecordingDialogs
{
public:
    LingeringDialogs(DialogLog& log, std::function<bool()> closes, std::vector<bool>& closed_in_time)
        : RecordingDialogs(log), closes_(std::move(closes)), closed_in_time_(closed_in_time)
    {}

    void message(MessageKind kind, const QString& title, const QString& text) override
    {
        RecordingDialogs::message(kind, title, text);
        closed_in_time_.push_back(wait_for(closes_, 5000));
    }

private:
    std::function<bool()> closes_;
    std::vector<bool>& closed_in_time_;
};

TEST_F(BridgeTest, OpenFolderAnswersBeforeItsFailureIsShownOnThisComputer)
{
    std::future<Json> answer;
    std::vector<bool> answered_while_open;
    // A folder that cannot be made: a file stands where its parent should be.
    std::ofstream(root_ / "file") << "x";
    write_settings({{"webserver", {{"enabled", false}}}});
    AppOptions options = WindowTest::options();
    options.dialogs = std::make_unique<LingeringDialogs>(
        dialogs_, [&] { return answer.valid() && answer.wait_for(0ms) == std::future_status::ready; },
        answered_while_open);
    make(std::move(options));
    app_->set_output_folder(root_ / "file" / "reports");
    const Bridge bridge = app_->services().bridge_function();
    answer = std::async(std::launch::async, [bridge] { return bridge("open_folder", {}); });
    ASSERT_TRUE(wait_for([&] { return !answered_while_open.empty(); }));
    EXPECT_EQ(answered_while_open, std::vector<bool>{true}) << "the browser waited for the box on this computer";
    EXPECT_EQ(answer.get(), Json::object());
    EXPECT_EQ(dialogs_.shown.at(0).title, "Could not open Output Folder");
}

} // namespace
} // namespace hopwatch::test
