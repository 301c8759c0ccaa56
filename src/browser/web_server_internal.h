#pragma once

// What the units of the web server share: the server's state, a response, the peer of a
// connection and the entry points of the request handler and of signing in.

#include "browser/web_server.h"
#include "common/json.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hopwatch
{

struct WebServer::Shared
{
    using Clock = std::chrono::steady_clock;

    struct Failure
    {
        int count = 0;
        Clock::time_point first;
    };

    Json config;
    Bridge bridge;
    std::filesystem::path assets;
    std::filesystem::path cert_folder;
    WebServerOptions options;
    std::set<std::string> allowed_hosts;

    std::mutex lock;
    std::map<std::string, Clock::time_point> sessions;
    std::map<std::string, Failure> failures;
    // Attempts of browsers that carry a device cookie, by the cookie's nonce.
    std::map<std::string, Failure> device_failures;
    // Failed logins over all clients; a success gives its count back.
    Failure all_failures;
    // Scrapes with a wrong token, by client address; counted apart from logins, so that a
    // scraper set up with an old token cannot lock the admin out.
    std::map<std::string, Failure> scrape_failures;

    // The JSON text of the latest snapshot, kept with the snapshot so that its address
    // cannot be reused by another one while the text is cached.
    std::mutex state_lock;
    std::shared_ptr<const Json> state;
    std::shared_ptr<const std::string> state_text;

    std::atomic<std::size_t> connections{0};
    // Open `/api/events` streams, against STREAM_LIMIT.
    std::atomic<int> streams{0};
    std::atomic<unsigned short> https_port{0};

    mutable std::mutex errors_lock;
    WebServerErrors errors;

    void note_error(std::size_t WebServerErrors::*counter, std::string text)
    {
        // One line each, so that a journal shows one entry per fault.
        std::replace_if(
            text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
        {
            const std::scoped_lock guard(errors_lock);
            ++(errors.*counter);
            errors.last = text;
        }
        if (options.on_failure)
            options.on_failure("Web server: " + text);
    }
};

namespace web
{

using Clock = std::chrono::steady_clock;
using Request = boost::beast::http::request<boost::beast::http::string_body>;

constexpr const char* SIZE_MESSAGE = "Request is empty or exceeds this operation's size limit.";

// Ends the connection without a response.
struct CloseConnection
{
};

// The HTTP layer's page with this status answers instead (a body it cannot parse).
struct HttpLayerFailure
{
    unsigned status;
};

struct Response
{
    unsigned status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Replaces `body` when set: bytes shared between requests.
    std::shared_ptr<const std::string> shared_body = nullptr;
    // Set for a stream: after the head (without a length), the connection gives its slot back and
    // this writes the body until the client goes. `open` tells whether the client is still there.
    std::function<void(EventSink& sink)> stream = nullptr;

    const std::string& payload() const { return shared_body ? *shared_body : body; }
};

struct Peer
{
    bool tls = false;
    unsigned short port = 0;
    std::string address;
};

std::string json_text(const Json& value);
Response json_response(unsigned status, const Json& value);
Response error_response(unsigned status, const std::string& message);

// An error's text for the user, without the tags and source locations that libraries add.
std::string clean_text(const std::exception& error);

// Reads the rest of the request, holding its body to `limit` bytes, and returns the body (or throws).
using ReadBody = std::function<std::string(std::uint64_t limit)>;

// The part of serving one request that does not depend on the transport.
Response handle_request(WebServer::Shared& shared, const Peer& peer, const Request& request, const ReadBody& read_body);

// The session named by the `Cookie` header is valid, or sign-in is off.
bool signed_in(WebServer::Shared& shared, std::string_view cookie_header);
Response sign_in(WebServer::Shared& shared, const Peer& peer, const Json& data, std::string_view cookie_header);
Response log_out(WebServer::Shared& shared, std::string_view cookie_header);
// Nothing when the `Authorization` header holds the scrape token, else the refusal.
std::optional<Response> check_scrape_token(WebServer::Shared& shared, const Peer& peer,
                                           std::string_view authorization_header);

} // namespace web
} // namespace hopwatch
