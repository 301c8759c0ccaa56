// The window and `serve` are two hosts of one run panel: the same requests and the same runs leave the
// same status line, lane statuses, pane texts and snapshot in both, and the window's widgets show it.
#include "fake_ping.h"
#include "window_fixture.h"
#include "window_widgets.h"

#include "cli/serve_host.h"
#include "settings/settings.h"

#include <QByteArray>
#include <QDeadlineTimer>

#include <fstream>
#include <regex>
#include <sstream>

namespace hopwatch::test
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both hosts start from these web settings: SetUp writes them to the settings file, and serve_host
// passes the same object to its services. Port 0 leaves the choice of a free port to the system,
// so the two servers can run side by side in one process. Both hosts set allow_any_port to go with
// it.
const Json WEB = {{"enabled", true}, {"https", false}, {"http_port", 0}, {"bind", "127.0.0.1"}};

// One host as a browser meets it: its requests, its snapshot, and its own way of handling the runs' events.
struct Host
{
    std::string name;
    fs::path root;
    std::function<Json(const std::string&, const Json&)> request;
    std::function<Json()> state;
    // Returns whether the condition held before the wait gave up. The condition may be called
    // again after it has held, so it must stay true once it is.
    std::function<bool(const std::function<bool()>&)> run_until;
};

// The snapshot with this host's folder and the clock's readings put in words, and without the fields
// that name one run.
std::string comparable(const std::string& given, const Host& host)
{
    std::string text = given;
    const std::string root = host.root.string();
    // The search resumes where the placeholder was put in, which works because a real root path
    // does not occur inside the placeholder.
    for (std::size_t at = text.find(root); at != std::string::npos; at = text.find(root, at))
        text.replace(at, root.size(), "<root>");
    // Full timestamps go first. If bare times were replaced before them, the date in front would
    // stay behind and differ between runs. The optional separators let 12:34:56, 12-34-56 and
    // 123456 all match after a date.
    text =
        std::regex_replace(text, std::regex(R"(\d{4}-\d{2}-\d{2}[ T_]\d{2}[-:.]?\d{2}[-:.]?\d{2}(\.\d+)?)"), "<when>");
    return std::regex_replace(text, std::regex(R"(\d{2}:\d{2}:\d{2}(\.\d+)?)"), "<time>");
}

// Takes the snapshot by value, so erasing fields leaves the caller's copy whole for the later
// widget checks. Failure texts are already strings and go straight to the overload above.
std::string comparable(Json state, const Host& host)
{
    state.erase("run_id");
    state.erase("filename");
    // Each host makes its own random scrape token, when its server starts.
    if (state.contains("webserver"))
        state["webserver"].erase("scrape_token");
    // Indented output puts each field on its own line, which makes a mismatch between the hosts
    // easier to find.
    return comparable(state.dump(1), host);
}

// An empty result means the request went through. Steps rely on this to decide whether to go on
// waiting for a run.
std::string failure_of(const Host& host, const std::string& action, const Json& data)
{
    try
    {
        host.request(action, data);
    }
    catch (const std::exception& error)
    {
        return error.what();
    }
    return {};
}

class HostsTest : public WindowTest
{
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        // Written before either host is made, so the file is there when the window starts. The
        // folder has to exist first, because ofstream does not create it.
        fs::create_directories(settings_path().parent_path());
        std::ofstream(settings_path()) << Json{{"check_updates", false}, {"webserver", WEB}}.dump();
    }

    void TearDown() override
    {
        // Taken down in the reverse order of building: the services hold a reference to the serve
        // host, and the host holds one to the controller.
        serve_services_.reset();
        serve_.reset();
        serve_controller_.reset();
        WindowTest::TearDown();
    }

    Host window_host()
    {
        AppOptions given = options();
        // The hour must match ping_interval in serve_host, or the two hosts would collect
        // different numbers of samples.
        use_fake_ping(given, net_, 1h);
        given.services = [](ServicesOptions& services) { services.web.allow_any_port = true; };
        App& app = make(std::move(given));
        Host host{"window", root_ / "w", {}, {}, {}};
        host.request = [&app](const std::string& action, const Json& data) {
            return app.services().action(action, data);
        };
        host.state = [&app] {
            // Ticks the services before reading, as the serve host does, so both snapshots are
            // taken at the same point of their cycle.
            app.services().tick();
            return *app.services().state();
        };
        host.run_until = [](const std::function<bool()>& condition) { return wait_for(condition); };
        return host;
    }

    Host serve_host()
    {
        OperationSeams seams;
        seams.commands = FakeCommands{}.make();
        // An empty reason means TCP traceroute is available, so the trace step can run with
        // enable_tracetcp on.
        seams.tcp_traceroute_missing = [] { return std::string(); };
        seams.probe_factory = [](const std::string& address) { return std::make_unique<FakeProbe>(address); };
        // Names resolve to themselves, so the test needs no DNS.
        seams.resolver = [](const std::string& host) { return host; };
        seams.ping_collector = [this](TextSink sink, std::shared_ptr<Event> stop) -> std::unique_ptr<PingCollector> {
            return std::make_unique<FakeCollector>(net_, std::move(sink), std::move(stop));
        };
        seams.ping_interval = 1h;
        serve_controller_ = std::make_unique<OperationController>(std::move(seams));
        const Json settings = {{"output_folder", (root_ / "reports").string()}};
        serve_ = std::make_unique<ServeHost>(*serve_controller_, settings, serve_log_);
        ServicesOptions options;
        options.settings_path = settings_path();
        options.web.allow_any_port = true;
        serve_services_ = std::make_unique<DesktopServices>(*serve_, Json{{"check_updates", false}, {"webserver", WEB}},
                                                            std::move(options));
        // The services are constructed on top of the host, so the host can only be given them
        // afterwards.
        serve_->attach(*serve_services_);
        Host host{"serve", root_ / "s", {}, {}, {}};
        host.request = [this](const std::string& action, const Json& data) {
            return serve_services_->action(action, data);
        };
        host.state = [this] {
            serve_services_->tick();
            return *serve_services_->state();
        };
        host.run_until = [this](const std::function<bool()>& condition) {
            // Nothing else drives this host's runs while the test waits, so the loop polls for
            // them itself, for up to 20 seconds. The condition is checked once more at the end, so
            // one met during the last poll still counts.
            const QDeadlineTimer deadline(20000);
            while (!condition() && !deadline.hasExpired())
                serve_->poll(10ms);
            return condition();
        };
        return host;
    }

    // Declared first and so destroyed last: the serve controller's collector factory reaches it
    // through the fixture. Both hosts' pings are given this one network.
    FakeNetwork net_;
    std::ostringstream serve_log_;
    std::unique_ptr<OperationController> serve_controller_;
    std::unique_ptr<ServeHost> serve_;
    std::unique_ptr<DesktopServices> serve_services_;
};

Json trace_request(const std::string& destinations)
{
    return {{"destinations", destinations}, {"port", "443"},          {"public_info", false},
            {"trace_all_ips", false},       {"enable_tracert", true}, {"enable_tracetcp", true}};
}

struct Step
{
    const char* name;
    // Run against a host; returns the request's failure, or nothing.
    std::function<std::string(const Host&)> run;
    // How the status line starts afterwards, and how the failure does.
    std::string status;
    // Both are compared as prefixes, because what follows may be a path or system text. An empty
    // prefix accepts any text, leaving only the comparison between the hosts.
    std::string failure;
};

TEST_F(HostsTest, WindowAndServeShowTheSameForTheSameRequestsAndRuns)
{
    net_.gateway = std::nullopt;
    const std::string report = "> nslookup example.test\n> tracert -d -w 3000 example.test\n";
    const auto folder = [](const std::string& sub) {
        // The inner lambda copies sub because it outlives this call. The path is built from the
        // host's own root, so the two hosts never write into the same folder.
        return [sub](const Host& host) { return failure_of(host, "folder", {{"path", (host.root / sub).string()}}); };
    };
    const auto ended = [](const Host& host) {
        return host.run_until([&] { return host.state().at("running") == false; }) ? std::string()
                                                                                   : std::string("still running");
    };
    // With an hour between probes, a ping sends exactly one before it is stopped.
    const auto first_sample = [](const Host& host) {
        // The condition keeps a reference to the host, so it is only for use within the step that
        // asked for it.
        return [&host] {
            return host.state().at("status") == "Ping running \xE2\x80\x94 Stop Ping saves the complete output.";
        };
    };
    // The steps build on each other and their order matters. The refused start leaves an unusable
    // output folder that "folder again" replaces, and the failed save leaves the unsaved report
    // that the last step rescues.
    const std::vector<Step> steps = {
        {"folder", folder("reports"), "Output Folder: ", ""},
        {"import",
         [&](const Host& host) {
             return failure_of(host, "import",
                               {{"content", QByteArray::fromStdString(report).toBase64().toStdString()}});
         },
         "Imported destinations and settings from browser upload. Ready to start.", ""},
        {"refused start",
         [](const Host& host) {
             std::ofstream(host.root / "plain-file") << "x";
             // A folder cannot be created below a plain file. The result of this request is
             // dropped: the step is about the start that follows, which must fail and leave the
             // status line on the output folder.
             failure_of(host, "folder", {{"path", (host.root / "plain-file" / "reports").string()}});
             return failure_of(host, "start", trace_request("192.0.2.1"));
         },
         "Output Folder: ", "filesystem error: cannot create directories: Not a directory"},
        {"folder again", folder("reports"), "Output Folder: ", ""},
        {"trace",
         [&](const Host& host) {
             const std::string refused = failure_of(host, "start", trace_request("192.0.2.1, 192.0.2.2"));
             return refused.empty() ? ended(host) : refused;
         },
         "Finished (0 command errors/skips). Saved: ", ""},
        {"ping",
         [&](const Host& host) {
             Json ping = trace_request("192.0.2.7");
             ping["operation"] = "ping";
             const std::string refused = failure_of(host, "start", ping);
             if (!refused.empty())
                 return refused;
             // Stopping before the first sample would let the reports differ by timing; after it,
             // both hosts hold exactly one.
             host.run_until(first_sample(host));
             const std::string stop = failure_of(host, "stop", Json::object());
             return stop + ended(host);
         },
         "Stopped (0 command errors/skips). Saved: ", ""},
        {"stopped ping whose save fails",
         [&](const Host& host) {
             Json ping = trace_request("192.0.2.8");
             ping["operation"] = "ping";
             const std::string refused = failure_of(host, "start", ping);
             if (!refused.empty())
                 return refused;
             host.run_until(first_sample(host));
             // The folder turns into a file under the run, so the report cannot be saved.
             fs::rename(host.root / "reports", host.root / "reports-gone");
             // This has to wait until the run is under way, since a start refuses a folder it
             // cannot create. The plain file also keeps the save from simply making the folder
             // again.
             std::ofstream(host.root / "reports") << "x";
             const std::string stop = failure_of(host, "stop", Json::object());
             return stop + ended(host);
         },
         "Stopped. Save failed: ", ""},
        {"unsaved report into a new folder", folder("rescued"), "Report saved: ", ""},
    };

    Host window = window_host();
    Host serve = serve_host();
    for (const fs::path& root : {window.root, serve.root})
        fs::create_directories(root);
    App& app = *app_;
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.name);
        const std::string serve_failure = step.run(serve);
        const std::string window_failure = step.run(window);
        EXPECT_EQ(comparable(window_failure, window), comparable(serve_failure, serve));
        // Only serve is checked against the expected text, here and for the status; equality with
        // the window carries the result over.
        EXPECT_EQ(serve_failure.substr(0, step.failure.size()), step.failure);
        // Read before the widgets, since reading ticks the services and the widgets are compared
        // with this very snapshot.
        const Json window_state = window.state();
        const Json serve_state = serve.state();
        EXPECT_EQ(comparable(window_state, window), comparable(serve_state, serve));
        EXPECT_EQ(serve_state.at("status").get<std::string>().substr(0, step.status.size()), step.status);

        // The window's widgets show the panel.
        const WindowWidgets widgets = ui(app);
        EXPECT_EQ(widgets.status_label->text().toStdString(), window_state.at("status"));
        for (const char* lane : {"info", "left", "right"})
        {
            EXPECT_EQ(widgets.lane_status.at(lane)->text().toStdString(), window_state.at("lane_status").at(lane));
            EXPECT_EQ(widgets.outputs.at(lane)->toPlainText().toStdString(), window_state.at("outputs").at(lane));
        }
        EXPECT_EQ(widgets.targets->toPlainText().toStdString(), window_state.at("destinations"));
    }
    // The run whose save failed was saved into the new folder by both.
    EXPECT_EQ(std::distance(fs::directory_iterator(window.root / "rescued"), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(serve.root / "rescued"), fs::directory_iterator()), 1);
}

} // namespace
} // namespace hopwatch::test
