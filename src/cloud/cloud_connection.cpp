#include "cloud/cloud_connection.h"

#include "cloud/remote_state.h"
#include "common/json_parse.h"
#include "common/user_error.h"
#include "platform/data_protection.h"
#include "platform/files.h"
#include "platform/host_addresses.h"
#include "platform/secret_store.h"
#include "updates/version.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <thread>
#include <utility>

namespace hopwatch
{

const char* const CLOUD_ORIGIN = HOPWATCH_CLOUD_ORIGIN;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace
{

const char* const UNAVAILABLE = "Saved connection unavailable. Sign in again.";
const char* const OTHER_MACHINE =
    "Saved connection unavailable: it was saved on another computer or by another user. Sign in again.";
const char* const WAITING_FOR_KEYRING =
    "Waiting for the keyring to open the saved connection; Hopwatch reconnects as soon as it answers.";
// How often a keyring that did not answer at start-up is asked again.
constexpr double KEYRING_RETRY_SECONDS = 5;
const char* const INVALID_ACCOUNTS = "Invalid linked-account response.";

class SteadyClock : public CloudClock
{
public:
    double now() override
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    void wait(Event& stop, double seconds) override { stop.wait_for(std::chrono::duration<double>(seconds)); }
};

std::string new_connection_id()
{
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("No random bytes for the connection id.");
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string id;
    for (const unsigned char byte : bytes)
    {
        id += DIGITS[byte >> 4];
        id += DIGITS[byte & 15];
    }
    return id;
}

std::string text_of(const Json& object, const char* key)
{
    if (!object.is_object())
        return {};
    const auto item = object.find(key);
    return item != object.end() && item->is_string() ? item->get<std::string>() : std::string();
}

bool is_true(const Json& object, const char* key)
{
    return object.is_object() && object.value(key, Json()) == true;
}

// A member as the service's own language would test it: present and not false, zero or empty.
bool truthy(const Json& object, const char* key)
{
    if (!object.is_object() || !object.contains(key))
        return false;
    const Json& value = object.at(key);
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number())
        return value != 0;
    if (value.is_string() || value.is_array() || value.is_object())
        return !value.empty();
    return false;
}

// The job id is the last path segment; characters that would change the path are escaped.
std::string path_segment(const std::string& id)
{
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : id)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~')
            out += c;
        else
        {
            out += '%';
            out += DIGITS[byte >> 4];
            out += DIGITS[byte & 15];
        }
    }
    return out;
}

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

} // namespace

// One loop's stop flag: an event to end its waits and a flag that aborts its requests.
struct LoopStop
{
    Event event;
    std::atomic<bool> flag{false};
    void set()
    {
        flag = true;
        event.set();
    }
    bool is_set() const { return flag; }
};

struct CloudConnection::Core : std::enable_shared_from_this<Core>
{
    CloudOptions options;
    fs::path path;
    std::string host;
    std::shared_ptr<CloudClock> clock;

    mutable std::mutex lock;
    std::optional<Json> credentials;
    bool connected = false;
    std::optional<std::vector<std::string>> remote_accounts;
    bool remote_accounts_more = false;
    std::map<std::string, std::pair<std::string, Json>> finished;
    std::uint64_t login_generation = 0;
    std::vector<std::shared_ptr<LoopStop>> loops;
    // Where the current credentials live, and their keyring item when they are there.
    platform::SecretPlace place = platform::SecretPlace::private_file;
    std::string item;

    // Shutdown: no more saving, status changes or requests of the loops.
    LoopStop stop_event;
    std::atomic<bool> authenticating{false};
    // The saved link's keyring did not answer yet; no new device is registered meanwhile.
    std::atomic<bool> waiting_for_keyring{false};

    mutable std::mutex status_lock;
    std::string message = "Not signed in";
    // Told once to the user: the service ended the link.
    std::string notice;
    std::string connection_id; // made when first needed: the random source costs a few ms at start-up
    std::shared_ptr<LoopStop> session_stop;

    mutable std::mutex threads_lock;
    mutable std::condition_variable threads_changed;
    int threads = 0;

    explicit Core(CloudOptions given)
        : options(std::move(given)), path(options.folder / "account.bin"), host(origin_host(options.endpoint.origin)),
          clock(options.clock ? options.clock : std::make_shared<SteadyClock>())
    {}

    void set_message(const std::string& text)
    {
        if (stop_event.is_set())
            return;
        const std::scoped_lock guard(status_lock);
        message = text;
    }

    std::string current_connection_id()
    {
        const std::scoped_lock guard(status_lock);
        if (connection_id.empty())
            connection_id = new_connection_id();
        return connection_id;
    }

    Json request(const std::string& where, const Json& body, const std::optional<std::string>& token,
                 std::chrono::milliseconds timeout, const std::atomic<bool>* abort = nullptr) const
    {
        return cloud_request(options.endpoint, where, body, token, timeout, abort);
    }

    // Runs `work` on a thread of its own that keeps this state alive.
    void spawn(std::function<void(Core&)> work)
    {
        {
            const std::scoped_lock guard(threads_lock);
            ++threads;
        }
        std::thread([self = shared_from_this(), work = std::move(work)] {
            work(*self);
            const std::scoped_lock guard(self->threads_lock);
            --self->threads;
            self->threads_changed.notify_all();
        }).detach();
    }

    platform::OpenedSecret open(std::string content) const
    {
        return options.open_secret ? options.open_secret(std::move(content)) : platform::open_secret(std::move(content));
    }

    enum class Loaded
    {
        none,
        linked,
        outdated,       // linked from a file in an older form, to be written again
        keyring_absent, // the keyring did not answer: ask again later
        unusable,
    };

    // Reads account.bin into the fields under the lock; the keyring is asked without it. With a
    // generation, nothing is taken once a sign-in or sign-out has come since.
    Loaded load(std::optional<std::uint64_t> generation = std::nullopt)
    {
        std::error_code error;
        if (!fs::exists(path, error))
            return Loaded::none;
        std::string content;
        std::string named;
        try
        {
            content = platform::read_protected_file(path);
            named = platform::secret_item(content);
            const bool bound = platform::sealed_for_machine(content);
            platform::OpenedSecret opened;
            try
            {
                opened = open(content);
            }
            catch (const platform::KeyringUnavailable&)
            {
                throw;
            }
            catch (const platform::DataProtectionError&)
            {
                if (bound)
                {
                    set_message(OTHER_MACHINE);
                    return Loaded::unusable;
                }
                throw;
            }
            Json parsed = parse_json(opened.bytes);
            if (!parsed.is_object())
                throw std::runtime_error("not an object");
            const std::scoped_lock guard(lock);
            if (credentials || (generation && *generation != login_generation))
                return Loaded::none; // linked anew or signed out meanwhile
            // Known even when unreadable, so the next save drops the item.
            item = named;
            credentials = std::move(parsed);
            place = opened.place;
            return opened.outdated ? Loaded::outdated : Loaded::linked;
        }
        catch (const platform::KeyringUnavailable&)
        {
            {
                const std::scoped_lock guard(lock);
                item = named;
            }
            set_message(WAITING_FOR_KEYRING);
            return Loaded::keyring_absent;
        }
        catch (const std::exception&)
        {
            const std::scoped_lock guard(lock);
            item = named;
        }
        set_message(UNAVAILABLE);
        return Loaded::unusable;
    }

    // A locked or slow keyring at start-up: the saved link is asked for again until the keyring answers,
    // so the user is never led to register a new device in its place.
    void wait_for_keyring()
    {
        waiting_for_keyring = true;
        std::uint64_t generation = 0;
        {
            const std::scoped_lock guard(lock);
            generation = login_generation;
        }
        spawn([generation](Core& core) {
            while (!core.stop_event.is_set() && core.waiting_for_keyring)
            {
                core.clock->wait(core.stop_event.event, KEYRING_RETRY_SECONDS);
                if (core.stop_event.is_set() || !core.waiting_for_keyring)
                    return;
                const Loaded loaded = core.load(generation);
                if (loaded == Loaded::keyring_absent)
                    continue;
                core.waiting_for_keyring = false;
                if (loaded == Loaded::linked || loaded == Loaded::outdated)
                    core.begin();
                return;
            }
        });
    }

    // A file of an older form is written again in the current one; a failure keeps the old file, which
    // still reads.
    void migrate()
    {
        Json copy;
        {
            const std::scoped_lock guard(lock);
            if (!credentials)
                return;
            copy = *credentials;
        }
        try
        {
            save_credentials(copy, std::nullopt);
        }
        catch (const std::exception&)
        {}
    }

    bool linked_locked() const { return credentials && !credentials->empty(); }

    bool set_remote_status(const std::string& token, bool now_connected,
                           const std::optional<std::vector<std::string>>& accounts, bool known, bool more)
    {
        const std::scoped_lock guard(lock);
        if (token.empty() || stop_event.is_set() || !credentials || text_of(*credentials, "token") != token)
            return false;
        connected = now_connected;
        if (known)
        {
            remote_accounts = accounts;
            remote_accounts_more = more;
        }
        return true;
    }

    void apply_accounts_result(const std::string& token, const Json& answer)
    {
        static const std::regex NAME("[a-zA-Z0-9_]{3,32}");
        const auto accounts = answer.is_object() ? answer.find("accounts") : answer.end();
        if (!answer.is_object() || accounts == answer.end() || !accounts->is_array() || accounts->size() > 100)
            throw UserError(INVALID_ACCOUNTS);
        std::vector<std::string> names;
        for (const Json& name : *accounts)
        {
            if (!name.is_string() || !std::regex_match(name.get_ref<const std::string&>(), NAME))
                throw UserError(INVALID_ACCOUNTS);
            names.push_back(name.get<std::string>());
        }
        const auto folded = [](std::string text) {
            for (char& c : text)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return text;
        };
        std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
            const std::string fa = folded(a), fb = folded(b);
            return fa != fb ? fa < fb : a < b;
        });
        names.erase(std::unique(names.begin(), names.end()), names.end());
        set_remote_status(token, true, names, true, is_true(answer, "has_more"));
    }

    void refresh_accounts(const std::string& token, const std::atomic<bool>* abort = nullptr)
    {
        try
        {
            apply_accounts_result(token, request("/api/device/accounts", Json::object(), token, 5s, abort));
        }
        catch (const AccountError& error)
        {
            if (error.status() == 401 || error.status() == 403)
                throw;
            set_remote_status(token, true, std::nullopt, true, false);
        }
        catch (const UserError&)
        {
            set_remote_status(token, true, std::nullopt, true, false);
        }
    }

    bool refused_locked(std::optional<std::uint64_t> generation) const
    {
        return stop_event.is_set() || (generation && *generation != login_generation);
    }

    bool save_credentials(const Json& given, std::optional<std::uint64_t> generation)
    {
        {
            const std::scoped_lock guard(lock);
            if (refused_locked(generation))
                return false;
        }
        // The keyring may take a moment: it is asked before the lock, which the window thread also takes.
        const platform::Secret sealed =
            platform::seal_secret(given.dump(-1, ' ', true, Json::error_handler_t::replace));
        std::string replaced = sealed.item;
        try
        {
            const std::scoped_lock guard(lock);
            if (refused_locked(generation))
            {
                platform::forget_secret(sealed.item);
                return false;
            }
            fs::create_directories(options.folder);
            const fs::path temporary = options.folder / "account.tmp";
            platform::write_protected_file(temporary, sealed.content);
            fs::rename(temporary, path);
            // The new name reaches the disk too, so a power loss leaves the old or the new link, not none.
            // The file is in place either way, so a folder that cannot be flushed does not undo the link.
            try
            {
                platform::flush_folder(options.folder);
            }
            catch (const std::exception&)
            {}
            credentials = given;
            connected = false;
            remote_accounts.reset();
            remote_accounts_more = false;
            place = sealed.place;
            replaced = std::exchange(item, sealed.item);
        }
        catch (...)
        {
            platform::forget_secret(sealed.item);
            throw;
        }
        if (replaced != sealed.item)
            platform::forget_secret(replaced);
        return true;
    }

    // Under the lock: deletes account.bin and hands back its keyring item, for forget_secret after the lock.
    std::string remove_file_locked()
    {
        std::error_code ignored;
        fs::remove(path, ignored);
        return std::exchange(item, std::string());
    }

    // Withdraws a link that was not kept; the outcome only shows in the status.
    void unlink(const Json& orphan)
    {
        try
        {
            request("/api/device/unlink", Json::object(), text_of(orphan, "token"), 20s);
        }
        catch (const std::exception& error)
        {
            set_message(error.what());
        }
    }

    void begin()
    {
        if (!CLOUD_LINK_BUILT || !options.run_jobs)
            return;
        auto stop = std::make_shared<LoopStop>();
        {
            const std::scoped_lock guard(lock);
            if (stop_event.is_set())
                return;
            std::erase_if(loops, [](const std::shared_ptr<LoopStop>& ended) { return ended->is_set(); });
            loops.push_back(stop);
        }
        {
            const std::scoped_lock guard(status_lock);
            connection_id = new_connection_id();
            session_stop = stop;
        }
        spawn([stop](Core& core) {
            try
            {
                core.loop(*stop);
            }
            catch (const std::exception& error)
            {
                core.set_message(std::string("Connection waiting: ") + error.what());
            }
            // Marks the loop as ended, so a new link starts its own.
            stop->set();
        });
    }

    bool loop_alive() const
    {
        const std::scoped_lock guard(status_lock);
        return session_stop && !session_stop->is_set();
    }

    bool stopped(const LoopStop& stop) const { return stop.is_set() || stop_event.is_set(); }

    Json bridge(const std::string& action, const Json& data) const
    {
        if (!options.bridge)
            throw UserError("Application is closing.");
        return options.bridge(action, data);
    }

    void stop_job(const std::string& job)
    {
        try
        {
            bridge("cloud_stop", Json{{"id", job}});
        }
        catch (const std::exception& failure)
        {
            if (options.on_failure)
                options.on_failure(std::string("Cloud job not stopped: ") + failure.what());
        }
    }

    void loop(LoopStop& stop);
};

void CloudConnection::Core::loop(LoopStop& stop)
{
    Json stored;
    {
        const std::scoped_lock guard(lock);
        stored = credentials.value_or(Json::object());
    }
    const std::string token = text_of(stored, "token");
    if (token.empty())
        return;
    const Json device_id = stored.is_object() && stored.contains("device_id") ? stored.at("device_id") : Json();
    const std::atomic<bool>* abort = &stop.flag;

    std::optional<std::string> active;
    std::optional<double> interrupted_since;
    bool session_connected = false;
    PollingLevels levels;
    double next_accounts = 0;

    double cycle_start = 0;
    // A list that fails validation counts as accounts unknown, as for the separate call: it must not
    // end the cycle, or the device would reconnect forever without polling.
    const auto take_accounts = [&](const Json& answer) {
        if (levels.v2 && answer.is_object() && answer.contains("accounts"))
        {
            try
            {
                apply_accounts_result(token, answer);
            }
            catch (const UserError&)
            {
                set_remote_status(token, true, std::nullopt, true, false);
            }
            // From the cycle start, so that the cycle a minute later finds the list due.
            next_accounts = cycle_start + 60;
        }
    };

    while (!stopped(stop))
    {
        cycle_start = clock->now();
        double delay = 2;
        try
        {
            Json answer;
            if (!session_connected)
            {
                answer = request("/api/device/connect",
                                 Json{{"connection_id", current_connection_id()},
                                      {"version", std::string(APP_VERSION)},
                                      {"capabilities",
                                       {{"continuous_ping", true},
                                        {"multiple_tcp_ports", true},
                                        {"dns_options", true},
                                        {"adaptive_polling", true}}}},
                                 token, 5s, abort);
                levels.connected(answer);
                take_accounts(answer);
                session_connected = true;
            }
            const bool include_accounts = levels.v2 && clock->now() >= next_accounts;

            if (active)
            {
                std::optional<std::pair<std::string, Json>> entry;
                {
                    const std::scoped_lock guard(lock);
                    if (const auto found = finished.find(*active); found != finished.end())
                        entry = found->second;
                }
                Json body;
                if (entry)
                {
                    const Json& final_state = entry->second;
                    body = Json{{"status", is_true(final_state, "stopped") ? "stopped" : "completed"},
                                {"state", final_state},
                                {"report", online_report(entry->first)},
                                {"filename", text_of(final_state, "filename")}};
                }
                else
                {
                    const Json state = bridge("state", Json::object());
                    body = Json{{"status", "running"}, {"state", remote_state(state)}};
                }
                body["connection_id"] = current_connection_id();
                body["include_accounts"] = include_accounts;
                answer = request("/api/device/jobs/" + path_segment(*active), body, token, 5s, abort);
                if (truthy(answer, "cancel"))
                    bridge("cloud_stop", Json{{"id", *active}});
                const std::string status = text_of(answer, "status");
                if (entry || status == "failed" || status == "stopped" || status == "completed")
                {
                    const std::scoped_lock guard(lock);
                    finished.erase(*active);
                    active.reset();
                    delay = 0;
                }
            }
            else
            {
                const Json state = bridge("state", Json::object());
                answer = request("/api/device/poll",
                                 Json{{"busy", is_true(state, "running")},
                                      {"connection_id", current_connection_id()},
                                      {"npcap_installed", is_true(state, "npcap_installed")},
                                      {"include_accounts", include_accounts}},
                                 token, 5s, abort);
                if (stopped(stop))
                    break;
                const Json job = answer.is_object() ? answer.value("job", Json()) : Json();
                delay = levels.v2 && !job.is_object() ? 4 : 2;
                if (job.is_object())
                {
                    const Json& id = job.contains("id") ? job.at("id") : Json();
                    active = id.is_string() ? id.get<std::string>() : compact_json(id);
                    Json start = job;
                    start["device_id"] = device_id;
                    try
                    {
                        bridge("cloud_start", start);
                    }
                    catch (const std::exception& refused)
                    {
                        request("/api/device/jobs/" + path_segment(*active),
                                Json{{"status", "failed"},
                                     {"error", refused.what()},
                                     {"connection_id", current_connection_id()}},
                                token, 20s, abort);
                        active.reset();
                    }
                }
            }

            interrupted_since.reset();
            levels.answered(Json{{"polling_v2", is_true(answer, "polling_v2")}});
            take_accounts(answer);
            if (clock->now() >= next_accounts)
            {
                refresh_accounts(token, abort);
                next_accounts = cycle_start + (levels.v2 ? 60 : 10);
            }
            levels.answered(answer);
            if (levels.v3 && !active && delay != 0)
            {
                bool any = false;
                {
                    const std::scoped_lock guard(lock);
                    any = remote_accounts && !remote_accounts->empty();
                }
                delay = idle_delay(any);
            }
            if (set_remote_status(token, true, std::nullopt, false, false))
                set_message("Connected to " + host);
        }
        catch (const AccountError& error)
        {
            if (set_remote_status(token, false, std::nullopt, false, false))
                set_message(error.what());
            if (error.status() == 401 || error.status() == 403)
            {
                if (active)
                    stop_job(*active);
                std::string dropped;
                bool revoked = false;
                {
                    const std::scoped_lock guard(lock);
                    if (credentials && text_of(*credentials, "token") == token)
                    {
                        credentials.reset();
                        connected = false;
                        remote_accounts.reset();
                        remote_accounts_more = false;
                        dropped = remove_file_locked();
                        revoked = true;
                    }
                }
                if (revoked)
                {
                    const std::scoped_lock guard(status_lock);
                    notice = std::string("Remote access ended: ") + error.what() +
                             " Generate a new device key in Settings > Remote Access to link this PC again.";
                }
                platform::forget_secret(dropped);
                return;
            }
            const double now = clock->now();
            if (!interrupted_since)
                interrupted_since = now;
            if (error.status() == 409 || now - *interrupted_since > 6)
            {
                session_connected = false;
                const std::scoped_lock guard(status_lock);
                connection_id = new_connection_id();
            }
            if (active && (error.status() == 404 || now - *interrupted_since > 120))
            {
                stop_job(*active);
                const std::scoped_lock guard(lock);
                finished.erase(*active);
                active.reset();
            }
        }
        catch (const std::exception& error)
        {
            if (set_remote_status(token, false, std::nullopt, false, false))
                set_message(std::string("Connection waiting: ") + error.what());
        }
        if (stopped(stop))
            break;
        clock->wait(stop.event, cycle_wait(delay, levels.v2, clock->now() - cycle_start));
    }
    if (active)
        stop_job(*active);
}

CloudConnection::CloudConnection(CloudOptions options) : core_(std::make_shared<Core>(std::move(options)))
{
    const Core::Loaded loaded = core_->load();
    if (loaded == Core::Loaded::outdated)
        core_->migrate();
    if (loaded == Core::Loaded::keyring_absent)
        core_->wait_for_keyring();
    if (linked())
        begin();
}

CloudConnection::~CloudConnection()
{
    shutdown();
}

bool CloudConnection::linked() const
{
    const std::scoped_lock guard(core_->lock);
    return core_->linked_locked();
}

std::string account_summary(bool linked, bool connected, const std::optional<std::vector<std::string>>& accounts,
                            bool more)
{
    const std::vector<std::string> list = linked && accounts ? *accounts : std::vector<std::string>();
    if (connected && !accounts)
        return "Remote account status unavailable";
    std::string names;
    for (std::size_t n = 0; n < list.size() && n < 5; ++n)
        names += (n ? ", " : "") + list[n];
    if (list.empty())
        names = "None";
    if (list.size() > 5 || (linked && more))
        names += " (and more)";
    return std::string(connected && !list.empty() ? "Connected" : "Not connected") + " to remote account : " + names;
}

Json CloudConnection::info() const
{
    Json credentials;
    bool linked = false, connected = false, more = false;
    std::optional<std::vector<std::string>> accounts;
    platform::SecretPlace place = platform::SecretPlace::private_file;
    {
        const std::scoped_lock guard(core_->lock);
        credentials = core_->credentials.value_or(Json::object());
        linked = core_->linked_locked();
        place = core_->place;
        connected = linked && core_->connected;
        accounts = core_->remote_accounts;
        more = core_->remote_accounts_more;
    }
    std::string status = message();
    if (!connected && status == "Connected to " + core_->host)
        status = "Not connected to " + core_->host;
    Json list = Json::array();
    if (linked && accounts)
        for (const std::string& name : *accounts)
            list.push_back(name);
    return Json{
        {"username", text_of(credentials, "username")},
        {"name", text_of(credentials, "name")},
        {"share_key", text_of(credentials, "share_key")},
        {"status", status},
        {"linked", linked},
        {"connected", connected},
        {"remote_accounts", std::move(list)},
        {"account_status", account_summary(linked, connected, accounts, more)},
        {"accounts_known", accounts.has_value()},
        {"remote_accounts_more", more},
        {"storage", !linked                                        ? ""
                    : place == platform::SecretPlace::keyring      ? "keyring"
                    : place == platform::SecretPlace::private_file ? "private_file"
                                                                   : "system"},
    };
}

std::string CloudConnection::device_id() const
{
    const std::scoped_lock guard(core_->lock);
    if (!core_->credentials)
        return {};
    const auto id = core_->credentials->find("device_id");
    if (id == core_->credentials->end())
        return {};
    return id->is_string() ? id->get<std::string>() : compact_json(*id);
}

bool CloudConnection::set_remote_status(const std::string& token, bool connected,
                                        const std::optional<std::vector<std::string>>& accounts, bool known, bool more)
{
    return core_->set_remote_status(token, connected, accounts, known, more);
}

void CloudConnection::refresh_accounts(const std::string& token)
{
    core_->refresh_accounts(token);
}

void CloudConnection::apply_accounts_result(const std::string& token, const Json& answer)
{
    core_->apply_accounts_result(token, answer);
}

Json CloudConnection::request(const std::string& path, const Json& body, const std::optional<std::string>& token,
                              std::chrono::milliseconds timeout) const
{
    return core_->request(path, body, token, timeout);
}

bool CloudConnection::save_credentials(const Json& credentials, std::optional<std::uint64_t> generation)
{
    return core_->save_credentials(credentials, generation);
}

bool CloudConnection::authenticating() const
{
    return core_->authenticating;
}

void CloudConnection::generate_key(const std::string& device_name)
{
    if (!CLOUD_LINK_BUILT)
    {
        core_->set_message(NO_CLOUD_LINK);
        return;
    }
    // A new device would replace the saved link that the keyring still holds.
    if (core_->waiting_for_keyring)
    {
        core_->set_message(WAITING_FOR_KEYRING);
        return;
    }
    if (core_->authenticating.exchange(true))
        return;
    std::uint64_t generation = 0;
    {
        const std::scoped_lock guard(core_->lock);
        generation = core_->login_generation;
    }
    core_->set_message("Generating device key\xE2\x80\xA6");
    core_->spawn([generation, device_name](Core& core) {
        try
        {
            Json copy;
            {
                const std::scoped_lock guard(core.lock);
                copy = core.credentials.value_or(Json::object());
            }
            if (!copy.empty())
            {
                const Json answer = core.request("/api/device/share-key", Json::object(), text_of(copy, "token"), 20s);
                if (answer.is_object())
                    for (const auto& [key, value] : answer.items())
                        copy[key] = value;
            }
            else
            {
                std::string name = trimmed(device_name);
                if (name.empty())
                    name = core.options.host_name ? core.options.host_name() : platform::host_name();
                copy = core.request("/api/device/register", Json{{"name", name}}, std::nullopt, 20s);
                if (!copy.is_object())
                    throw AccountError("Cannot reach " + core.host + ". Check your internet connection.", 0);
                copy["name"] = name;
            }
            bool changed = false;
            {
                const std::scoped_lock guard(core.lock);
                changed = core.login_generation != generation;
            }
            if (core.stop_event.is_set() || changed || !core.save_credentials(copy, generation))
                core.unlink(copy);
            else
            {
                if (!core.loop_alive())
                    core.begin();
                core.set_message("Device key ready. Add it to your website accounts.");
            }
        }
        catch (const std::exception& error)
        {
            core.set_message(error.what());
        }
        core.authenticating = false;
    });
}

void CloudConnection::sign_in(const std::string& username, const std::string& password, const std::string& device_name)
{
    if (!CLOUD_LINK_BUILT)
        throw UserError(NO_CLOUD_LINK);
    if (linked())
        throw UserError("Sign out before linking another account.");
    if (core_->waiting_for_keyring)
        throw UserError(WAITING_FOR_KEYRING);
    if (core_->authenticating.exchange(true))
        return;
    std::uint64_t generation = 0;
    {
        const std::scoped_lock guard(core_->lock);
        generation = ++core_->login_generation;
    }
    core_->set_message("Signing in\xE2\x80\xA6");
    core_->spawn([generation, username, password, device_name](Core& core) {
        try
        {
            Json copy = core.request("/api/device/link",
                                     Json{{"username", username}, {"password", password}, {"name", device_name}},
                                     std::nullopt, 20s);
            if (!copy.is_object())
                throw AccountError("Cannot reach " + core.host + ". Check your internet connection.", 0);
            copy["name"] = device_name;
            bool changed = false;
            {
                const std::scoped_lock guard(core.lock);
                changed = core.login_generation != generation;
            }
            bool saved = false;
            if (!core.stop_event.is_set() && !changed)
            {
                try
                {
                    saved = core.save_credentials(copy, generation);
                }
                catch (const std::exception&)
                {
                    core.unlink(copy);
                    throw;
                }
            }
            if (saved)
                core.begin();
            else
                core.unlink(copy);
        }
        catch (const std::exception& error)
        {
            core.set_message(error.what());
        }
        core.authenticating = false;
    });
}

void CloudConnection::begin()
{
    if (!CLOUD_LINK_BUILT)
    {
        core_->set_message(NO_CLOUD_LINK);
        return;
    }
    core_->begin();
}

void CloudConnection::sign_out()
{
    core_->waiting_for_keyring = false;
    if (core_->options.stop_window_job)
        core_->options.stop_window_job();
    std::optional<Json> taken;
    std::string dropped;
    {
        const std::scoped_lock guard(core_->lock);
        ++core_->login_generation;
        taken = std::move(core_->credentials);
        core_->credentials.reset();
        core_->connected = false;
        core_->remote_accounts.reset();
        core_->remote_accounts_more = false;
        dropped = core_->remove_file_locked();
    }
    {
        const std::scoped_lock guard(core_->status_lock);
        if (core_->session_stop)
            core_->session_stop->set();
    }
    core_->set_message("Signed out");
    if (!dropped.empty())
        core_->spawn([dropped](Core&) { platform::forget_secret(dropped); });
    if (taken && !taken->empty())
        core_->spawn([token = text_of(*taken, "token")](Core& core) {
            try
            {
                core.request("/api/device/unlink", Json::object(), token, 20s);
            }
            catch (const AccountError&)
            {
                core.set_message("Signed out locally. Remove this device on the dashboard to revoke it online.");
            }
        });
}

void CloudConnection::capture(const std::string& job_id, const std::string& report, const Json& final_state)
{
    const std::scoped_lock guard(core_->lock);
    if (!job_id.empty() && core_->linked_locked())
        core_->finished[job_id] = {report, final_state};
}

void CloudConnection::shutdown()
{
    std::string token;
    {
        const std::scoped_lock guard(core_->lock);
        if (core_->stop_event.is_set())
            return;
        core_->connected = false;
        core_->stop_event.set();
        for (const std::shared_ptr<LoopStop>& stop : core_->loops)
            stop->set();
        if (core_->linked_locked())
            token = text_of(*core_->credentials, "token");
    }
    // Without a job loop nothing was online to go offline.
    if (token.empty() || !core_->options.run_jobs)
        return;
    try
    {
        core_->request("/api/device/offline", Json{{"connection_id", connection_id()}}, token, 2s);
    }
    catch (const std::exception&)
    {}
}

std::string CloudConnection::take_notice()
{
    const std::scoped_lock guard(core_->status_lock);
    return std::exchange(core_->notice, std::string());
}

std::string CloudConnection::message() const
{
    const std::scoped_lock guard(core_->status_lock);
    return core_->message;
}

std::string CloudConnection::connection_id() const
{
    return core_->current_connection_id();
}

bool CloudConnection::wait_idle(std::chrono::milliseconds timeout) const
{
    std::unique_lock guard(core_->threads_lock);
    return core_->threads_changed.wait_for(guard, timeout, [this] { return core_->threads == 0; });
}

} // namespace hopwatch
