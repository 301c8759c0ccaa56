// The bridge and its actions against a recording host, without a window: the queue, the snapshot,
// the checks and their order, the settings apply.
#include "browser/web_settings.h"
#include "common/base64.h"
#include "common/user_error.h"
#include "platform/host_addresses.h"
#include "services/desktop_services.h"
#include "services/scrape_token.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace hopwatch
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every outside program is missing, so a start from the panel is refused before anything runs.
OperationSeams no_programs()
{
    OperationSeams seams;
    DiagnosticCommands commands;
    // The refusal text quotes this path, and
    // StartFillsTheFieldsWithTheDefaultHostForBlankDestinations compares that text word for word.
    commands.nslookup = [](const std::string&) { return std::vector<std::string>{"/nonexistent/nslookup"}; };
    seams.commands = commands;
    seams.tcp_traceroute_missing = [] { return std::string(); };
    return seams;
}

// A real run panel, with its changes recorded, and the host's own effects recorded as calls.
class RecordingHost : public ServicesHost, private PanelObserver
{
public:
    // The observer is set in the body, when the lists its callbacks write to already exist.
    // Whatever the set-up steps record is cleared at the end, so a test can compare calls and
    // statuses from empty.
    RecordingHost()
    {
        panel_.set_observer(this);
        panel_.edit_destinations("example.test");
        // What browsers read of the panes when somebody reads them.
        panel_.handle(OperationEvent(LaneText{Lane::info, "info text"}));
        panel_.handle(OperationEvent(LaneText{Lane::left, "left text"}));
        panel_.handle(OperationEvent(LaneText{Lane::right, "right text"}));
        calls.clear();
        statuses.clear();
    }

    RunPanel& panel() const override { return panel_; }
    bool closing() const override { return closing_; }
    void show_window() override { calls.push_back("show"); }
    // Shuts the services down from inside the action that asked for the exit, so the tick running
    // that action finds the bridge closed when this returns. It uses the services pointer, which a
    // test has to set right after it makes the services.
    void quit_application() override
    {
        calls.push_back("quit");
        closing_ = true;
        services->shutdown();
    }
    void open_output_folder() override { calls.push_back("open_folder"); }
    void install_capture_driver() override { calls.push_back("install"); }
    void report_failure(const std::string& text) override { failures.push_back(text); }
    void configure_tray(const Json& startup) override { calls.push_back("tray " + startup.at("tray").dump()); }
    // Stands for the check made before settings are applied: it throws when the tray is asked for
    // and tray_available is off. It records no call, so a refused apply leaves the calls list
    // empty.
    void check_tray(const Json& startup) const override
    {
        if (startup.at("tray") == true && !tray_available)
            throw UserError("No system tray is available on this desktop.");
    }
    // Independent of tray_available: this flag says whether a tray exists now, the other whether
    // one could be made.
    bool has_tray() const override { return tray; }
    void hide_window() override { calls.push_back("hide"); }
    // Nothing scheduled runs by itself. A test calls tick() or a stored task on its own thread, so
    // the order of events is fixed; delays and tasks have matching indexes.
    void schedule(std::chrono::milliseconds delay, std::function<void()> task) override
    {
        delays.push_back(delay);
        tasks.push_back(std::move(task));
    }
    // An empty function tells the services that this host cannot be woken. Otherwise the returned
    // function just counts, as it may be called on a reader's thread, and the test runs wake_task
    // on its own thread in the place of the host's loop.
    std::function<void()> waker(std::function<void()> task) override
    {
        wake_task = std::move(task);
        if (!can_wake)
            return {};
        return [this] { ++wakes; };
    }

    void form_changed() override { calls.push_back("form " + panel_.form().destinations); }
    void status_changed() override { statuses.push_back(panel_.status()); }

    // Declared before the panel, which is built with a reference to it and must be destroyed
    // first.
    OperationController controller_{no_programs()};
    int remembered = 0;
    // Mutable because panel() is const in the host's interface and still hands out a panel that
    // can be changed. The function given here counts how often the form's fields are remembered
    // and reports no problem.
    mutable RunPanel panel_{controller_, Json{{"output_folder", "/reports"}},
                            [this](const fs::path&, const OptionFlags&, const Json&) -> std::optional<std::string> {
                                ++remembered;
                                return std::nullopt;
                            }};
    bool closing_ = false;
    // Not owned; it has to be pointed at the new object whenever a test makes new services.
    DesktopServices* services = nullptr;
    bool tray_available = true;
    bool tray = false;
    std::vector<std::string> calls;
    std::vector<std::string> statuses;
    std::vector<std::string> failures;
    std::vector<std::function<void()>> tasks;
    std::vector<std::chrono::milliseconds> delays;
    // Set before the services are made: the host then wakes them (serve's loop does).
    bool can_wake = false;
    std::atomic<int> wakes{0};
    std::function<void()> wake_task;
};

// What one successful save was given: the output folder and the settings beside the run options.
struct Saved
{
    fs::path folder;
    Json extra;
};

class DesktopServicesTest : public testing::Test
{
protected:
    // Builds the services the way most tests need them and links them to the host. It can be
    // called again in one test: the new services are constructed first and then replace the old
    // ones, while the host and its records stay.
    DesktopServices& make(const Json& preferences = Json::object(), std::chrono::milliseconds wait = 15s)
    {
        ServicesOptions options;
        options.settings_path = fs::path(::testing::TempDir()) / "services-settings" / "settings.json";
        options.request_wait = wait;
        options.web.allow_any_port = true;
        options.save = [this](const fs::path& folder, const OptionFlags&,
                              const Json& extra) -> std::optional<std::string> {
            // Throws before the save is recorded, so saves lists the successful ones and a test
            // can use its size to prove that nothing was written.
            if (save_fails)
                throw std::runtime_error("disk full");
            saves.push_back({folder, extra});
            return std::nullopt;
        };
        // Runs after the defaults are filled in, so a test can replace an option or wrap one that
        // is already set, as the registration test does with save.
        if (adjust)
            adjust(options);
        services_ = std::make_unique<DesktopServices>(host_, preferences, std::move(options));
        host_.services = services_.get();
        return *services_;
    }

    // Calls the bridge on another thread and waits until the request is in the queue.
    std::future<Json> queue(const std::string& action, const Json& data = Json::object())
    {
        // The wait ends when the count differs from this one, so no tick may run meanwhile: a tick
        // that took the request out again would hide it. A request refused at once is never
        // counted, which is why a ready answer ends the wait too.
        const std::size_t before = services_->queued();
        std::future<Json> answer =
            std::async(std::launch::async, [this, action, data] { return services_->bridge(action, data); });
        while (services_->queued() == before && answer.wait_for(1ms) != std::future_status::ready)
        {}
        return answer;
    }

    // Runs the action directly on this thread, past the queue, and returns its error text. Success
    // gives a fixed marker instead, so a table of cases can hold both outcomes in one column.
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

    // The host and the records are declared before the services, so they are destroyed after them;
    // the services keep using both until their own destructor has run.
    RecordingHost host_;
    std::vector<Saved> saves;
    bool save_fails = false;
    // Stays set for later calls of make() in the same test, until the test assigns another.
    std::function<void(ServicesOptions&)> adjust;
    std::unique_ptr<DesktopServices> services_;
};

// A start-at-sign-in registration kept in memory, recording what the services did to it and when.
struct FakeRegistration
{
    // No value means that there is no entry at all, which differs from an entry with some text.
    std::optional<std::string> value;
    bool write_fails = false;
    std::vector<std::string>* log = nullptr;

    // The functions refer back to this object and to its log, so both must exist whenever the
    // services call them.
    StartupRegistration make()
    {
        StartupRegistration registration;
        registration.stored = [this] { return value; };
        registration.write = [this](bool enabled) {
            // Logged before the failure is raised, so a refused write still shows up as an
            // attempt.
            log->push_back(enabled ? "register" : "unregister");
            if (write_fails)
                throw std::runtime_error("Access is denied.");
            value = enabled ? std::optional<std::string>("\"/opt/hop watch/hopwatch\" --startup") : std::nullopt;
        };
        // Takes the earlier value as it was read, including none, rather than building one from a
        // flag.
        registration.restore = [this](const std::optional<std::string>& stored) {
            log->push_back("restore");
            value = stored;
        };
        return registration;
    }
};

// Runs ticks on this thread until the future is ready.
template <class T> T tick_until_ready(DesktopServices& services, std::future<T>& answer)
{
    // The request waits in the queue until a tick on this thread runs it, so a plain get() would
    // block until the request times out. The get() below rethrows what the action threw.
    while (answer.wait_for(5ms) != std::future_status::ready)
        services.tick();
    return answer.get();
}

TEST_F(DesktopServicesTest, SnapshotIsEmptyBeforeTheFirstTickThenHasEveryFieldInOrder)
{
    DesktopServices& services = make();
    // Both ways of reading give an empty map, not null, before a snapshot exists.
    EXPECT_EQ(*services.state(), Json::object());
    EXPECT_EQ(services.bridge("state", {}), Json::object());

    services.tick();
    const std::shared_ptr<const Json> first = services.state();
    std::vector<std::string> keys;
    for (const auto& [key, value] : first->items())
        keys.push_back(key);
    // The one list of the snapshot's keys, which the front end's type check reads too.
    std::ifstream list(std::string(HOPWATCH_FIXTURES) + "/../../src/services/snapshot_keys.json");
    // Compared as lists, so a key in the wrong place fails like a missing one.
    EXPECT_EQ(keys, Json::parse(list).get<std::vector<std::string>>());
    EXPECT_EQ(first->at("operation"), "trace");
    EXPECT_EQ(first->at("run_id"), "");
    // No web server and no cloud link: nobody reads the panes, so they are not copied.
    EXPECT_EQ(first->at("outputs"), Json::object());
    EXPECT_EQ(first->at("ping"), Json::object());
    EXPECT_EQ(first->at("lane_status"), (Json{{"info", "Ready"}, {"left", "Ready"}, {"right", "Ready"}}));
    EXPECT_EQ(first->at("remote").size(), 5u);
    // The snapshot goes to browsers: it carries whether a password is set, in place of the hash.
    EXPECT_FALSE(first->at("webserver").contains("password_hash"));
    EXPECT_EQ(first->at("webserver").at("password_set"), false);

    // A tick with nothing changed keeps the map, so the server keeps its text; a change swaps in a
    // new map and a reader's copy stays as it was.
    services.tick();
    // The pointers are compared, not the contents: an equal map at a new address would fail.
    EXPECT_EQ(services.state().get(), first.get());
    host_.panel_.edit_destinations("other.test");
    services.tick();
    EXPECT_NE(services.state().get(), first.get());
    EXPECT_EQ(services.state()->at("destinations"), "other.test");
    EXPECT_EQ(first->at("destinations"), "example.test");
}

// Without the self-updater a manual check asks no site and says where updates come from, as does the
// update status of the snapshot from the start.
TEST_F(DesktopServicesTest, WithoutTheUpdaterTheStatusSaysWhereUpdatesComeFrom)
{
    if (UPDATER_BUILT)
        GTEST_SKIP() << "only a build without the self-updater (HOPWATCH_UPDATER=OFF)";
    DesktopServices& services = make();
    services.tick();
    EXPECT_EQ(services.state()->at("update_status"), NO_UPDATER);
    // No tick runs between this call and the checks below, so the answer has to be there at once,
    // with nothing left working in the background.
    services.updates().check(true);
    EXPECT_FALSE(services.updates().busy());
    EXPECT_EQ(services.updates().status(), NO_UPDATER);
}

TEST_F(DesktopServicesTest, SettingsFromThePreferencesOverlayTheDefaults)
{
    // Each group is given in part: bind and two of the start-up flags are missing and must come
    // from the defaults, while the given http_port of 0 must survive as a real value.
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
    // The web server is enabled in these preferences, so the panes have possible readers and are
    // copied, unlike in the first test.
    EXPECT_EQ(state.at("outputs").at("left"), "left text");
}

// `hopwatch serve --http-port 8080`: the run uses its overrides, the file keeps its own values.
TEST_F(DesktopServicesTest, OverriddenWebSettingsAreUsedButNotSaved)
{
    ServicesOptions options;
    options.settings_path = fs::path(::testing::TempDir()) / "services-settings" / "settings.json";
    // Both overrides differ from the file, which has port 7000 and does not mention enabled. A
    // value that leaks from the run into a save is therefore visible.
    options.web_overrides = {{"enabled", true}, {"http_port", 8080}};
    options.save = [this](const fs::path& folder, const OptionFlags&, const Json& extra) -> std::optional<std::string> {
        saves.push_back({folder, extra});
        return std::nullopt;
    };
    services_ = std::make_unique<DesktopServices>(
        host_, Json{{"webserver", {{"http_port", 7000}, {"password_hash", "x:y"}}}}, std::move(options));
    host_.services = services_.get();
    EXPECT_EQ(services_->config().at("enabled"), true);
    EXPECT_EQ(services_->config().at("http_port"), 8080);
    const Json startup = {{"windows_startup", false}, {"tray", false}, {"start_hidden", false}};

    // Turning off a server that the command line turned on is refused before the save, so the run
    // cannot lose its own interface this way.
    EXPECT_EQ(failure("settings", {{"webserver", {{"enabled", false}}}, {"startup", startup}}),
              "The web server stays on in server mode.");
    EXPECT_TRUE(saves.empty());

    // Left as shown: the file keeps 7000 and off; the run keeps 8080.
    services_->action("settings", {{"webserver", {{"username", "boss"}}}, {"startup", startup}});
    ASSERT_EQ(saves.size(), 1u);
    // The saved map is the file's own with the new username laid over it: 7000 and off, although
    // config() shows 8080 and on at this moment.
    EXPECT_EQ(saves[0].extra.at("webserver").at("http_port"), 7000);
    EXPECT_EQ(saves[0].extra.at("webserver").at("enabled"), false);
    EXPECT_EQ(saves[0].extra.at("webserver").at("username"), "boss");
    EXPECT_EQ(services_->config().at("http_port"), 8080);

    // Changed from the browser: saved and used, and from then on no longer an override.
    services_->action("settings", {{"webserver", {{"http_port", 9000}}}, {"startup", startup}});
    // A second save that does not mention the port: it must still write 9000, which shows that the
    // browser's value has replaced both the file's 7000 and the override's 8080.
    services_->action("settings", {{"webserver", {{"username", "admin"}}}, {"startup", startup}});
    ASSERT_EQ(saves.size(), 3u);
    EXPECT_EQ(saves[1].extra.at("webserver").at("http_port"), 9000);
    EXPECT_EQ(saves[2].extra.at("webserver").at("http_port"), 9000);
    // The browser did not change enabled, so that override is still in force and the file keeps
    // its own value.
    EXPECT_EQ(saves[2].extra.at("webserver").at("enabled"), false);
    EXPECT_EQ(services_->config().at("http_port"), 9000);
}

TEST_F(DesktopServicesTest, AQueuedActionRunsOnTheNextTickAndAnswersItsCaller)
{
    make();
    std::future<Json> answer = queue("show");
    EXPECT_EQ(tick_until_ready(*services_, answer), Json::object());
    EXPECT_EQ(host_.calls, std::vector<std::string>{"show"});

    // An unknown name is accepted into the queue and refused when its turn comes, so the error has
    // to travel back to the waiting caller's thread.
    std::future<Json> refused = queue("no_such_action");
    EXPECT_THROW(
        {
            try
            {
                // The inner catch checks the text and throws again, so that the outer macro can
                // check the type.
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
    // Each of these callers is blocked on a thread of its own, and no tick runs to take a request
    // out, so the queue is exactly full afterwards.
    for (std::size_t n = 0; n < DesktopServices::QUEUE_CAPACITY; ++n)
        waiting.push_back(queue("show"));
    ASSERT_EQ(services_->queued(), DesktopServices::QUEUE_CAPACITY);
    std::string message;
    try
    {
        // Called on this thread: were it to wait for a place, it would end with the text for a
        // request that timed out, and the comparison below would fail.
        services_->bridge("show", {});
    }
    catch (const UserError& error)
    {
        message = error.what();
    }
    EXPECT_EQ(message, "Application is busy. Retry shortly.");

    services_->shutdown();
    // Counted by message, so a waiter that got an answer or some other error leaves the total
    // short.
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
    // Shutdown answers the requests without running them.
    EXPECT_TRUE(host_.calls.empty());
}

TEST_F(DesktopServicesTest, ARequestThatWaitedPastTheBoundIsDroppedUnrun)
{
    // With 20 ms to wait and no tick, the caller gives up by itself.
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
    // The caller has already been told to retry. Running the old request now would do the action
    // twice if it did.
    services_->tick();
    EXPECT_TRUE(host_.calls.empty());
}

TEST_F(DesktopServicesTest, ExitEndsTheTicksAndTheBridgeSaysItIsClosing)
{
    make();
    // Both requests are in the queue, in this order, before the first tick runs, so one tick could
    // take both.
    std::future<Json> exit = queue("exit");
    std::future<Json> after = queue("show");
    while (exit.wait_for(5ms) != std::future_status::ready)
        services_->tick();
    EXPECT_EQ(exit.get(), Json::object());
    EXPECT_TRUE(services_->closed());
    // The tick returned right after the exit: the next request was answered by the shutdown, unrun.
    EXPECT_THROW(after.get(), UserError);
    EXPECT_EQ(host_.calls, std::vector<std::string>{"quit"});
    // Emptied so that a task added by the tick below would stand out.
    host_.tasks.clear();
    services_->tick();
    EXPECT_TRUE(host_.tasks.empty()) << "a closed bridge schedules no further tick";
    // The state and report requests are refused like a queued one, so a closed bridge does not
    // hand out its last snapshot.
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
    // The first tick, with the signal not raised, shows that merely having the check does not end
    // the program.
    services_->tick();
    EXPECT_TRUE(host_.calls.empty());
    raised = true;
    services_->tick();
    EXPECT_EQ(host_.calls, std::vector<std::string>{"quit"});
    EXPECT_TRUE(services_->closed());
}

// A tick step that throws goes to the host's sink; the next tick is scheduled anyway and answers the
// queued request, and the exit signal is still read.
TEST_F(DesktopServicesTest, ATickStepThatThrowsIsReportedAndTheTicksGoOn)
{
    int checks = 0;
    std::atomic<bool> raised = false;
    adjust = [&](ServicesOptions& options) {
        // Throws on its first call alone, so the same check has to work again in a later tick.
        options.exit_requested = [&] {
            if (checks++ == 0)
                throw std::runtime_error("signal check broke");
            return raised.load();
        };
    };
    make();
    std::future<Json> answer = queue("show");
    // This one tick must do three things in spite of the exception: report it, schedule the next
    // tick and answer the request that was queued before.
    services_->tick();
    EXPECT_EQ(host_.failures, std::vector<std::string>{"Background services: signal check broke"});
    ASSERT_EQ(host_.tasks.size(), 1u);
    EXPECT_EQ(answer.get(), Json::object());
    EXPECT_EQ(host_.calls, std::vector<std::string>{"show"});

    // Failures noted on other threads (the web server's, the cloud loop's) reach the sink on a tick.
    std::thread([&] { services_->note_failure("Web server: accept: Too many open files"); }).join();
    host_.tasks.back()();
    EXPECT_EQ(host_.failures.back(), "Web server: accept: Too many open files");
    raised = true;
    host_.tasks.back()();
    EXPECT_EQ(host_.calls.back(), "quit");
    EXPECT_TRUE(services_->closed());
}

TEST_F(DesktopServicesTest, ActionsCheckTheirDataInOrder)
{
    make();
    // A complete, valid start request. Each start case below spoils one field of a copy, so the
    // refusal must be about that field.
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
    // The trace switches must be present, while include_nslookup may be left out; the table
    // therefore tests one for being absent and the other for having the wrong type.
    Json without_tracert = base;
    without_tracert.erase("enable_tracert");
    // An empty message means that the case has to fail but its wording is left open. Actions are
    // called directly, so no queue or tick takes part.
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
             // The port is added to a copy switched to ping, so that the port list is the faulty
             // part of the request.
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
    // One check for the whole table: a refused request may not have changed the form, shown the
    // window or reached the save on its way to the error.
    EXPECT_TRUE(host_.calls.empty());
    EXPECT_TRUE(saves.empty());
}

TEST_F(DesktopServicesTest, StartFillsTheFieldsWithTheDefaultHostForBlankDestinations)
{
    make();
    // The form takes the request's fields and remembers them before the start, which is refused here.
    EXPECT_EQ(failure("start", {{"destinations", " \n "},
                                {"public_info", true},
                                {"trace_all_ips", false},
                                {"enable_tracert", true},
                                {"enable_tracetcp", false}}),
              "This application requires /nonexistent/nslookup, which is missing on this system. Install the "
              "bind9-dnsutils package.");
    EXPECT_EQ(host_.calls, std::vector<std::string>{"form dns.google"});
    // The fields were remembered although the start failed, so the user finds them again after
    // installing the missing program.
    EXPECT_EQ(host_.remembered, 1);
    EXPECT_FALSE(host_.panel_.form().flags[OptionFlag::enable_tracetcp]);

    // Calls the parser alone, without services. Outer white space goes while the comma and space
    // inside stay, and a port sent as the number 8080 comes out as text.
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
    // A flag sent as false has a value, which keeps it apart from a flag that was not sent.
    EXPECT_EQ(fields.flag(OptionFlag::include_local_info), false);
    EXPECT_EQ(fields.flag(OptionFlag::trace_all_ips), true);
    // Absent: the window keeps its current choice.
    EXPECT_FALSE(fields.flag(OptionFlag::include_nslookup).has_value());
}

TEST_F(DesktopServicesTest, WhileClosingEveryActionIsRefused)
{
    make();
    // Sets the host's flag without shutting the services down, so the refusal comes from the
    // action's own check and not from a closed bridge.
    host_.closing_ = true;
    for (const char* action : {"show", "stop", "start", "settings", "unknown"})
    {
        SCOPED_TRACE(action);
        // The data is empty and one name is unknown, yet the answer is the same for each: closing
        // is checked before the name and the fields.
        EXPECT_EQ(failure(action), "Hopwatch is closing.");
    }
}

TEST_F(DesktopServicesTest, ImportDecodesBase64AndNamesTheUpload)
{
    make();
    const std::string report = "> nslookup example.test\n";
    const std::string encoded = "PiBuc2xvb2t1cCBleGFtcGxlLnRlc3QK";
    // Ties the encoded text to the report above, so a mistake in either is not mistaken for an
    // import fault.
    ASSERT_EQ(decode_base64(encoded), report);
    const Json imported = services_->action("import", {{"content", encoded}});
    EXPECT_EQ(imported.at("destinations"), "example.test");
    EXPECT_EQ(host_.calls, std::vector<std::string>{"form example.test"});
    // An upload has no path to show, so the status names its source in words.
    EXPECT_EQ(host_.panel_.status(), "Imported destinations and settings from browser upload. Ready to start.");
}

TEST(Base64, DecodesStrictly)
{
    EXPECT_EQ(decode_base64(""), "");
    EXPECT_EQ(decode_base64("QQ=="), "A");
    EXPECT_EQ(decode_base64("QUI="), "AB");
    EXPECT_EQ(decode_base64("QUJD"), "ABC");
    // Covers the last two characters of the alphabet's range and the top bits: 63, 63, 59 and 61
    // as six-bit groups give the bytes 255, 254 and 253.
    EXPECT_EQ(decode_base64("//79"), "\xff\xfe\xfd");
    // Wrong lengths, misplaced or surplus padding, and foreign characters are refused. QR== has
    // the right shape, but R leaves a set bit in the part that is thrown away, so it would be a
    // second spelling of the A that QQ== stands for.
    for (const char* bad : {"Q", "QQ=", "QQ", "Q===", "====", "QR==", "QUJ=x", "QU\nJD", "QUJ-", "QUJD====", "=QUJ"})
    {
        SCOPED_TRACE(bad);
        EXPECT_THROW(decode_base64(bad), UserError);
    }
}

// A browser left signed in must not be enough to take the server over.
TEST_F(DesktopServicesTest, BrowserNeedsTheCurrentPasswordToChangeItOrTurnLoginOff)
{
    const std::string current = "old password 1";
    // The hash is made here from the known password, so the right one can be given later.
    make(Json{{"webserver", {{"password_hash", password_hash(current)}}}});
    const Json startup = {{"windows_startup", false}, {"tray", false}, {"start_hidden", false}};
    const std::string incorrect = "Current password is incorrect.";
    // The cases run in this order on the same services, and accepted ones build on each other:
    // login goes off and on again, and the new password comes last because the current one would
    // no longer match after it.
    const struct
    {
        const char* name;
        Json web;
        Json current;
        std::string message;
    } cases[] = {
        {"new password, none given", {{"password", "new password 2"}}, Json(), incorrect},
        {"new password, wrong one", {{"password", "new password 2"}}, "old password 2", incorrect},
        {"new password, not text", {{"password", "new password 2"}}, 1, incorrect},
        {"login off, none given", {{"require_login", false}}, Json(), incorrect},
        {"login off, empty", {{"require_login", false}}, "", incorrect},
        {"other fields need none",
         {{"username", "boss"}, {"require_login", true}, {"password", ""}},
         Json(),
         "(no failure)"},
        {"login off with it", {{"require_login", false}}, current, "(no failure)"},
        {"login on again needs none", {{"require_login", true}}, Json(), "(no failure)"},
        {"new password with it", {{"password", "new password 2"}}, current, "(no failure)"},
    };
    for (const auto& item : cases)
    {
        SCOPED_TRACE(item.name);
        Json data = {{"webserver", item.web}, {"startup", startup}};
        // A null here leaves the field out of the request. That is a different case from an empty
        // text, which is sent and must be refused as well.
        if (!item.current.is_null())
            data["current_password"] = item.current;
        const std::size_t before = saves.size();
        EXPECT_EQ(failure("settings", data), item.message);
        // Refusals save nothing and accepted changes save once, so an error raised too late, after
        // the save, is caught too.
        EXPECT_EQ(saves.size(), before + (item.message == incorrect ? 0 : 1));
    }
    // The stored hash matches the password from the last case, so the refused attempts before it
    // left no trace.
    EXPECT_TRUE(password_matches("new password 2", services_->config().at("password_hash").get<std::string>()));
    EXPECT_EQ(services_->config().at("require_login"), true);
    // The window's own dialog is not a browser: it asks for nothing.
    services_->apply_settings({{"password", "third password"}, {"require_login", false}}, startup);
    EXPECT_EQ(services_->config().at("require_login"), false);
}

TEST_F(DesktopServicesTest, FolderSavesFirstThenTakesTheFolder)
{
    make();
    // The new folder is written to the settings before the panel takes it, so the panel and the
    // file cannot disagree after a failure.
    EXPECT_EQ(services_->action("folder", {{"path", "/srv/reports"}}), Json::object());
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0].folder, fs::path("/srv/reports"));
    EXPECT_EQ(host_.panel_.output_folder(), fs::path("/srv/reports"));
    EXPECT_EQ(host_.statuses, std::vector<std::string>{"Output Folder: /srv/reports"});

    save_fails = true;
    // The path is fine here; the save is what fails, and the caller gets its text unchanged.
    EXPECT_EQ(failure("folder", {{"path", "/elsewhere"}}), "disk full");
    EXPECT_EQ(host_.panel_.output_folder(), fs::path("/srv/reports")) << "a failed save changes nothing";
}

TEST_F(DesktopServicesTest, SettingsAreCheckedBeforeAnythingIsSaved)
{
    make();
    // Valid by itself, so the refusals in the table must come from the start-up part.
    const Json web = {{"enabled", false}};
    const Json startup = {{"windows_startup", false}, {"tray", false}, {"start_hidden", false}};
    // All three start-up flags must be there as real booleans: the number 1 is refused, not read
    // as true.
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
    // These two break the web part instead: a port given as text, and no webserver entry at all.
    EXPECT_NE(failure("settings", {{"webserver", {{"http_port", "x"}}}, {"startup", startup}}), "(no failure)");
    EXPECT_NE(failure("settings", {{"startup", startup}}), "(no failure)");
    EXPECT_TRUE(saves.empty());

    save_fails = true;
    EXPECT_EQ(failure("settings", {{"webserver", {{"username", "boss"}}}, {"startup", startup}}), "disk full");
    // The username is still the default, so the new settings are adopted after the save has
    // succeeded and not before.
    EXPECT_EQ(services_->config().at("username"), "admin") << "a failed save adopts nothing";

    save_fails = false;
    // Surplus keys are tolerated, in contrast to missing ones, but they must not reach the file.
    const Json extra_key = {{"windows_startup", false}, {"tray", false}, {"start_hidden", false}, {"x", 1}};
    EXPECT_EQ(services_->action("settings", {{"webserver", {{"username", "boss"}}}, {"startup", extra_key}}),
              (Json{{"message", "Settings saved. Reconnect using the selected address/port if changed."}}));
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0].extra.at("webserver").at("username"), "boss");
    EXPECT_EQ(saves[0].extra.at("startup"), startup) << "unknown start-up keys are dropped";
    EXPECT_EQ(services_->config().at("username"), "boss");
    // No tick has run in this test, so the one task is the restart. Delaying it lets the answer to
    // the browser leave before the server that carries it is replaced.
    EXPECT_EQ(host_.tasks.size(), 1u) << "the server restart is scheduled, not run at once";
}

TEST_F(DesktopServicesTest, UpdateSettingsSavesTheFlag)
{
    DesktopServices& services = make();
    services.action("update_settings", {{"enabled", false}});
    ASSERT_EQ(saves.size(), 1u);
    // The whole map is compared: the save is handed the one changed key and not a copy of the
    // other settings.
    EXPECT_EQ(saves[0].extra, (Json{{"check_updates", false}}));
    EXPECT_FALSE(services.update_enabled());
}

TEST_F(DesktopServicesTest, AFailedServerStartIsShownAndTheProgramGoesOn)
{
    // A port that is taken: the listener cannot bind.
    DesktopServices& first = make(Json{{"webserver", {{"enabled", true}, {"https", false}, {"http_port", 0}}}});
    // With port 0 the system picks a free port, which stays taken as long as this first server
    // lives.
    first.restart_server();
    ASSERT_NE(first.server(), nullptr);
    const unsigned short taken = first.server()->ports().at(0);

    // A host of its own, so the statuses checked below belong to the second services alone.
    // Declared before them, it is also destroyed after them.
    RecordingHost other_host;
    ServicesOptions options;
    options.web.allow_any_port = true;
    DesktopServices second(other_host, Json{{"webserver", {{"enabled", true}, {"https", false}, {"http_port", taken}}}},
                           std::move(options));
    second.restart_server();
    EXPECT_EQ(second.server(), nullptr);
    // Compares the beginning only, as the rest is the system's text for the failed bind.
    EXPECT_EQ(second.error().rfind("Web server could not start: ", 0), 0u) << second.error();
    // The same text is shown once as the status, kept in error(), and put into the snapshot by the
    // next tick.
    EXPECT_EQ(other_host.statuses, std::vector<std::string>{second.error()});
    second.tick();
    EXPECT_EQ(second.state()->at("server_error"), second.error());
}

TEST_F(DesktopServicesTest, TrayClicksAreQueuedWithoutWaitingAndDroppedWhenTheQueueIsFull)
{
    make();
    // No tick runs while the queue fills up, so each of these has to be accepted. The first is the
    // one with a visible effect, the others are there to take up room.
    for (std::size_t n = 0; n < DesktopServices::QUEUE_CAPACITY; ++n)
        ASSERT_TRUE(services_->post(n == 0 ? "show" : "stop"));
    EXPECT_FALSE(services_->post("exit")) << "the 33rd click is dropped";
    EXPECT_EQ(services_->queued(), DesktopServices::QUEUE_CAPACITY);

    services_->tick();
    // One tick runs a limited number of requests and leaves the others for later, so a full queue
    // cannot hold up the window thread for long.
    EXPECT_EQ(services_->queued(), DesktopServices::QUEUE_CAPACITY - DesktopServices::REQUESTS_PER_TICK);
    // Nothing runs: stop does nothing while idle, and the dropped exit never arrives.
    EXPECT_EQ(host_.calls, std::vector<std::string>{"show"});
    while (services_->queued() > 0)
        services_->tick();
    // The queue has been emptied and nothing closed, so the refused exit was really dropped and
    // not kept aside.
    EXPECT_FALSE(services_->closed());

    // With room in the queue again the same click is accepted, and a single tick carries it out.
    ASSERT_TRUE(services_->post("exit"));
    services_->tick();
    EXPECT_TRUE(services_->closed());
    EXPECT_FALSE(services_->post("show")) << "a closed bridge takes no clicks";
}

TEST_F(DesktopServicesTest, TheRegistrationIsWrittenBeforeTheSaveAndPutBackWhenTheSaveFails)
{
    std::vector<std::string> log;
    FakeRegistration registration{std::nullopt, false, &log};
    adjust = [&](ServicesOptions& options) {
        options.startup_registration = registration.make();
        // Copied before the option is replaced; the wrapper would otherwise call itself.
        const SaveSettings save = options.save;
        options.save = [&log, save](const fs::path& folder, const OptionFlags& all, const Json& extra) {
            // Logged before the real save runs, so a save that throws is in the log and its place
            // in the order can be checked.
            log.push_back("save");
            return save(folder, all, extra);
        };
    };
    make();
    const Json web = {{"enabled", false}};
    auto startup = [](bool sign_in) {
        return Json{{"windows_startup", sign_in}, {"tray", false}, {"start_hidden", false}};
    };

    services_->apply_settings(web, startup(true));
    // The registration comes first because it is the step that can be undone: restore puts it back
    // if the save fails.
    EXPECT_EQ(log, (std::vector<std::string>{"register", "save"}));
    EXPECT_EQ(registration.value, "\"/opt/hop watch/hopwatch\" --startup");

    // A failed save puts back exactly what was there, whichever way the flag went.
    struct Case
    {
        const char* name;
        std::optional<std::string> before;
        bool sign_in;
    };
    // The earlier value is set by hand for each case. In the last one the entry is a text that the
    // services would not write themselves, so rebuilding it from the flag would give a wrong
    // result; it has to be read before the change and handed back.
    const Case cases[] = {
        {"turning it off", "/old/hopwatch --startup", false},
        {"turning it on", std::nullopt, true},
        {"an entry the flag did not know", "hand-made entry", false},
    };
    save_fails = true;
    for (const Case& item : cases)
    {
        SCOPED_TRACE(item.name);
        registration.value = item.before;
        log.clear();
        EXPECT_THROW(services_->apply_settings(web, startup(item.sign_in)), std::runtime_error);
        EXPECT_EQ(log, (std::vector<std::string>{item.sign_in ? "register" : "unregister", "save", "restore"}));
        EXPECT_EQ(registration.value, item.before);
        // The first apply turned the flag on, and the failed ones after it leave it on whatever
        // they asked for.
        EXPECT_EQ(services_->startup(), startup(true)) << "nothing adopted";
    }

    // A registration that cannot be written ends the apply before anything is saved.
    save_fails = false;
    // Saving would work again, so the log shows where the apply stopped: one attempt to write, no
    // save, and no restore since nothing had been changed.
    registration.write_fails = true;
    log.clear();
    EXPECT_THROW(services_->apply_settings(web, startup(false)), std::runtime_error);
    EXPECT_EQ(log, std::vector<std::string>{"unregister"});
}

TEST_F(DesktopServicesTest, TurningTheTrayOnWithoutATrayHostSavesNothing)
{
    std::vector<std::string> log;
    FakeRegistration registration{std::nullopt, false, &log};
    adjust = [&](ServicesOptions& options) { options.startup_registration = registration.make(); };
    make();
    host_.tray_available = false;
    // Asks for sign-in and start hidden as well. Without the tray check a registration would be
    // written for a window that nobody could bring back.
    const Json tray_on = {{"windows_startup", true}, {"tray", true}, {"start_hidden", true}};
    EXPECT_EQ(failure("settings", {{"webserver", {{"enabled", false}}}, {"startup", tray_on}}),
              "No system tray is available on this desktop.");
    EXPECT_TRUE(saves.empty());
    // The tray is checked ahead of the registration, so there is nothing to put back after this
    // refusal.
    EXPECT_TRUE(log.empty()) << "the registration is left alone too";
    EXPECT_EQ(services_->startup(), STARTUP_DEFAULTS);

    host_.tray_available = true;
    // The same settings go through once a tray is available, which shows that the tray alone was
    // the reason for the refusal.
    services_->apply_settings({{"enabled", false}}, tray_on);
    EXPECT_EQ(host_.calls, std::vector<std::string>{"tray true"}) << "the tray follows the adopted settings";
}

TEST_F(DesktopServicesTest, OnlyAStartAtSignInWithStartHiddenAndATrayHidesTheWindow)
{
    struct Case
    {
        bool sign_in;
        bool start_hidden;
        bool tray;
        bool hidden;
    };
    // The first row meets all three conditions, and each row after it takes one of them away.
    const Case cases[] = {
        {true, true, true, true},
        {false, true, true, false},
        {true, false, true, false},
        {true, true, false, false},
    };
    for (const Case& item : cases)
    {
        SCOPED_TRACE(testing::Message() << "sign-in " << item.sign_in << ", start hidden " << item.start_hidden
                                        << ", tray " << item.tray);
        // The old services go before the list is cleared, so nothing they do on their way out
        // counts for the next case.
        services_.reset();
        host_.calls.clear();
        host_.tray = item.tray;
        adjust = [&](ServicesOptions& options) { options.started_at_sign_in = item.sign_in; };
        // The tray setting is on in each case. What changes is whether the host really has a tray,
        // because a hidden window could not be reached without one.
        make(Json{{"startup", {{"tray", true}, {"start_hidden", item.start_hidden}}}});
        services_->initialize();
        // Looks for the one entry instead of comparing the list, as starting up may record other
        // calls.
        const bool hidden = std::find(host_.calls.begin(), host_.calls.end(), "hide") != host_.calls.end();
        EXPECT_EQ(hidden, item.hidden);
    }
}

// One request to 127.0.0.1:port and everything the server answers until it closes.
std::string http_exchange(unsigned short port, const std::string& request)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Stays empty when the connection or the send fails, so the caller's check of the status line
    // then fails with an empty reply.
    std::string reply;
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(socket, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size()))
    {
        char buffer[4096];
        // Reads until the server closes the connection, so a request has to be one after which the
        // server does close; the caller below uses HTTP/1.0.
        for (ssize_t count; (count = ::recv(socket, buffer, sizeof buffer, 0)) > 0;)
            reply.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(socket);
    return reply;
}

// The window and `serve` both serve their probes' figures through these services.
TEST_F(DesktopServicesTest, ScrapesAnswerWithTheProbesFiguresWithoutTheWindowThread)
{
    // A folder of its own: the other tests share theirs, also from other processes.
    const fs::path folder = fs::path(::testing::TempDir()) / ("services-scrape-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    adjust = [folder](ServicesOptions& options) { options.settings_path = folder / "settings.json"; };
    // Login is switched off, so the 401 checked below is about the missing token and not about a
    // session.
    DesktopServices& services = make(Json{
        {"webserver",
         {{"enabled", true}, {"http_port", 0}, {"https", false}, {"force_https", false}, {"require_login", false}}}});
    services.restart_server();
    ASSERT_NE(services.server(), nullptr) << services.error();
    const std::string token = services.scrape_token();
    ASSERT_EQ(token.size(), 64U);
    const unsigned short port = services.server()->ports().at(0);
    // Builds the request with or without the header; the last line break makes the empty line that
    // ends the headers.
    const auto scrape = [&](const std::string& authorization) {
        std::string request = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
        if (!authorization.empty())
            request += "Authorization: " + authorization + "\r\n";
        return http_exchange(port, request + "\r\n");
    };
    // No tick runs on this thread while it scrapes: the answer never waits for the window thread.
    const std::string served = scrape("Bearer " + token);
    // A match at position 0 means that the reply starts with this status. The figures are searched
    // for with the line break before them, so that a comment line of the output cannot match.
    EXPECT_EQ(served.rfind("HTTP/1.0 200 ", 0), 0U) << served;
    EXPECT_NE(served.find("\nhopwatch_build_info{version=\""), std::string::npos) << served;
    EXPECT_NE(served.find("\nhopwatch_operation_running{operation=\"ping\"} 0\n"), std::string::npos) << served;
    EXPECT_EQ(scrape("").rfind("HTTP/1.0 401 ", 0), 0U);

    // The token is kept, not in the clear, and the next server takes the same one.
    const fs::path file = folder / SCRAPE_TOKEN_FILE;
    // Read as raw bytes, without the loader, to see what is really on the disk. The check for
    // content matters: an empty file would not contain the token either.
    std::ifstream in(file, std::ios::binary);
    const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(stored.empty());
    EXPECT_EQ(stored.find(token), std::string::npos) << "the token file holds the token in the clear";
    EXPECT_EQ(load_scrape_token(file), token);
    // A token made anew at each restart would lock out a monitoring system that was given the
    // first one.
    services.restart_server();
    ASSERT_NE(services.server(), nullptr);
    EXPECT_EQ(services.scrape_token(), token);
    // Stopped before its folder is removed, so the services do not work on files that are gone.
    services.shutdown();
    fs::remove_all(folder);
}

TEST_F(DesktopServicesTest, TheConnectionHintNamesTheBrowserAddress)
{
    struct Case
    {
        Json web;
        std::string hint;
    };
    const Case cases[] = {
        {{{"enabled", false}}, "Settings saved. Web server is disabled."},
        {{{"enabled", true}, {"https", false}, {"bind", "192.0.2.10"}, {"http_port", 8080}},
         "Browser address: http://192.0.2.10:8080"},
        {{{"enabled", true}, {"https", true}, {"bind", "0.0.0.0"}, {"https_port", 7465}},
         "Browser address: https://" + platform::host_name() + ":7465"},
    };
    for (const Case& item : cases)
    {
        SCOPED_TRACE(item.hint);
        make(Json{{"webserver", item.web}});
        EXPECT_EQ(services_->connection_hint(), item.hint);
    }
}

// Nobody read the state lately: the ticks leave the snapshot alone and come less often; the next
// reader wakes the host and gets a snapshot built for it.
TEST_F(DesktopServicesTest, TheSnapshotIsBuiltOnlyForReadersAndALateReaderGetsAFreshOne)
{
    host_.can_wake = true;
    auto now = std::chrono::steady_clock::now();
    // The services read the time from this variable, so the test can jump past the read window
    // without sleeping.
    adjust = [&](ServicesOptions& options) { options.now = [&now] { return now; }; };
    DesktopServices& services = make();
    services.tick();
    EXPECT_EQ(host_.delays.back(), DesktopServices::IDLE_TICK) << "nobody has read yet";
    // A state request is answered from the snapshot on the caller's own thread, without a tick. It
    // also counts as a read, which is why the next tick comes at the short interval.
    EXPECT_EQ(services.bridge("state", {}).at("destinations"), "example.test");
    host_.panel_.edit_destinations("read.test");
    services.tick();
    EXPECT_EQ(host_.delays.back(), DesktopServices::TICK);
    EXPECT_EQ(services.bridge("state", {}).at("destinations"), "read.test");
    // Both reads fell inside the window and found a current snapshot, so nobody had to be woken.
    EXPECT_EQ(host_.wakes, 0);

    now += DesktopServices::READ_WINDOW + 1s;
    host_.panel_.edit_destinations("late.test");
    // The destinations have changed, but the last read is too long ago, so this tick does not
    // build a snapshot and asks for the long interval.
    services.tick();
    EXPECT_EQ(host_.delays.back(), DesktopServices::IDLE_TICK);
    // On a thread of its own, because this reader waits until the snapshot has been rebuilt and
    // this thread has to do that.
    std::future<Json> late = std::async(std::launch::async, [&] { return services.bridge("state", {}); });
    // Gives the other thread about ten seconds to ask for the wake-up, so a missing one fails the
    // test instead of hanging it.
    for (int n = 0; host_.wakes == 0 && n < 10000; ++n)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(host_.wakes, 1);
    // Does on this thread what a host's loop would do after a wake-up: the snapshot is rebuilt and
    // the reader released with late.test.
    host_.wake_task();
    EXPECT_EQ(late.get().at("destinations"), "late.test");
    EXPECT_EQ(host_.delays.back(), DesktopServices::TICK);

    // A queued request wakes the host too, rather than waiting for the next tick.
    std::future<Json> shown = queue("show");
    EXPECT_EQ(host_.wakes, 2);
    host_.wake_task();
    EXPECT_EQ(shown.get(), Json::object());
}

TEST_F(DesktopServicesTest, AWindowWithoutWakeUpsKeepsItsTickAndRebuildsAStaleSnapshotForItsOwnThread)
{
    // The host's can_wake is left off here, so the services have no means to call for a tick
    // early.
    auto now = std::chrono::steady_clock::now();
    adjust = [&](ServicesOptions& options) { options.now = [&now] { return now; }; };
    DesktopServices& services = make();
    services.tick();
    now += DesktopServices::READ_WINDOW + 1s;
    host_.panel_.edit_destinations("quiet.test");
    services.tick();
    // With no way to be woken, a long interval would make a late reader wait for it, so the short
    // one stays even without readers.
    EXPECT_EQ(host_.delays.back(), DesktopServices::TICK);
    // This thread is the one that ticks, so waiting for a tick would never end; state() brings the
    // old snapshot up to date by itself.
    EXPECT_EQ(services.state()->at("destinations"), "quiet.test");
}

// A sink that keeps what a stream sends, until told to close.
class RecordingSink : public EventSink
{
public:
    // Called on the stream's thread while the test reads on its own, hence the lock around the
    // list. The result true asks the stream to go on.
    bool send(const std::string& bytes) override
    {
        const std::scoped_lock guard(lock);
        sent.push_back(bytes);
        arrived.notify_all();
        return true;
    }
    bool open() override { return !closed; }

    // The data of each event sent so far, by event name ("" for plain messages).
    std::vector<std::pair<std::string, Json>> events()
    {
        // Works on whole messages as they were sent. The name follows the seven characters of the
        // event prefix up to the line break, and everything after the data prefix is parsed as one
        // JSON value, so a message must have its data last and on one line.
        const std::scoped_lock guard(lock);
        std::vector<std::pair<std::string, Json>> out;
        for (const std::string& text : sent)
        {
            std::string name;
            if (text.rfind("event: ", 0) == 0)
                name = text.substr(7, text.find('\n') - 7);
            const std::size_t data = text.find("data: ");
            out.emplace_back(name, Json::parse(text.substr(data + 6)));
        }
        return out;
    }

    bool wait_for(std::size_t count)
    {
        std::unique_lock guard(lock);
        // Checks the count under the lock before it sleeps, so a message that came earlier is not
        // missed. The list does not shrink, so a count once reached stays reached; false means
        // that 20 seconds went by.
        return arrived.wait_for(guard, 20s, [&] { return sent.size() >= count; });
    }

    // Atomic, because open() reads it on the stream's thread without taking the lock.
    std::atomic<bool> closed{false};
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<std::string> sent;
};

// The stream starts with the whole state, then sends only what changed: pane text appended, the
// fields that changed, each message with a revision that moves on.
TEST_F(DesktopServicesTest, AStreamSendsTheStateThenWhatChanged)
{
    DesktopServices& services = make(Json{{"webserver", {{"enabled", true}, {"http_port", 0}, {"https", false}}}});
    services.tick();
    RecordingSink sink;
    std::thread stream([&] { services.stream_events(sink); });
    // The first message has to be out before the panel changes; otherwise the full state would
    // already hold the new text and no change would follow.
    ASSERT_TRUE(sink.wait_for(1));
    host_.panel_.handle(OperationEvent(LaneText{Lane::info, "more info\n"}));
    host_.panel_.show_status("Something else");
    // The changes reach the stream through the snapshot that this tick publishes.
    services.tick();
    // What the messages after the first add up to.
    std::string appended;
    Json fields = Json::object();
    bool ordered = true;
    // Starts again from nothing at each call and adds up all messages so far, because the pane
    // text and the status may come together or in separate messages. It is true once both have
    // arrived.
    const auto add_up = [&] {
        const auto events = sink.events();
        appended.clear();
        fields = Json::object();
        // The full state carries a revision too, and the first change has to be above it.
        std::uint64_t revision = events.front().second.at("revision");
        for (auto event = events.begin() + 1; event != events.end(); ++event)
        {
            // These just keep the connection alive, so they take no part in the revision order.
            if (event->first == "alive")
                continue;
            // Once false it stays false, so a single named message or a revision that does not
            // grow is remembered to the end.
            ordered = ordered && event->first.empty() && event->second.at("revision").get<std::uint64_t>() > revision;
            revision = event->second.at("revision");
            for (const Json& change : event->second.value("changes", Json::array()))
                if (change.value("pane", "") == "info")
                    appended += change.at("append").get<std::string>();
            fields.update(event->second.value("fields", Json::object()));
        }
        return appended == "more info\n" && fields.contains("status");
    };
    // Each round waits for one message more than the last. It stops when everything has arrived,
    // when no message comes within the sink's limit, or at twenty.
    for (std::size_t count = 2; count < 20 && sink.wait_for(count) && !add_up(); ++count)
    {}
    // Set before the join, since the stream goes on for as long as the sink says that it is open.
    sink.closed = true;
    stream.join();

    const auto events = sink.events();
    EXPECT_EQ(events.front().first, "state");
    const Json& state = events.front().second.at("state");
    EXPECT_EQ(state.at("outputs").at("info"), "info text");
    EXPECT_EQ(state.at("status"), "Ready");
    EXPECT_TRUE(ordered);
    EXPECT_EQ(appended, "more info\n");
    // The whole map is compared, so a field that was sent again without having changed fails here.
    EXPECT_EQ(fields, (Json{{"status", "Something else"}}));
}

TEST(ChangedFields, OnlyTheKeysThatChangedThePanesAndPingLeftOut)
{
    const Json before = {{"status", "Ready"}, {"running", false}, {"outputs", {{"info", "a"}}}, {"ping", {}}};
    // Here running has a new value and new is an added key, so both are reported; status is equal
    // and left out. The panes and the ping part differ too, yet they do not appear.
    const Json after = {{"status", "Ready"}, {"running", true}, {"outputs", {{"info", "b"}}}, {"ping", {{"x", 1}}},
                        {"new", 1}};
    EXPECT_EQ(changed_fields(before, after), (Json{{"running", true}, {"new", 1}}));
    EXPECT_EQ(changed_fields(after, after), Json::object());
}

TEST(CloudFinalStateTest, TheEndedRunIsBoundedAndNamed)
{
    HostView view;
    view.status = "Stopped (0 command errors/skips). Saved: /reports/r.txt";
    // The first pane is longer than the 8000 characters that a ping's final state keeps, so the
    // cut can be seen.
    view.outputs = {std::string(9000, 'i'), "left", "right"};
    view.ping =
        fixed_ping_part(Json{{"left", Json::array({{{"host", "192.0.2.1"},
                                                    {"color", "#123456"},
                                                    {"samples", Json::array({Json::array({1, "12:00:00", 4.5})})},
                                                    {"text", "reply"}}})},
                             {"right", Json::array()}});
    RunEnded ended;
    ended.operation = Operation::ping;
    ended.stopped = true;
    // In the order info, left, right, like the panes; the check on the right lane below depends on
    // it.
    ended.lane_status = {"Stopped a", "Stopped b", "Stopped c"};
    const Json ping = cloud_final_state(ended, view, "r.txt");
    EXPECT_EQ(ping.at("operation"), "ping");
    EXPECT_EQ(ping.at("outputs").at("info").get<std::string>().size(), 8000u);
    // For a ping the side panes are sent empty, as their rows travel in the ping part.
    EXPECT_EQ(ping.at("outputs").at("left"), "");
    EXPECT_EQ(ping.at("ping").at("left").at(0).at("host"), "192.0.2.1");
    EXPECT_EQ(ping.at("lane_status").at("right"), "Stopped c");
    EXPECT_EQ(ping.at("status"), view.status);
    EXPECT_EQ(ping.at("stopped"), true);
    EXPECT_EQ(ping.at("filename"), "r.txt");

    // The same view is used again, ping rows included, so what differs now follows from the
    // operation: no ping part, the side texts sent, and the 9000 characters left whole.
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
