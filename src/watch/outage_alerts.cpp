/*
 * Words an outage as text and as JSON and posts it to a webhook from a thread of its own.
 * WebhookSender::alert only queues the finished body; Shared::loop takes the bodies in order and
 * sends them one by one through post_json, so a slow receiver does not hold up the caller. The
 * queue and its flags live in Shared under one mutex, and one condition variable announces both
 * new work and finished work. Failed posts and alerts dropped from a full queue are told to the
 * failure callback.
 */
#include "watch/outage_alerts.h"

#include "platform/curl_library.h"
#include "platform/local_time.h"
#include "updates/version.h"

#include <curl/curl.h>

#include <cmath>

namespace hopwatch
{

namespace
{

std::string host_text(const OutageAlert& alert)
{
    return alert.address.empty() || alert.address == alert.host ? alert.host
                                                                 : alert.host + " (" + alert.address + ")";
}

// Rounded to whole seconds: 89.6 becomes 90. An outage without an end gives 0, which the JSON
// replaces with null.
double seconds(const OutageAlert& alert)
{
    if (!alert.end)
        return 0;
    return std::round(std::chrono::duration<double>(*alert.end - alert.start).count());
}

// Without a write callback libcurl prints the body to standard output. Returning less than size *
// count would abort the transfer.
std::size_t discard_body(char*, std::size_t size, std::size_t count, void*)
{
    return size * count;
}

} // namespace

std::string outage_alert_text(const OutageAlert& alert)
{
    if (!alert.ended)
        return "Outage started: " + host_text(alert) + " is down since " + platform::iso_local_seconds(alert.start) +
               " (" + std::to_string(alert.lost) + " probes lost).";
    // An ended alert without an end time falls back to its start and reads "down 0 s". The cast
    // keeps std::to_string from printing 90 as "90.000000".
    return "Outage ended: " + host_text(alert) + " answers again since " +
           platform::iso_local_seconds(alert.end.value_or(alert.start)) + ", down " +
           std::to_string(static_cast<long long>(seconds(alert))) + " s, " + std::to_string(alert.lost) +
           " probes lost.";
}

Json outage_alert_json(const OutageAlert& alert)
{
    return Json{{"event", alert.ended ? "outage_ended" : "outage_started"},
                {"host", alert.host},
                {"address", alert.address.empty() ? Json() : Json(alert.address)},
                {"start", platform::iso_local_seconds(alert.start)},
                {"end", alert.end ? Json(platform::iso_local_seconds(*alert.end)) : Json()},
                {"seconds", alert.end ? Json(seconds(alert)) : Json()},
                {"lost", alert.lost},
                {"text", outage_alert_text(alert)}};
}

// Blocks until the transfer is over. Returns an empty string for a 2xx answer, otherwise the
// reason as text.
std::string post_json(const std::string& url, const std::string& body, const WebhookOptions& options)
{
    const platform::CurlLibrary& lib = platform::curl_library();
    const std::unique_ptr<CURL, void (*)(CURL*)> curl(lib.easy_init(), platform::curl_library().easy_cleanup);
    if (!curl)
        return "libcurl could not start a transfer";
    curl_slist* headers = nullptr;
    // "Expect:" without a value removes that header, so libcurl does not wait for a 100 Continue
    // before it sends a larger body.
    for (const std::string& header :
         {std::string("Content-Type: application/json"), "User-Agent: Hopwatch/" + std::string(APP_VERSION),
          std::string("Expect:")})
    {
        // On failure slist_append returns null and leaves the old list as it was, so headers may
        // be replaced only after the test; otherwise the old list would leak.
        curl_slist* grown = lib.slist_append(headers, header.c_str());
        if (grown == nullptr)
        {
            lib.slist_free_all(headers);
            return "out of memory";
        }
        headers = grown;
    }
    const std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(headers, lib.slist_free_all);
    CURL* handle = curl.get();
    // The cloud link's rules: HTTPS only, verified peer and host name, no redirects.
    lib.easy_setopt(handle, CURLOPT_URL, url.c_str());
    lib.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    lib.easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    lib.easy_setopt(handle, CURLOPT_POST, 1L);
    // libcurl keeps the pointer and does not copy the body, so body must stay unchanged until
    // easy_perform returns. The same holds for the header list.
    lib.easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    lib.easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    lib.easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());
    lib.easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    lib.easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.timeout.count()));
    // Keeps libcurl from using signals for timeouts, which does not work well with threads.
    lib.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    lib.easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, platform::curl_socket_for_this_process);
    lib.easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    lib.easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file.empty())
        lib.easy_setopt(handle, CURLOPT_CAINFO, options.ca_file.c_str());
    lib.easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard_body);
    const CURLcode rc = lib.easy_perform(handle);
    if (rc != CURLE_OK)
        return lib.easy_strerror(rc);
    long code = 0;
    lib.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    // Redirects are not followed, so a 301 ends up here as a failure.
    if (code < 200 || code > 299)
        return "the receiver answered HTTP " + std::to_string(code);
    return {};
}

// Shared by the sender and its thread. lock guards bodies, sending and stopping; url, failure and
// options are set before the thread starts and only read afterwards.
struct WebhookSender::Shared
{
    std::string url;
    std::function<void(const std::string&)> failure;
    WebhookOptions options;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::string> bodies;
    // True from taking a body off the queue until its post is finished, so drain does not mistake
    // an empty queue for finished work.
    bool sending = false;
    bool stopping = false;

    // Called without the lock held, so the callback may itself call alert. It runs on the worker
    // thread or on the thread that called alert.
    void tell(const std::string& text)
    {
        if (!failure)
            return;
        try
        {
            failure(text);
        }
        catch (...)
        {
            // The sink is the last place to tell.
        }
    }

    void loop()
    {
        std::unique_lock guard(lock);
        while (true)
        {
            changed.wait(guard, [this] { return stopping || !bodies.empty(); });
            // An empty queue after the wait means stopping is set. Testing the queue and not the
            // flag sends the remaining bodies first.
            if (bodies.empty())
                return;
            const std::string body = std::move(bodies.front());
            bodies.pop_front();
            sending = true;
            // The post runs unlocked, so alert can go on queueing meanwhile.
            guard.unlock();
            std::string problem;
            try
            {
                problem = post_json(url, body, options);
            }
            catch (const std::exception& error)
            {
                // An exception that left the thread would end the whole program, so it is reported
                // like a failed post.
                problem = error.what();
            }
            if (!problem.empty())
                tell("Outage webhook POST failed: " + problem);
            guard.lock();
            sending = false;
            changed.notify_all();
        }
    }
};

WebhookSender::WebhookSender(std::string url, std::function<void(const std::string&)> failure, WebhookOptions options)
    : shared_(std::make_shared<Shared>())
{
    shared_->url = std::move(url);
    shared_->failure = std::move(failure);
    shared_->options = std::move(options);
    // Started last, once the fields that loop reads without the lock are filled.
    thread_ = std::thread([shared = shared_] { shared->loop(); });
}

WebhookSender::~WebhookSender()
{
    {
        // Setting the flag under the lock keeps it from slipping in between the worker's test and
        // its sleep, where the wake-up would be lost.
        const std::lock_guard guard(shared_->lock);
        shared_->stopping = true;
    }
    shared_->changed.notify_all();
    // What is queued still goes out, each within its time limit.
    thread_.join();
}

void WebhookSender::alert(const OutageAlert& alert)
{
    std::string dropped;
    {
        const std::lock_guard guard(shared_->lock);
        // Counts waiting bodies only, not the one being sent. A full queue drops the new alert and
        // keeps the older ones.
        if (shared_->bodies.size() >= shared_->options.queue_limit)
            dropped = outage_alert_text(alert);
        else
            shared_->bodies.push_back(outage_alert_json(alert).dump());
    }
    // The alert text is never empty, so it doubles as the sign that something was dropped. Telling
    // waits until the lock is released.
    if (!dropped.empty())
    {
        shared_->tell("Outage webhook is behind; not sent: " + dropped);
        return;
    }
    shared_->changed.notify_all();
}

// Returns when everything is sent or the limit has passed, without saying which.
void WebhookSender::drain(std::chrono::milliseconds limit)
{
    std::unique_lock guard(shared_->lock);
    shared_->changed.wait_for(guard, limit, [this] { return shared_->bodies.empty() && !shared_->sending; });
}

} // namespace hopwatch
