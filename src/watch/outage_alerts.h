#pragma once

#include "common/json.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace hopwatch
{

// The start or the end of a watched host's outage (the ping report's outage rule).
struct OutageAlert
{
    bool ended = false;
    std::string host;
    std::string address; // empty while unresolved
    std::chrono::system_clock::time_point start;
    std::optional<std::chrono::system_clock::time_point> end;
    std::int64_t lost = 0; // probes lost so far, or in all
};

// "Outage started: dns.google (8.8.8.8) is down since 2027-01-03T10:15:02+01:00" and the like.
std::string outage_alert_text(const OutageAlert& alert);
// The webhook's JSON document.
Json outage_alert_json(const OutageAlert& alert);

// Where alerts go: the window's notifications, serve's standard error and webhook.
class AlertSink
{
public:
    virtual ~AlertSink() = default;
    virtual void alert(const OutageAlert& alert) = 0;
};

struct WebhookOptions
{
    std::chrono::milliseconds timeout{10000};
    // Tests trust their own CA here; the product uses the system's trust store.
    std::filesystem::path ca_file;
    // Alerts waiting to go out; more than this while the receiver is slow are dropped, with a note.
    std::size_t queue_limit = 32;
};

// POSTs each alert once to an HTTPS URL from one background thread: verified TLS, no redirects, a
// time limit per POST and no retry, so a dead receiver costs one attempt per alert and no storm.
class WebhookSender : public AlertSink
{
public:
    // `failure` gets one line per POST that did not succeed or was dropped, on the sender's thread.
    WebhookSender(std::string url, std::function<void(const std::string&)> failure, WebhookOptions options = {});
    ~WebhookSender() override;
    WebhookSender(const WebhookSender&) = delete;
    WebhookSender& operator=(const WebhookSender&) = delete;

    void alert(const OutageAlert& alert) override;
    // Waits until everything queued went out or failed (tests, and the end of the program).
    void drain(std::chrono::milliseconds limit);

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

// Posts `body` as JSON to `url`; the problem's text, or empty on a 2xx answer.
std::string post_json(const std::string& url, const std::string& body, const WebhookOptions& options);

} // namespace hopwatch
