#pragma once

// What the cloud link's source files share: its state, the loops' stop flags and small helpers.
// Internal to src/cloud.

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

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const char* const UNAVAILABLE = "Saved connection unavailable. Sign in again.";
inline const char* const OTHER_MACHINE =
    "Saved connection unavailable: it was saved on another computer or by another user. Sign in again.";
inline const char* const WAITING_FOR_KEYRING =
    "Waiting for the keyring to open the saved connection; Hopwatch reconnects as soon as it answers.";
// How often a keyring that did not answer at start-up is asked again.
inline constexpr double KEYRING_RETRY_SECONDS = 5;
inline const char* const INVALID_ACCOUNTS = "Invalid linked-account response.";

class SteadyClock : public CloudClock
{
public:
    double now() override
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    void wait(Event& stop, double seconds) override { stop.wait_for(std::chrono::duration<double>(seconds)); }
};

inline std::string new_connection_id()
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

inline std::string text_of(const Json& object, const char* key)
{
    if (!object.is_object())
        return {};
    const auto item = object.find(key);
    return item != object.end() && item->is_string() ? item->get<std::string>() : std::string();
}

inline bool is_true(const Json& object, const char* key)
{
    return object.is_object() && object.value(key, Json()) == true;
}

// A member as the service's own language would test it: present and not false, zero or empty.
inline bool truthy(const Json& object, const char* key)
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
inline std::string path_segment(const std::string& id)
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

inline std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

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
    void spawn(std::function<void(Core&)> work);

    platform::OpenedSecret open(std::string content) const
    {
        return options.open_secret ? options.open_secret(std::move(content))
                                   : platform::open_secret(std::move(content));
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
    Loaded load(std::optional<std::uint64_t> generation = std::nullopt);

    // A locked or slow keyring at start-up: the saved link is asked for again until the keyring answers,
    // so the user is never led to register a new device in its place.
    void wait_for_keyring();

    // A file of an older form is written again in the current one; a failure keeps the old file, which
    // still reads.
    void migrate();

    bool linked_locked() const { return credentials && !credentials->empty(); }

    bool set_remote_status(const std::string& token, bool now_connected,
                           const std::optional<std::vector<std::string>>& accounts, bool known, bool more);

    void apply_accounts_result(const std::string& token, const Json& answer);

    void refresh_accounts(const std::string& token, const std::atomic<bool>* abort = nullptr);

    bool refused_locked(std::optional<std::uint64_t> generation) const
    {
        return stop_event.is_set() || (generation && *generation != login_generation);
    }

    bool save_credentials(const Json& given, std::optional<std::uint64_t> generation);

    // Under the lock: deletes account.bin and hands back its keyring item, for forget_secret after the lock.
    std::string remove_file_locked()
    {
        std::error_code ignored;
        fs::remove(path, ignored);
        return std::exchange(item, std::string());
    }

    // Withdraws a link that was not kept; the outcome only shows in the status.
    void unlink(const Json& orphan);

    void begin();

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

    void stop_job(const std::string& job);

    void loop(LoopStop& stop);
};

} // namespace hopwatch
