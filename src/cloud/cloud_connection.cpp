#include "cloud/cloud_connection.h"

#include "cloud/cloud_core.h"

namespace hopwatch
{

const char* const CLOUD_ORIGIN = HOPWATCH_CLOUD_ORIGIN;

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
