// The bridge and its actions against a recording host, without a window: the queue, the snapshot,
// the checks and their order, the settings apply.
#include "common/base64.h"
#include "common/user_error.h"
#include "services/desktop_services.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <thread>
#include <vector>

namespace hopwatch
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RecordingHost : public ServicesHost
{
public:
    const OperationController& controller() const override { return controller_; }
    bool closing() const override { return closing_; }
    HostView view(bool with_panes) const override
    {
        HostView view;
        view.destinations = "example.test";
        view.port = "443";
        view.status = "Ready";
        view.lane_status = {"Ready", "Ready", "Ready"};
        if (with_panes)
        {
            view.outputs = {"info text", "left text", "right text"};
            view.ping = Json{{"left", Json::object()}};
        }
        return view;
    }
    fs::path output_folder() const override { return folder; }
    bool trace_all_ips() const override { return false; }
    void show_window() override { calls.push_back("show"); }
    void quit_application() override
    {
        calls.push_back("quit");
        closing_ = true;
        services->shutdown();
    }
    void stop() override { calls.push_back("stop"); }
    void start(const StartFields& fields, const std::optional<std::string>&) override
    {
        calls.push_back("start " + fields.destinations);
    }
    void apply_import(const Json& imported, const std::string& source) override
    {
        calls.push_back("import " + source + " " + imported.value("destinations", std::string()));
    }
    void adopt_output_folder(const fs::path& adopted) override { calls.push_back("folder " + adopted.string()); }
    void open_output_folder() override { calls.push_back("open_folder"); }
    void install_capture_driver() override { calls.push_back("install"); }
    void show_status(const std::string& text) override { statuses.push_back(text); }
    void configure_tray(const Json&) override {}
    void schedule(std::chrono::milliseconds, std::function<void()> task) override { tasks.push_back(std::move(task)); }

    OperationController controller_;
    bool closing_ = false;
    fs::path folder = "/reports";
    DesktopServices* services = nullptr;
    std::vector<std::string> calls;
    std::vector<std::string> statuses;
    std::vector<std::function<void()>> tasks;
};

struct Saved
{
    fs::path folder;
    Json extra;
};

class DesktopServicesTest : public testing::Test
{
protected:
    DesktopServices& make(const Json& preferences = Json::object(), std::chrono::milliseconds wait = 15s)
    {
        ServicesOptions options;
        options.settings_path = fs::path(::testing::TempDir()) / "services-settings" / "settings.json";
        options.request_wait = wait;
        options.web.allow_any_port = true;
        options.save = [this](const fs::path& folder, bool, const Json& extra) -> std::optional<std::string> {
            if (save_fails)
                throw std::runtime_error("disk full");
            saves.push_back({folder, extra});
            return std::nullopt;
        };
        services_ = std::make_unique<DesktopServices>(host_, preferences, std::move(options));
        host_.services = services_.get();
        return *services_;
    }

    // Calls the bridge on another thread and waits until the request is in the queue.
    std::future<Json> queue(const std::string& action, const Json& data = Json::object())
    {
        const std::size_t before = services_->queued();
        std::future<Json> answer =
            std::async(std::launch::async, [this, action, data] { return services_->bridge(action, data); });
        while (services_->queued() == before && answer.wait_for(1ms) != std::future_status::ready)
        {}
        return answer;
    }

    std::string failure(const std::string& action, const Json& data = Json::object())
    {
        try
        {
            services_->action(action, data);
        }
        catch (const std::exception& error)
        {
            return error.what();
        }
        return "(no failure)";
    }

    RecordingHost host_;
    std::vector<Saved> saves;
    bool save_fails = false;
    std::unique_ptr<DesktopServices> services_;
};

// Runs ticks on this thread until the future is ready.
template <class T> T tick_until_ready(DesktopServices& services, std::future<T>& answer)
{
    while (answer.wait_for(5ms) != std::future_status::ready)
        services.tick();
    return answer.get();
}

TEST_F(DesktopServicesTest, SnapshotIsEmptyBeforeTheFirstTickThenHasEveryFieldInOrder)
{
    DesktopServices& services = make();
    EXPECT_EQ(*services.state(), Json::object());
    EXPECT_EQ(services.bridge("state", {}), Json::object());

    services.tick();
    const std::shared_ptr<const Json> first = services.state();
    std::vector<std::string> keys;
    for (const auto& [key, value] : first->items())
        keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{
                  "destinations",     "port",           "public_info",     "trace_all_ips",   "include_local_info",
                  "include_nslookup", "enable_tracert", "enable_tracetcp", "running",         "operation",
                  "run_id",           "ping",           "filename",        "npcap_installed", "remote",
                  "update_status",    "check_updates",  "output_folder",   "status",          "outputs",
                  "lane_status",      "webserver",      "startup",         "server_error"}));
    EXPECT_EQ(first->at("operation"), "trace");
    EXPECT_EQ(first->at("run_id"), "");
    // No web server and no cloud link: nobody reads the panes, so they are not copied.
    EXPECT_EQ(first->at("outputs"), Json::object());
    EXPECT_EQ(first->at("ping"), Json::object());
    EXPECT_EQ(first->at("lane_status"), (Json{{"info", "Ready"}, {"left", "Ready"}, {"right", "Ready"}}));
    EXPECT_EQ(first->at("remote").size(), 5u);
    EXPECT_FALSE(first->at("webserver").contains("password_hash"));
    EXPECT_EQ(first->at("webserver").at("password_set"), false);

    // The next tick swaps in a new map; a reader's copy stays as it was.
    services.tick();
    EXPECT_NE(services.state().get(), first.get());
    EXPECT_EQ(first->at("destinations"), "example.test");
}

TEST_F(DesktopServicesTest, SettingsFromThePreferencesOverlayTheDefaults)
{
    DesktopServices& services =
        make(Json{{"webserver", {{"enabled", true}, {"http_port", 0}, {"https", false}, {"password_hash", "x:y"}}},
                  {"startup", {{"tray", true}}},
                  {"check_updates", "yes"}});
    EXPECT_EQ(services.config().at("http_port"), 0);
    EXPECT_EQ(services.config().at("bind"), "127.0.0.1");
    EXPECT_EQ(services.startup(), (Json{{"windows_startup", false}, {"tray", true}, {"start_hidden", false}}));
    // Only a real true turns the update check on.
    EXPECT_FALSE(services.update_enabled());
    services.tick();
    const Json state = *services.state();
    EXPECT_EQ(state.at("webserver").at("password_set"), true);
    EXPECT_EQ(state.at("outputs").at("left"), "left text");
}

TEST_F(DesktopServicesTest, AQueuedActionRunsOnTheNextTickAndAnswersItsCaller)
{
    make();
    std::future<Json> answer = queue("show");
    EXPECT_EQ(tick_until_ready(*services_, answer), Json::object());
    EXPECT_EQ(host_.calls, std::vector<std::string>{"show"});

    std::future<Json> refused = queue("no_such_action");
    EXPECT_THROW(
        {
            try
            {
                tick_until_ready(*services_, refused);
            }
            catch (const UserError& error)
            {
                EXPECT_STREQ(error.what(), "Unknown action.");
                throw;
            }
        },
        UserError);
}

TEST_F(DesktopServicesTest, AFullQueueRefusesAtOnceAndShutdownAnswersTheWaiters)
{
    make();
    std::vector<std::future<Json>> waiting;
    for (std::size_t n = 0; n < DesktopServices::QUEUE_CAPACITY; ++n)
        waiting.push_back(queue("show"));
    ASSERT_EQ(services_->queued(), DesktopServices::QUEUE_CAPACITY);
    std::string message;
    try
    {
        services_->bridge("show", {});
    }
    catch (const UserError& error)
    {
        message = error.what();
    }
    EXPECT_EQ(message, "Application is busy. Retry shortly.");

    services_->shutdown();
    std::size_t closing = 0;
    for (std::future<Json>& answer : waiting)
    {
        try
        {
            answer.get();
        }
        catch (const UserError& error)
        {
            closing += std::string(error.what()) == "Application is closing.";
        }
    }
    EXPECT_EQ(closing, DesktopServices::QUEUE_CAPACITY);
    EXPECT_TRUE(host_.calls.empty());
}

TEST_F(DesktopServicesTest, ARequestThatWaitedPastTheBoundIsDroppedUnrun)
{
    make(Json::object(), 20ms);
    try
    {
        services_->bridge("show", {});
        FAIL() << "the request was answered without a tick";
    }
    catch (const UserError& error)
    {
        EXPECT_STREQ(error.what(), "Desktop is busy. Retry shortly.");
    }
    services_->tick();
    EXPECT_TRUE(host_.calls.empty());
}

TEST_F(DesktopServicesTest, ExitEndsTheTicksAndTheBridgeSaysItIsClosing)
{
    make();
    std::future<Json> exit = queue("exit");
    std::future<Json> after = queue("show");
    while (exit.wait_for(5ms) != std::future_status::ready)
        services_->tick();
    EXPECT_EQ(exit.get(), Json::object());
    EXPECT_TRUE(services_->closed());
    // The tick returned right after the exit: the next request was answered by the shutdown, unrun.
    EXPECT_THROW(after.get(), UserError);
    EXPECT_EQ(host_.calls, std::vector<std::string>{"quit"});
    host_.tasks.clear();
    services_->tick();
    EXPECT_TRUE(host_.tasks.empty()) << "a closed bridge schedules no further tick";
    for (const char* action : {"state", "report", "show"})
    {
        SCOPED_TRACE(action);
        try
        {
            services_->bridge(action, {});
            ADD_FAILURE() << "answered after closing";
        }
        catch (const UserError& error)
        {
            EXPECT_STREQ(error.what(), "Application is closing.");
        }
    }
}

TEST_F(DesktopServicesTest, TheExitSignalQuitsInTheTick)
{
    std::atomic<bool> raised = false;
    ServicesOptions options;
    options.exit_requested = [&raised] { return raised.load(); };
    services_ = std::make_unique<DesktopServices>(host_, Json::object(), std::move(options));
    host_.services = services_.get();
    services_->tick();
    EXPECT_TRUE(host_.calls.empty());
    raised = true;
    services_->tick();
    EXPECT_EQ(host_.calls, std::vector<std::string>{"quit"});
    EXPECT_TRUE(services_->closed());
}

TEST_F(DesktopServicesTest, ActionsCheckTheirDataInOrder)
{
    make();
    const Json base = {{"destinations", "example.test"},
                       {"public_info", true},
                       {"trace_all_ips", false},
                       {"enable_tracert", true},
                       {"enable_tracetcp", false}};
    const auto with = [&](const char* key, const Json& value) {
        Json data = base;
        data[key] = value;
        return data;
    };
    Json without_destinations = base;
    without_destinations.erase("destinations");
    Json without_tracert = base;
    without_tracert.erase("enable_tracert");
    const struct
    {
        const char* name;
        const char* action;
        Json data;
        std::string message;
    } cases[] = {
        {"destinations missing", "start", without_destinations, "Enter destinations."},
        {"destinations not a text", "start", with("destinations", 5), "Enter destinations."},
        {"destinations too long", "start", with("destinations", std::string(100001, 'a')),
         "Destination list is too large."},
        {"operation unknown", "start", with("operation", "scan"), "Invalid operation."},
        {"option as a text", "start", with("public_info", "true"), "Invalid public_info."},
        {"required option missing", "start", without_tracert, "Invalid enable_tracert."},
        {"optional option of the wrong type", "start", with("include_nslookup", 1), "Invalid include_nslookup."},
        {"bad port list on a ping", "start",
         [&] {
             Json data = with("operation", "ping");
             data["port"] = "0";
             return data;
         }(),
         ""},
        {"import without content", "import", Json::object(),
         "No ping, nslookup, tracert, or tracetcp destinations were found in this report."},
        {"import with padding inside", "import", Json{{"content", "QQ==QQ=="}}, ""},
        {"import with a character outside the alphabet", "import", Json{{"content", "QUJD-A=="}}, ""},
        {"folder relative", "folder", Json{{"path", "reports"}},
         "Enter an absolute folder path on the Hopwatch computer."},
        {"folder not a text", "folder", Json{{"path", 3}}, "Enter an absolute folder path on the Hopwatch computer."},
        {"update option missing", "update_settings", Json::object(), "Invalid update option."},
        {"update option as a text", "update_settings", Json{{"enabled", "false"}}, "Invalid update option."},
        {"device key without a link", "remote_key", Json::object(), ""},
        {"cloud job on an unlinked computer", "cloud_start", Json{{"id", "j1"}, {"device_id", "d1"}, {"options", base}},
         "This account connection is no longer active."},
        {"unknown", "launch", Json::object(), "Unknown action."},
    };
    for (const auto& item : cases)
    {
        SCOPED_TRACE(item.name);
        const std::string message = failure(item.action, item.data);
        if (item.message.empty())
            EXPECT_NE(message, "(no failure)");
        else
            EXPECT_EQ(message, item.message);
    }
    EXPECT_TRUE(host_.calls.empty());
    EXPECT_TRUE(saves.empty());
}

TEST_F(DesktopServicesTest, StartFillsTheFieldsWithTheDefaultHostForBlankDestinations)
{
    make();
    services_->action("start", {{"destinations", " \n "},
                                {"public_info", true},
                                {"trace_all_ips", false},
                                {"enable_tracert", true},
                                {"enable_tracetcp", false}});
    EXPECT_EQ(host_.calls, std::vector<std::string>{"start dns.google"});

    const StartFields fields = parse_start_request({{"destinations", "  a.test, b.test \t"},
                                                    {"port", 8080},
                                                    {"operation", "ping"},
                                                    {"public_info", false},
                                                    {"trace_all_ips", true},
                                                    {"enable_tracert", false},
                                                    {"enable_tracetcp", true},
                                                    {"include_local_info", false}});
    EXPECT_EQ(fields.destinations, "a.test, b.test");
    EXPECT_EQ(fields.port, "8080");
    EXPECT_EQ(fields.operation, Operation::ping);
    EXPECT_EQ(fields.include_local_info, false);
    // Absent: the window keeps its current choice.
    EXPECT_FALSE(fields.include_nslookup.has_value());
}

TEST_F(DesktopServicesTest, WhileClosingEveryActionIsRefused)
{
    make();
    host_.closing_ = true;
    for (const char* action : {"show", "stop", "start", "settings", "unknown"})
    {
        SCOPED_TRACE(action);
        EXPECT_EQ(failure(action), "Hopwatch is closing.");
    }
}

TEST_F(DesktopServicesTest, ImportDecodesBase64AndNamesTheUpload)
{
    make();
    const std::string report = "> nslookup example.test\n";
    const std::string encoded = "PiBuc2xvb2t1cCBleGFtcGxlLnRlc3QK";
    ASSERT_EQ(decode_base64(encoded), report);
    const Json imported = services_->action("import", {{"content", encoded}});
    EXPECT_EQ(imported.at("destinations"), "example.test");
    EXPECT_EQ(host_.calls, std::vector<std::string>{"import browser upload example.test"});
}

TEST(Base64, DecodesStrictly)
{
    EXPECT_EQ(decode_base64(""), "");
    EXPECT_EQ(decode_base64("QQ=="), "A");
    EXPECT_EQ(decode_base64("QUI="), "AB");
    EXPECT_EQ(decode_base64("QUJD"), "ABC");
    EXPECT_EQ(decode_base64("//79"), "\xff\xfe\xfd");
    for (const char* bad : {"Q", "QQ=", "QQ", "Q===", "====", "QR==", "QUJ=x", "QU\nJD", "QUJ-", "QUJD====", "=QUJ"})
    {
        SCOPED_TRACE(bad);
        EXPECT_THROW(decode_base64(bad), UserError);
    }
}

TEST_F(DesktopServicesTest, FolderSavesFirstThenTakesTheFolder)
{
    make();
    EXPECT_EQ(services_->action("folder", {{"path", "/srv/reports"}}), Json::object());
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0].folder, fs::path("/srv/reports"));
    EXPECT_EQ(host_.calls, std::vector<std::string>{"folder /srv/reports"});

    save_fails = true;
    EXPECT_EQ(failure("folder", {{"path", "/elsewhere"}}), "disk full");
    EXPECT_EQ(host_.calls.size(), 1u) << "a failed save changes nothing";
}

TEST_F(DesktopServicesTest, SettingsAreCheckedBeforeAnythingIsSaved)
{
    make();
    const Json web = {{"enabled", false}};
    const Json startup = {{"windows_startup", false}, {"tray", false}, {"start_hidden", false}};
    const struct
    {
        const char* name;
        Json startup;
        std::string message;
    } cases[] = {
        {"hidden without tray",
         {{"windows_startup", false}, {"tray", false}, {"start_hidden", true}},
         "Enable the system tray before starting hidden."},
        {"a key missing", {{"windows_startup", false}, {"tray", false}}, "Invalid startup options."},
        {"a key not a flag",
         {{"windows_startup", 1}, {"tray", false}, {"start_hidden", false}},
         "Invalid startup options."},
        {"not a map", "yes", "Invalid startup options."},
    };
    for (const auto& item : cases)
    {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(failure("settings", {{"webserver", web}, {"startup", item.startup}}), item.message);
    }
    EXPECT_NE(failure("settings", {{"webserver", {{"http_port", "x"}}}, {"startup", startup}}), "(no failure)");
    EXPECT_NE(failure("settings", {{"startup", startup}}), "(no failure)");
    EXPECT_TRUE(saves.empty());

    save_fails = true;
    EXPECT_EQ(failure("settings", {{"webserver", {{"username", "boss"}}}, {"startup", startup}}), "disk full");
    EXPECT_EQ(services_->config().at("username"), "admin") << "a failed save adopts nothing";

    save_fails = false;
    const Json extra_key = {{"windows_startup", false}, {"tray", false}, {"start_hidden", false}, {"x", 1}};
    EXPECT_EQ(services_->action("settings", {{"webserver", {{"username", "boss"}}}, {"startup", extra_key}}),
              (Json{{"message", "Settings saved. Reconnect using the selected address/port if changed."}}));
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0].extra.at("webserver").at("username"), "boss");
    EXPECT_EQ(saves[0].extra.at("startup"), startup) << "unknown start-up keys are dropped";
    EXPECT_EQ(services_->config().at("username"), "boss");
    EXPECT_EQ(host_.tasks.size(), 1u) << "the server restart is scheduled, not run at once";
}

TEST_F(DesktopServicesTest, UpdateSettingsSavesTheFlag)
{
    DesktopServices& services = make();
    services.action("update_settings", {{"enabled", false}});
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0].extra, (Json{{"check_updates", false}}));
    EXPECT_FALSE(services.update_enabled());
}

TEST_F(DesktopServicesTest, AFailedServerStartIsShownAndTheProgramGoesOn)
{
    // A port that is taken: the listener cannot bind.
    DesktopServices& first = make(Json{{"webserver", {{"enabled", true}, {"https", false}, {"http_port", 0}}}});
    first.restart_server();
    ASSERT_NE(first.server(), nullptr);
    const unsigned short taken = first.server()->ports().at(0);

    RecordingHost other_host;
    ServicesOptions options;
    options.web.allow_any_port = true;
    DesktopServices second(other_host, Json{{"webserver", {{"enabled", true}, {"https", false}, {"http_port", taken}}}},
                           std::move(options));
    second.restart_server();
    EXPECT_EQ(second.server(), nullptr);
    EXPECT_EQ(second.error().rfind("Web server could not start: ", 0), 0u) << second.error();
    EXPECT_EQ(other_host.statuses, std::vector<std::string>{second.error()});
    second.tick();
    EXPECT_EQ(second.state()->at("server_error"), second.error());
}

TEST(CloudFinalStateTest, TheEndedRunIsBoundedAndNamed)
{
    HostView view;
    view.status = "Stopped (0 command errors/skips). Saved: /reports/r.txt";
    view.outputs = {std::string(9000, 'i'), "left", "right"};
    view.ping = Json{{"left", Json::array({{{"host", "192.0.2.1"},
                                            {"color", "#123456"},
                                            {"samples", Json::array({Json::array({1, "12:00:00", 4.5})})},
                                            {"text", "reply"}}})},
                     {"right", Json::array()}};
    RunEnded ended;
    ended.operation = Operation::ping;
    ended.stopped = true;
    ended.lane_status = {"Stopped a", "Stopped b", "Stopped c"};
    const Json ping = cloud_final_state(ended, view, "r.txt");
    EXPECT_EQ(ping.at("operation"), "ping");
    EXPECT_EQ(ping.at("outputs").at("info").get<std::string>().size(), 8000u);
    EXPECT_EQ(ping.at("outputs").at("left"), "");
    EXPECT_EQ(ping.at("ping").at("left").at(0).at("host"), "192.0.2.1");
    EXPECT_EQ(ping.at("lane_status").at("right"), "Stopped c");
    EXPECT_EQ(ping.at("status"), view.status);
    EXPECT_EQ(ping.at("stopped"), true);
    EXPECT_EQ(ping.at("filename"), "r.txt");

    ended.operation = Operation::trace;
    ended.stopped = false;
    const Json trace = cloud_final_state(ended, view, "t.txt");
    EXPECT_FALSE(trace.contains("ping"));
    EXPECT_EQ(trace.at("outputs").at("info").get<std::string>().size(), 9000u);
    EXPECT_EQ(trace.at("outputs").at("left"), "left");
    EXPECT_EQ(trace.at("stopped"), false);
}

} // namespace
} // namespace hopwatch
