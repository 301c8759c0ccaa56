#pragma once

#include "cloud/cloud_request.h"
#include "common/event.h"
#include "common/bridge.h"
#include "common/json.h"
#include "platform/secret_store.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hopwatch
{

// A build without the cloud link (HOPWATCH_CLOUD_LINK=OFF) keeps the class, which then links nothing
// and says so.
#ifdef HOPWATCH_NO_CLOUD_LINK
inline constexpr bool CLOUD_LINK_BUILT = false;
#else
inline constexpr bool CLOUD_LINK_BUILT = true;
#endif
inline constexpr const char* NO_CLOUD_LINK = "This build has no cloud link.";

// The origin this build talks to.
extern const char* const CLOUD_ORIGIN;

// Time for the job loop: the steady clock, or a test's.
class CloudClock
{
public:
    virtual ~CloudClock() = default;
    // Monotonic seconds.
    virtual double now() = 0;
    // Waits `seconds`, or less when `stop` is set first.
    virtual void wait(Event& stop, double seconds) = 0;
};

struct CloudOptions
{
    // The per-user data folder: `account.bin` lives here, beside the settings file.
    std::filesystem::path folder;
    // The job loop's way into the window: `state`, `cloud_start`, `cloud_stop`.
    Bridge bridge;
    // Window thread, at sign-out: stops the window's operation when it runs a cloud job.
    std::function<void()> stop_window_job;
    // Told, on the loop's thread, each failure the job loop survives; nobody when empty.
    std::function<void(const std::string&)> on_failure;
    // The computer's name when a key is generated without one; the system's when empty.
    std::function<std::string()> host_name;
    // Loopback tests name their own service and trust store here; the product never does.
    CloudEndpoint endpoint{CLOUD_ORIGIN, {}};
    std::shared_ptr<CloudClock> clock; // the steady clock when empty
    // Gives back the bytes a credentials file stands for (platform::open_secret when empty); tests stand in
    // for a keyring that answers late.
    std::function<platform::OpenedSecret(std::string content)> open_secret;
    // False for a program that only links, unlinks or reports (the command line): no job loop runs.
    bool run_jobs = true;
};

// The link of this computer, as a device, to accounts on the cloud service: the saved credentials,
// key generation, sign-in and sign-out, the status summary, and the job loop that runs remote jobs.
// Background threads share its state, so it may be destroyed while they finish.
class CloudConnection
{
public:
    // Loads `account.bin` and starts the job loop when it holds a link.
    explicit CloudConnection(CloudOptions options);
    ~CloudConnection();
    CloudConnection(const CloudConnection&) = delete;
    CloudConnection& operator=(const CloudConnection&) = delete;

    bool linked() const;
    // True while a key generation or sign-in is in flight.
    bool authenticating() const;
    // The status summary: username, name, share_key, status, linked, connected, remote_accounts,
    // account_status, accounts_known, remote_accounts_more, and storage: where the credentials live
    // ("keyring", "private_file", "system"; empty without a link).
    Json info() const;
    // The device id of the stored credentials; empty without any.
    std::string device_id() const;
    // True when the status applied: the token is still the current link's and the connection is open.
    bool set_remote_status(const std::string& token, bool connected,
                           const std::optional<std::vector<std::string>>& accounts, bool known = false,
                           bool more = false);
    void refresh_accounts(const std::string& token);
    void apply_accounts_result(const std::string& token, const Json& answer);
    Json request(const std::string& path, const Json& body, const std::optional<std::string>& token = std::nullopt,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    bool save_credentials(const Json& credentials, std::optional<std::uint64_t> generation = std::nullopt);
    void generate_key(const std::string& device_name);
    // Throws UserError while linked.
    void sign_in(const std::string& username, const std::string& password, const std::string& device_name);
    void begin();
    void sign_out();
    void capture(const std::string& job_id, const std::string& report, const Json& final_state);
    void shutdown();

    std::string message() const;
    // What the user must be told once, then empty: the service ending the link on its side.
    std::string take_notice();
    std::string connection_id() const;
    // Tests: true once no key generation, sign-in, unlink or job loop runs any more.
    bool wait_idle(std::chrono::milliseconds timeout) const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

// One line about the accounts linked to this device.
std::string account_summary(bool linked, bool connected, const std::optional<std::vector<std::string>>& accounts,
                            bool more);

} // namespace hopwatch
