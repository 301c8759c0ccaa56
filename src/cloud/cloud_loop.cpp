/*
 * Keeps the link to the service going: begin starts a thread whose loop connects, then either
 * polls for a job or reports on the active one, cycle after cycle, until it is stopped or the
 * service refuses the token. Jobs are started, watched and stopped through the bridge, and their
 * final results are picked up from `finished`. Status and account names reach the shared state
 * through set_remote_status, which ignores a loop whose token is no longer the current one. The
 * lock covers only short reads and writes of that state, not the requests.
 */
#include "cloud/cloud_core.h"

namespace hopwatch
{

// Ended loops are pruned and the new one is entered under one lock, after the shutdown check. The
// thread shares ownership of the stop flag, because loop only borrows it by reference.
void CloudConnection::Core::begin()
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

// A failure goes to on_failure and is not thrown, so callers can finish their own cleanup after
// it.
void CloudConnection::Core::stop_job(const std::string& job)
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

// Returns false, changing nothing, when the token is not that of the current link. With `known`
// false the account list stays as it was; with `known` true and no accounts it becomes unknown,
// which differs from an empty list.
bool CloudConnection::Core::set_remote_status(const std::string& token, bool now_connected,
                                              const std::optional<std::vector<std::string>>& accounts, bool known,
                                              bool more)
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

// One bad name refuses the whole list, and nothing is stored before all names have passed. An
// empty list is valid.
void CloudConnection::Core::apply_accounts_result(const std::string& token, const Json& answer)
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
    // Case is ignored first and then breaks ties, which puts exact duplicates side by side for
    // unique: bob, alice, Alice, bob becomes Alice, alice, bob.
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        const std::string fa = folded(a), fb = folded(b);
        return fa != fb ? fa < fb : a < b;
    });
    names.erase(std::unique(names.begin(), names.end()), names.end());
    set_remote_status(token, true, names, true, is_true(answer, "has_more"));
}

void CloudConnection::Core::refresh_accounts(const std::string& token, const std::atomic<bool>* abort)
{
    try
    {
        apply_accounts_result(token, request("/api/device/accounts", Json::object(), token, 5s, abort));
    }
    catch (const AccountError& error)
    {
        // A refused token must reach the loop, which ends the link. Other account errors only make
        // the list unknown, and the device still counts as connected.
        if (error.status() == 401 || error.status() == 403)
            throw;
        set_remote_status(token, true, std::nullopt, true, false);
    }
    catch (const UserError&)
    {
        set_remote_status(token, true, std::nullopt, true, false);
    }
}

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
    // Start of the current run of account errors, cleared by the next cycle that is answered.
    // Other exceptions neither set nor clear it.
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
            // Worked out after connecting, since a list in the connect answer has already moved
            // next_accounts on.
            const bool include_accounts = levels.v2 && clock->now() >= next_accounts;

            if (active)
            {
                std::optional<std::pair<std::string, Json>> entry;
                {
                    // Copied out, so that the report is built and sent without the lock.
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
                // The result is erased only after the service has answered, so a failed request
                // sends it again next cycle. The zero delay also keeps idle_delay from being
                // applied below, so the next poll comes soon.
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
                // A stop during the poll must not start the job that came with the answer.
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
                        // The service is told why the job did not start; then active is cleared,
                        // so the next cycle polls instead of reporting on it.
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
            // take_accounts reads levels.v2, so this level is brought up to date before it runs.
            levels.answered(Json{{"polling_v2", is_true(answer, "polling_v2")}});
            take_accounts(answer);
            if (clock->now() >= next_accounts)
            {
                refresh_accounts(token, abort);
                // Reached when no answer brought a list in time. Without v2, a cycle begun at 100
                // s makes the next list due at 110 s; with v2, at 160 s.
                next_accounts = cycle_start + (levels.v2 ? 60 : 10);
            }
            levels.answered(answer);
            if (levels.v3 && !active && delay != 0)
            {
                bool any = false;
                {
                    const std::scoped_lock guard(lock);
                    // An unknown list counts as having no accounts.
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
                // This path returns past the stop at the end of the loop, so the job is stopped
                // here.
                if (active)
                    stop_job(*active);
                std::string dropped;
                bool revoked = false;
                {
                    const std::scoped_lock guard(lock);
                    // A link saved meanwhile has another token; its credentials and file must
                    // survive this refusal.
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
            // Short failures keep the session: with the first at 100 s, one at 104 s changes
            // nothing, while one at 107 s takes a new id and connects again. A 409 does so at
            // once.
            if (error.status() == 409 || now - *interrupted_since > 6)
            {
                session_connected = false;
                const std::scoped_lock guard(status_lock);
                connection_id = new_connection_id();
            }
            // The job outlives a reconnect, but is given up at once on 404, or when errors have
            // lasted over 120 seconds.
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
            // Session and active job are kept, so the next cycle carries on where this one failed.
            if (set_remote_status(token, false, std::nullopt, false, false))
                set_message(std::string("Connection waiting: ") + error.what());
        }
        if (stopped(stop))
            break;
        // Waits on this loop's own event, so its set() ends the pause early. The time the cycle
        // has used is passed along with the delay.
        clock->wait(stop.event, cycle_wait(delay, levels.v2, clock->now() - cycle_start));
    }
    // A stopped loop does not leave its job running unattended.
    if (active)
        stop_job(*active);
}

} // namespace hopwatch
