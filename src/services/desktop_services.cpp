/*
 * Connects the window thread, which owns the run, the settings and the web server, with other
 * threads that need them. Those threads reach it through a shared Channel: they read a published
 * snapshot or queue a request and wait for the answer. tick() runs on the window thread, carries
 * out queued requests, publishes the next snapshot and schedules itself again. begin() starts this
 * cycle and later the server. shutdown() closes the channel first, so that no new caller gets in
 * while the rest is taken down.
 */
#include "services/desktop_services.h"

#include "services/event_stream.h"

#include "browser/web_settings.h"
#include "cloud/remote_state.h"
#include "common/event.h"
#include "common/path_text.h"
#include "common/user_error.h"
#include "common/utf8.h"
#include "platform/autostart.h"
#include "platform/host_addresses.h"
#include "platform/paths.h"
#include "services/scrape_token.h"
#include "settings/program_layout.h"
#include "settings/settings.h"
#include "trace/destinations.h"
#include "trace/white_space.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

namespace hopwatch
{

namespace fs = std::filesystem;

namespace
{

// Shared by the waiting caller and the queue, as either may let go first. The answer is written
// before done is set, and the caller reads it after that.
struct Request
{
    std::string action;
    Json data;
    // Set once: by the window thread with the answer, or by a waiter that gave up.
    Event done;
    std::optional<Json> value;
    std::optional<std::string> error;
};

void refuse_closing(const std::shared_ptr<Request>& request)
{
    // The text has to be in place before done releases the waiter.
    request->error = "Application is closing.";
    request->done.set();
}

// Merges one level deep: defaults {a: 1, b: 2} under a section {b: 3} give a 1 and b 3. A section
// that is missing or no object leaves the defaults, and names unknown to the defaults are kept.
Json overlaid(Json defaults, const Json& preferences, const char* key)
{
    const auto found = preferences.find(key);
    if (found != preferences.end() && found->is_object())
        for (const auto& [name, value] : found->items())
            defaults[name] = value;
    return defaults;
}

} // namespace

// What bridge callers share with the window thread; web-server threads may hold it after the services
// are gone, so it is reached through shared ownership.
struct DesktopServices::Channel
{
    // Held shared while a caller reads the report or queues; shutdown takes it exclusively, so once
    // closed, nobody is still inside the controller.
    std::shared_mutex entry;
    // Atomic because snapshot readers and streams test it without holding entry.
    std::atomic<bool> closed{false};
    // Reaches into the controller, so call() holds entry while it runs.
    std::function<std::string()> report;
    std::chrono::milliseconds wait{15000};
    // How long a reader of a stale snapshot waits for a new one before it takes the old.
    static constexpr std::chrono::seconds FRESH_WAIT{2};

    // Taken after entry where both are held. It is not held while an action runs, so callers can
    // queue meanwhile.
    std::mutex queue_lock;
    std::deque<std::shared_ptr<Request>> queue;

    // Survived failures from other threads, for the next tick to report.
    std::mutex failures_lock;
    // Bounded, so a failure that repeats between two ticks cannot fill memory; what comes after
    // the 64th is dropped until the next tick takes them.
    std::deque<std::string> failures;
    static constexpr std::size_t FAILURES_KEPT = 64;

    void note_failure(const std::string& text)
    {
        {
            const std::scoped_lock guard(failures_lock);
            if (failures.size() < FAILURES_KEPT)
                failures.push_back(text);
        }
        // Outside the lock, so that the tick can take the failures at once.
        if (wake)
            wake();
    }

    std::deque<std::string> take_failures()
    {
        const std::scoped_lock guard(failures_lock);
        // Leaves an empty queue behind, so the texts are reported without holding the lock.
        return std::exchange(failures, {});
    }

    mutable std::mutex snapshot_lock;
    // Replaced, not edited: a reader that still holds the previous snapshot keeps it unchanged.
    mutable std::shared_ptr<const Json> snapshot = std::make_shared<const Json>(Json::object());
    // The ping and hop parts of `snapshot` while they are still to be copied in, by the first reader:
    // an object of those keys.
    mutable std::function<Json()> pending_ping;
    // The change log's revision that the panes of `snapshot` are at.
    std::uint64_t panes_revision = 0;
    // Set when a tick left the snapshot as it was because nobody read it lately; the next reader
    // has the window thread build a new one and waits for it.
    bool stale = false;
    mutable std::condition_variable fresh;
    std::function<std::chrono::steady_clock::time_point()> now;
    // A clock count, where 0 means that nobody has read yet.
    mutable std::atomic<std::chrono::steady_clock::rep> last_read{0};
    // Any thread: has the window thread run a tick soon; empty when the host cannot.
    std::function<void()> wake;
    // What pushed-updates streams read besides the snapshot.
    std::shared_ptr<const ChangeLog> changes;
    std::function<std::pair<Json, std::uint64_t>()> ping_copy;
    std::function<Json()> hops_copy;

    // Replaces the fields, the pending ping part and the revision under one lock, so a reader
    // cannot pair a new snapshot with the old revision.
    void publish(std::shared_ptr<const Json> fields, std::function<Json()> ping, std::uint64_t revision)
    {
        {
            const std::scoped_lock guard(snapshot_lock);
            snapshot = std::move(fields);
            pending_ping = std::move(ping);
            panes_revision = revision;
            stale = false;
        }
        fresh.notify_all();
    }

    bool is_stale() const
    {
        const std::scoped_lock guard(snapshot_lock);
        return stale;
    }

    void mark_stale()
    {
        const std::scoped_lock guard(snapshot_lock);
        stale = true;
    }

    // Readers call this before they wait, as publish_snapshot() builds only for a recent read.
    void note_read() const { last_read = now().time_since_epoch().count(); }

    bool read_lately(std::chrono::steady_clock::duration window) const
    {
        const auto read = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_read.load()));
        return read.time_since_epoch().count() != 0 && now() - read < window;
    }

    // Waits, holding `guard`, for the window thread to replace a stale snapshot.
    void wait_fresh(std::unique_lock<std::mutex>& guard) const
    {
        // Closing ends the wait as well; nobody would replace the snapshot after that.
        if (!stale || closed)
            return;
        // The lock is still held, so wake must not run the tick on this thread: publish() needs
        // the same lock.
        if (wake)
            wake();
        // After two seconds without a new snapshot the reader goes on with the old one.
        fresh.wait_for(guard, FRESH_WAIT, [this] { return !stale || closed; });
    }

    // The snapshot without its ping part copied in, and the change log's revision of its panes.
    std::pair<std::shared_ptr<const Json>, std::uint64_t> fields() const
    {
        // Noted before the wait. Otherwise the tick that this reader wakes would find no recent
        // read and mark the snapshot stale again.
        note_read();
        std::unique_lock guard(snapshot_lock);
        wait_fresh(guard);
        return {snapshot, panes_revision};
    }

    // Ends the staleness without a new snapshot: when a tick found nothing changed, and at
    // shutdown to release the waiting readers.
    void mark_fresh()
    {
        {
            const std::scoped_lock guard(snapshot_lock);
            stale = false;
        }
        fresh.notify_all();
    }

    std::shared_ptr<const Json> state() const
    {
        note_read();
        std::unique_lock guard(snapshot_lock);
        wait_fresh(guard);
        if (pending_ping)
        {
            // Built as a copy, because other readers and the window thread's published_ may hold
            // the present one.
            auto whole = std::make_shared<Json>(*snapshot);
            Json parts = pending_ping();
            for (auto& [key, part] : parts.items())
                (*whole)[key] = std::move(part);
            // The first reader pays for the copy; later ones share the result until the next
            // publish().
            pending_ping = nullptr;
            snapshot = std::move(whole);
        }
        return snapshot;
    }

    // The snapshot for readers; refused once closed.
    std::shared_ptr<const Json> read_state() const
    {
        if (closed)
            throw UserError("Application is closing.");
        return state();
    }

    // Answers at_once requests on the calling thread; others are queued and block the caller until
    // a tick has run them or the wait is over. The window thread must not send a queued request
    // this way, as it would wait for itself.
    Json call(const std::string& action, const Json& data)
    {
        std::shared_lock guard(entry);
        if (closed)
            throw UserError("Application is closing.");
        if (const RequestKind* kind = find_request(action); kind && kind->when_running == WhenRunning::at_once)
        {
            // The at_once branch knows two answers, the snapshot and the report. A further kind
            // with that setting would get the report text unless it is handled here.
            if (std::holds_alternative<StateRequest>(kind->parse(data)))
                return *state();
            return report();
        }
        auto request = std::make_shared<Request>();
        request->action = action;
        request->data = data;
        {
            const std::scoped_lock queued(queue_lock);
            // Refusing at once keeps callers from piling up behind a window thread that is held
            // up.
            if (queue.size() >= QUEUE_CAPACITY)
                throw UserError("Application is busy. Retry shortly.");
            queue.push_back(request);
        }
        // Released before the wait: shutdown() needs entry exclusively, and on the window thread
        // it would otherwise block on a caller that only this thread can answer.
        guard.unlock();
        if (wake)
            wake();
        // A request that the tick has already started still runs to its end; the time-out only
        // stops the waiting.
        if (!request->done.wait_for(wait))
        {
            // The tick drops a request whose flag is set before it starts.
            request->done.set();
            throw UserError("Desktop is busy. Retry shortly.");
        }
        // The window thread's exception arrives as text and is thrown again here, on the caller's
        // thread.
        if (request->error)
            throw UserError(*request->error);
        return request->value ? *request->value : Json::object();
    }

    // Queues a request without waiting. True means that it was queued, not that it succeeded: an
    // error it ends with is stored in the request, where nobody reads it.
    bool post(const std::string& action)
    {
        const std::shared_lock guard(entry);
        if (closed)
            return false;
        auto request = std::make_shared<Request>();
        request->action = action;
        request->data = Json::object();
        const std::scoped_lock queued(queue_lock);
        if (queue.size() >= QUEUE_CAPACITY)
            return false;
        queue.push_back(std::move(request));
        if (wake)
            wake();
        return true;
    }

    // Takes the oldest requests first. They leave the queue here, so whoever takes them has to
    // answer them.
    std::vector<std::shared_ptr<Request>> take(std::size_t limit)
    {
        std::vector<std::shared_ptr<Request>> out;
        const std::scoped_lock guard(queue_lock);
        while (out.size() < limit && !queue.empty())
        {
            out.push_back(std::move(queue.front()));
            queue.pop_front();
        }
        return out;
    }
};

void startup_registration(bool enabled)
{
    const platform::AutostartEntry entry = platform::hopwatch_autostart();
    // The entry starts the program with --startup, which sets a start at sign-in apart from one by
    // hand.
    if (enabled)
        platform::enable_autostart(entry,
                                   {path_to_utf8(command_program_for(platform::executable_path())), "--startup"});
    else
        platform::disable_autostart(entry);
}

// Bundles the three steps that apply_settings() needs: remember the present entry, write the new
// one and put the old one back if saving fails.
StartupRegistration system_startup_registration()
{
    StartupRegistration registration;
    registration.stored = [] { return platform::stored_autostart(platform::hopwatch_autostart()); };
    registration.write = startup_registration;
    registration.restore = [](const std::optional<std::string>& stored) {
        platform::restore_autostart(platform::hopwatch_autostart(), stored);
    };
    return registration;
}

// cloud_options() reads options_ and channel_, and updates_ reads options_, so both must be
// declared before cloud_ and updates_. The channel's functions are still empty at that point; the
// cloud options only keep the channel itself, which the body then fills.
DesktopServices::DesktopServices(ServicesHost& host, const Json& preferences, ServicesOptions options)
    : host_(host), options_(std::move(options)), channel_(std::make_shared<Channel>()),
      config_(overlaid(DEFAULTS, preferences, "webserver")),
      startup_(overlaid(STARTUP_DEFAULTS, preferences, "startup")),
      updates_(host, options_.settings_path.parent_path() / "updates", options_.updates), cloud_(cloud_options())
{
    if (!options_.save)
        options_.save = [](const fs::path& folder, const OptionFlags& flags, const Json& extra) {
            return save_settings(folder, flags, extra);
        };
    for (const auto& [key, value] : options_.web_overrides.items())
    {
        // Remembers the file's own value before this run's override hides it, so that
        // apply_settings() can write it back. With 8080 in the file and 9000 given for the run,
        // the server uses 9000 and 8080 is kept here. A key that was not there is kept as null.
        stored_web_[key] = config_.contains(key) ? config_.at(key) : Json();
        config_[key] = value;
    }
    const auto check_updates = preferences.find("check_updates");
    // A missing setting means on; a stored value other than true means off.
    update_enabled_ = check_updates == preferences.end() || *check_updates == true;
    channel_->wait = options_.request_wait;
    channel_->report = [&controller = host_.panel().controller()] { return controller.report_text(); };
    channel_->now = options_.now;
    channel_->changes = host_.panel().changes();
    channel_->ping_copy = host_.panel().ping_at_revision();
    channel_->hops_copy = host_.panel().hops_copy();
    // Set last, when the other functions of the channel are in place. The callback uses this, so
    // the destructor takes it back from the host first.
    channel_->wake = host_.waker([this] {
        if (!closed())
            tick();
    });
}

DesktopServices::~DesktopServices()
{
    // Before the shutdown, so that no wake-up starts a tick in an object that is being destroyed.
    host_.waker({});
    shutdown();
    // After shutdown(), which may add the last of these threads. A thread still joinable when
    // destroyed would end the program.
    for (std::thread& stopper : server_stoppers_)
        stopper.join();
}

CloudOptions DesktopServices::cloud_options()
{
    CloudOptions cloud;
    cloud.folder = options_.settings_path.parent_path();
    cloud.bridge = bridge_function();
    // Keeps the channel rather than this, so a cloud thread can report a failure even after the
    // services are gone.
    cloud.on_failure = [channel = channel_](const std::string& text) { channel->note_failure(text); };
    // Calls action() directly: sent through the bridge from the window thread, the request would
    // wait for a tick that the same thread has to run.
    cloud.stop_window_job = [this] {
        if (const std::optional<std::string>& job = host_.panel().controller().cloud_job_id())
        {
            try
            {
                action("cloud_stop", Json{{"id", *job}});
            }
            catch (const std::exception& failure)
            {
                // action() also throws while the host is closing; the failure is reported here and
                // does not reach the cloud code.
                host_.report_failure(std::string("Cloud job not stopped: ") + failure.what());
            }
        }
    };
    if (options_.cloud_endpoint)
        cloud.endpoint = *options_.cloud_endpoint;
    return cloud;
}

// Builds a state with the snapshot's key names for remote_state(), then adds how the run ended and
// the report's name. The ping part is filled for a ping run only and is an empty object otherwise.
Json cloud_final_state(const RunEnded& ended, const HostView& view, const std::string& filename)
{
    const Json state = {
        {"outputs", {{"info", view.outputs[0]}, {"left", view.outputs[1]}, {"right", view.outputs[2]}}},
        {"lane_status",
         {{"info", ended.lane_status[0]}, {"left", ended.lane_status[1]}, {"right", ended.lane_status[2]}}},
        {"status", view.status},
        {"operation", std::string(operation_name(ended.operation))},
        {"ping", ended.operation == Operation::ping && view.ping ? view.ping() : Json::object()},
    };
    Json final_state = remote_state(state);
    final_state["stopped"] = ended.stopped;
    final_state["filename"] = filename;
    return final_state;
}

void DesktopServices::run_ended(const RunEnded& ended)
{
    // Local runs have no job id and are not sent anywhere.
    if (!ended.cloud_job_id)
        return;
    const OperationController& controller = host_.panel().controller();
    // The name of the saved file if there is one, otherwise the name the controller has for the
    // report.
    const std::string filename = ended.saved ? path_to_utf8(ended.saved->filename()) : controller.filename();
    cloud_.capture(*ended.cloud_job_id, controller.report_text(),
                   cloud_final_state(ended, host_.panel().view(true), filename));
}

// The first tick publishes a snapshot and starts the chain of ticks. The tray and the server
// follow after a delay, in initialize().
void DesktopServices::begin()
{
    tick();
    host_.schedule(INITIALIZE_DELAY, [this] { initialize(); });
}

Json DesktopServices::bridge(const std::string& action, const Json& data)
{
    return channel_->call(action, data);
}

Bridge DesktopServices::bridge_function() const
{
    // Holds the channel, not this: a server thread that calls late gets the closing error instead
    // of reaching a destroyed object.
    return [channel = channel_](const std::string& action, const Json& data) { return channel->call(action, data); };
}

bool DesktopServices::post(const std::string& action)
{
    return channel_->post(action);
}

std::shared_ptr<const Json> DesktopServices::state()
{
    // The window thread cannot wait for itself to replace a stale snapshot, so it builds one here.
    // On other threads read_state() does the waiting.
    if (std::this_thread::get_id() == window_thread_ && channel_->is_stale() && !closed())
    {
        // Must come first, or publish_snapshot() would only mark the snapshot stale again.
        channel_->note_read();
        guarded([this] { publish_snapshot(); });
    }
    return channel_->read_state();
}

void DesktopServices::stream_events(EventSink& sink) const
{
    hopwatch::stream_events(event_source(), sink);
}

// Bundles what a stream reads. The functions made here hold the channel by shared ownership, so a
// stream may outlast the services and then finds it closed.
EventSource DesktopServices::event_source() const
{
    EventSource source;
    source.fields = [channel = channel_] {
        if (channel->closed)
            throw UserError("Application is closing.");
        return channel->fields();
    };
    source.ping = channel_->ping_copy;
    source.hops = channel_->hops_copy;
    source.changes = channel_->changes;
    source.closed = [channel = channel_] { return channel->closed.load(); };
    return source;
}

bool DesktopServices::closed() const
{
    return channel_->closed;
}

std::size_t DesktopServices::queued() const
{
    const std::scoped_lock guard(channel_->queue_lock);
    return channel_->queue.size();
}

void DesktopServices::initialize()
{
    // The program may have been closed during the delay.
    if (closed())
        return;
    try
    {
        // Set up before the test for hiding below, which asks whether the icon is there.
        host_.configure_tray(startup_);
        restart_server();
        if (update_enabled_)
            updates_.check(false);
        // Only with the icon present: without it the window could not come back.
        if (options_.started_at_sign_in && startup_.value("start_hidden", false) == true && host_.has_tray())
            host_.hide_window();
    }
    catch (const std::exception& failure)
    {
        // Kept as well as shown: the snapshot carries it as server_error. The window is brought up
        // so that the message can be seen.
        error_ = std::string("Background services: ") + failure.what();
        host_.panel().show_status(error_);
        if (host_.has_window())
            host_.show_window();
    }
}

// The order matters: requests run before the snapshot is built, so it shows their effect. A
// failing step is reported and the later ones still run. closed() is asked again after steps that
// can end the program, and a closed tick schedules no successor.
void DesktopServices::tick()
{
    if (closed())
        return;
    guarded([this] { check_exit(); });
    if (closed())
        return;
    if (!host_.closing())
        guarded([this] { updates_.poll(); });
    guarded([this] { run_requests(); });
    if (closed())
        return;
    report_noted_failures();
    guarded([this] { publish_snapshot(); });
    schedule_tick();
}

void DesktopServices::schedule_tick()
{
    // A wake-up runs a tick at once; the one scheduled before it then does nothing.
    const std::uint64_t number = ++tick_number_;
    // Slow ticks need a wake function: without one, nothing would bring a tick forward for a new
    // request or reader.
    const bool idle = channel_->wake && !channel_->read_lately(READ_WINDOW);
    // If a tick is scheduled as number 7 and a wake-up then schedules number 8, the callback of 7
    // finds 8 and returns, so one chain of ticks goes on.
    host_.schedule(idle ? IDLE_TICK : TICK, [this, number] {
        if (number == tick_number_)
            tick();
    });
}

// Keeps a failing step from ending the tick, which would leave the next one unscheduled.
void DesktopServices::guarded(const std::function<void()>& step)
{
    try
    {
        step();
    }
    catch (const std::exception& failure)
    {
        host_.report_failure(std::string("Background services: ") + failure.what());
    }
}

void DesktopServices::note_failure(const std::string& text)
{
    channel_->note_failure(text);
}

void DesktopServices::report_noted_failures()
{
    for (const std::string& text : channel_->take_failures())
        host_.report_failure(text);
}

void DesktopServices::check_exit()
{
    // closing() is tested first, so the host is not asked to quit again while it already does.
    if (options_.exit_requested && !host_.closing() && options_.exit_requested())
        host_.quit_application();
}

void DesktopServices::run_requests()
{
    // The limit keeps a full queue from holding up the window; the rest waits for the next tick.
    const std::vector<std::shared_ptr<Request>> requests = channel_->take(REQUESTS_PER_TICK);
    for (auto request = requests.begin(); request != requests.end(); ++request)
    {
        // Its caller has given up and was told so; running it now would act on a request reported
        // as refused.
        if ((*request)->done.is_set())
            continue;
        try
        {
            (*request)->value = action((*request)->action, (*request)->data);
        }
        catch (const std::exception& failure)
        {
            (*request)->error = failure.what();
        }
        (*request)->done.set();
        // An action may close the services. shutdown() answers what is in the queue, but this
        // batch has already left it.
        if (closed())
        {
            // Taken along with the one that closed: nobody will run them.
            std::for_each(std::next(request), requests.end(), refuse_closing);
            return;
        }
    }
}

namespace
{

// True when both snapshots hold the same fields, their ping parts aside.
bool same_fields(const Json& a, const Json& b)
{
    // Fields are paired by position, which works because both sides come from build_snapshot() and
    // get their keys in the same order.
    if (a.size() != b.size())
        return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
        if (x.key() != y.key() || (x.key() != "ping" && x.key() != "hops" && *x != *y))
            return false;
    return true;
}

} // namespace

void DesktopServices::publish_snapshot()
{
    // Nobody read the state lately: the snapshot is built when somebody does.
    if (published_ && !channel_->read_lately(READ_WINDOW))
        return channel_->mark_stale();
    // Read before the panes are copied. A line added in between is then newer than this revision,
    // so a stream may send it twice but does not skip it.
    const std::uint64_t panes_revision = channel_->changes->revision();
    std::function<Json()> ping;
    std::uint64_t revision = 0;
    Json snapshot = build_snapshot(ping, revision);
    // An unchanged state keeps its snapshot, so readers share it and the server its text.
    const bool same_ping =
        ping ? published_with_ping_ && revision != 0 && revision == published_ping_revision_ : !published_with_ping_;
    // For ping runs the revision stands in for comparing the data, and revision 0 counts as
    // changed. Starting or leaving a ping run also forces a new snapshot. When nothing differs,
    // readers keep the one they have, with the ping part possibly joined in.
    if (published_ && same_ping && same_fields(snapshot, *published_))
        return channel_->mark_fresh();
    // Kept for the next comparison. The channel may swap its own copy for one with the ping part,
    // but this one stays as built.
    published_ = std::make_shared<const Json>(std::move(snapshot));
    published_with_ping_ = ping != nullptr;
    published_ping_revision_ = revision;
    // The ping part joins the snapshot only when somebody reads it.
    channel_->publish(published_, std::move(ping), panes_revision);
    // Streams send what changed besides the panes and the ping part.
    channel_->changes->wake();
}

Json DesktopServices::build_snapshot(std::function<Json()>& ping, std::uint64_t& ping_revision) const
{
    // Pane texts and ping data are put in only if a browser or a linked account could read them;
    // otherwise outputs stays an empty object.
    const bool consumer = config_.value("enabled", false) == true || cloud_.linked();
    const RunPanel& panel = host_.panel();
    const HostView view = panel.view(consumer);
    const OperationController& controller = panel.controller();
    static constexpr std::array<const char*, 3> LANES{"info", "left", "right"};
    Json outputs = Json::object();
    Json lane_status = Json::object();
    for (std::size_t n = 0; n < LANES.size(); ++n)
    {
        if (consumer)
            outputs[LANES[n]] = view.outputs[n];
        lane_status[LANES[n]] = view.lane_status[n];
    }
    const Json remote_info = cloud_.info();
    Json remote = Json::object();
    // Picked by name, because info() also holds the share_key, which must not get into the
    // snapshot. at() throws if one is missing, and the tick reports that.
    for (const char* key : {"status", "connected", "remote_accounts", "account_status", "accounts_known"})
        remote[key] = remote_info.at(key);

    Json snapshot = {{"destinations", view.form.destinations}, {"port", view.form.port}};
    for (const OptionFlagInfo& info : OPTION_FLAGS)
        snapshot[std::string(info.key)] = view.form.flags[info.flag];
    // ping and hops are placeholders here; Channel::state() replaces them when a reader needs
    // them.
    Json run = {
        {"running", controller.running()},
        {"operation", std::string(operation_name(controller.operation()))},
        {"run_id", controller.run_id()},
        {"ping", Json::object()},
        {"hops", Json::array()},
        {"filename", controller.filename()},
        {"npcap_installed", view.capture_present},
        {"remote", std::move(remote)},
        {"update_status", updates_.status()},
        {"check_updates", update_enabled_},
        {"output_folder", path_to_utf8(panel.output_folder())},
        {"status", view.status},
        {"outputs", std::move(outputs)},
        {"lane_status", std::move(lane_status)},
    };
    for (auto item = run.begin(); item != run.end(); ++item)
        snapshot[item.key()] = std::move(item.value());
    // Added last, so a settings key would replace a field of the same name from above.
    const Json settings = public_settings();
    for (const auto& [key, value] : settings.items())
        snapshot[key] = value;
    // Holds the copying functions by value, since the first reader runs them later and on its own
    // thread. A view without a hops function gives an empty list.
    if (consumer && controller.operation() == Operation::ping)
    {
        // Both only grow, so their sum changes whenever either does.
        ping = [ping_part = view.ping, hops_part = view.hops] {
            return Json{{"ping", ping_part()}, {"hops", hops_part ? hops_part() : Json::array()}};
        };
        ping_revision = view.ping_revision + view.hops_revision;
    }
    return snapshot;
}

// The settings as readers see them: the password hash is left out, and password_set tells whether
// there is one. A hash that is missing, empty or no string counts as not set.
Json DesktopServices::public_settings() const
{
    Json web = Json::object();
    for (const auto& [key, value] : config_.items())
        if (key != "password_hash")
            web[key] = value;
    const auto hash = config_.find("password_hash");
    web["password_set"] = hash != config_.end() && hash->is_string() && !hash->get_ref<const std::string&>().empty();
    web["certificate_sha256"] = fingerprint_;
    web["scrape_token"] = scrape_token_;
    return Json{
        {"webserver", std::move(web)}, {"startup", startup_}, {"server_error", error_}, {"window", options_.window}};
}

// Saves the form's current option flags along with the extra settings. A returned text is a notice
// to show, while a failure arrives as an exception.
std::optional<std::string> DesktopServices::save(const fs::path& output_folder, const Json& extra)
{
    return options_.save(output_folder, host_.panel().form().flags, extra);
}

// Checks everything first, then writes the sign-in registration, then the file, and changes the
// members only after the file is saved. A failure on the way leaves the running configuration as
// it was. The caller has already checked the password.
void DesktopServices::apply_settings(const Json& web, const Json& startup)
{
    Json new_web = validate_settings(web, config_);
    Json new_startup = Json::object();
    // Goes through the known options, so unknown ones are dropped and a missing one refuses the
    // request.
    for (const auto& [key, ignored] : STARTUP_DEFAULTS.items())
    {
        const auto item = startup.is_object() ? startup.find(key) : startup.end();
        if (!startup.is_object() || item == startup.end() || !item->is_boolean())
            throw UserError("Invalid startup options.");
        new_startup[key] = *item;
    }
    // A window hidden at the start can be brought back only through the tray icon.
    if (new_startup["start_hidden"] == true && new_startup["tray"] != true)
        throw UserError("Enable the system tray before starting hidden.");
    // The certificate settings matter only to a server that will run with https; otherwise they
    // are not checked here.
    if (new_web.value("enabled", false) == true && new_web.value("https", false) == true)
        check_tls_settings(new_web, options_.settings_path.parent_path() / "tls");
    // The file keeps its own values where this run overrides them and the request left them as they are.
    Json written = new_web;
    Json still_overridden = Json::object();
    for (const auto& [key, stored] : stored_web_.items())
    {
        // With 8080 in the file and 9000 for this run, a request that still says 9000 writes 8080
        // and keeps the override. One that says 9100 writes 9100, and the override ends.
        if (new_web.value(key, Json()) != config_.value(key, Json()))
        {
            // An overridden "enabled" belongs to server mode, where the server may not be switched
            // off.
            if (key == "enabled")
                throw UserError("The web server stays on in server mode.");
            continue;
        }
        written[key] = stored;
        still_overridden[key] = stored;
    }
    // Before the first lasting change, so that a refusal by the host leaves nothing to undo.
    host_.check_tray(new_startup);
    // The outer optional tells whether a registration was written at all; the inner one is the
    // earlier entry, which may be absent.
    std::optional<std::optional<std::string>> registration;
    if (const StartupRegistration& startup_registration = options_.startup_registration)
    {
        // Read before the write replaces it.
        registration = startup_registration.stored();
        startup_registration.write(new_startup["windows_startup"] == true);
    }
    std::optional<std::string> notice;
    try
    {
        notice = save(host_.panel().output_folder(), Json{{"webserver", written}, {"startup", new_startup}});
    }
    catch (const std::exception& failure)
    {
        // No registration was touched, so there is nothing to put back.
        if (!registration)
            throw;
        // The registration must not outlive the settings that asked for it.
        try
        {
            options_.startup_registration.restore(*registration);
        }
        catch (const std::exception& restore_failure)
        {
            // Names both failures, because the sign-in entry now differs from the saved settings.
            throw std::runtime_error(std::string(failure.what()) +
                                     " The start-at-sign-in registration could not "
                                     "be put back: " +
                                     restore_failure.what());
        }
        // Passes on the save failure after the old registration is back.
        throw;
    }
    // From here on the request counts as applied; the running server still uses the old values
    // until the restart.
    config_ = std::move(new_web);
    stored_web_ = std::move(still_overridden);
    startup_ = std::move(new_startup);
    if (notice)
        host_.panel().show_status(*notice);
    host_.configure_tray(startup_);
    // Later, so the browser that asked for the change gets its answer before the listeners go.
    host_.schedule(RESTART_DELAY, [this] { restart_server(); });
}

std::string DesktopServices::connection_hint() const
{
    if (config_.value("enabled", false) != true)
        return "Settings saved. Web server is disabled.";
    const bool https = config_.value("https", false) == true;
    std::string host = config_.value("bind", std::string());
    if (host == "0.0.0.0")
        host = platform::host_name();
    const Json& port = config_.at(https ? "https_port" : "http_port");
    // A port may be stored as text or as a number; dump() would put quotes round the text.
    return "Browser address: " + std::string(https ? "https" : "http") + "://" + host + ":" +
           (port.is_string() ? port.get<std::string>() : port.dump());
}

// Replaces the server with one for the present config_, or leaves none if it is disabled. A failed
// start is kept in error_ and shown, not thrown.
void DesktopServices::restart_server()
{
    if (closed())
        return;
    if (server_)
    {
        // Frees the ports for the new server at once. Its connection threads may be waiting on
        // this thread through the bridge, so they are waited for elsewhere.
        server_->stop_listening();
        // The move leaves server_ empty, and the thread owns the old server until its connections
        // have ended. The destructor joins the thread.
        server_stoppers_.emplace_back([server = std::move(server_)] { server->stop(); });
    }
    const fs::path tls_folder = options_.settings_path.parent_path() / "tls";
    if (config_.value("enabled", false) != true)
    {
        error_.clear();
        fingerprint_ = hopwatch::certificate_fingerprint(config_, tls_folder);
        return;
    }
    try
    {
        WebServerOptions web = options_.web;
        // A handler given in the options still runs, after the failure is noted for the next tick.
        web.on_failure = [channel = channel_, given = std::move(web.on_failure)](const std::string& text) {
            channel->note_failure(text);
            if (given)
                given(text);
        };
        // State reads share the snapshot itself, so the server can keep its text between ticks.
        web.state = [channel = channel_] { return channel->read_state(); };
        set_up_scrapes(web);
        web.events = [source = event_source()](EventSink& sink) { hopwatch::stream_events(source, sink); };
        // Kept in a local until start() succeeds, so after a failure server_ is empty and the next
        // restart has nothing to stop.
        auto server =
            std::make_unique<WebServer>(config_, bridge_function(), options_.base / "web", tls_folder, std::move(web));
        server->start();
        server_ = std::move(server);
        error_.clear();
    }
    catch (const std::exception& failure)
    {
        error_ = std::string("Web server could not start: ") + failure.what();
        host_.panel().show_status(error_);
    }
    // After the start, which makes the self-signed certificate when there is none.
    fingerprint_ = hopwatch::certificate_fingerprint(config_, tls_folder);
}

void DesktopServices::set_up_scrapes(WebServerOptions& web)
{
    // Loaded once and then kept across restarts; after a failure it is still empty, so the next
    // restart tries again.
    if (scrape_token_.empty())
    {
        try
        {
            scrape_token_ = load_scrape_token(options_.settings_path.parent_path() / SCRAPE_TOKEN_FILE);
        }
        catch (const std::exception& failure)
        {
            // Scrapes are refused until a later start reads it.
            note_failure(std::string("Scrape token: ") + failure.what());
        }
    }
    web.scrape_token = scrape_token_;
    // Scrapes read the probes' own counters, never the window thread's state.
    web.metrics = [metrics = host_.panel().controller().metrics()] { return metrics->text(); };
}

// Closes the channel, releases whoever waits on it, then stops the workers and the server. One
// take of QUEUE_CAPACITY empties the queue, as no more than that is ever queued. A second call,
// such as the destructor's after a normal exit, does nothing.
void DesktopServices::shutdown()
{
    {
        // Waits until the callers inside call() and post() have left; those that come later see
        // closed.
        const std::unique_lock guard(channel_->entry);
        if (channel_->closed)
            return;
        channel_->closed = true;
    }
    // Wakes readers waiting for a new snapshot, and the next line wakes the streams; both then see
    // that the channel is closed.
    channel_->mark_fresh();
    channel_->changes->wake();
    // Nobody runs what is still queued: answer it now rather than after the waiters' time-out.
    for (const std::shared_ptr<Request>& request : channel_->take(QUEUE_CAPACITY))
        refuse_closing(request);
    // After the queue has been answered, since a cloud thread may be waiting there for a reply.
    updates_.shutdown();
    cloud_.shutdown();
    stop_server_in_background();
}

void DesktopServices::stop_server_in_background()
{
    if (!server_)
        return;
    // The window closes without waiting for the listeners.
    server_stoppers_.emplace_back([server = std::move(server_)] { server->stop(); });
}

} // namespace hopwatch
