#pragma once

#include "browser/web_settings.h"
#include "common/bridge.h"
#include "common/json.h"
#include "platform/socket_io.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace hopwatch
{

// The request marker that every POST carries in `X-Hopwatch`; the front end sends the same.
inline constexpr const char* REQUEST_MARKER = "1";

// The time of connection deadlines and the waits for a socket: the handshake and header block
// share one deadline from the accept, every other read and write has its own. Tests put in a
// clock that they move by hand.
class ConnectionClock
{
public:
    virtual ~ConnectionClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    // Waits until `socket` is ready for `event` or this clock reaches `deadline`; false when the
    // deadline came first.
    virtual bool wait(platform::SocketHandle socket, platform::SocketEvent event,
                      std::chrono::steady_clock::time_point deadline) = 0;
};

// The steady clock and the system's wait for a socket.
std::shared_ptr<ConnectionClock> system_connection_clock();

// An answer of a route that another unit serves (see WebServerOptions::monitor).
struct MonitorAnswer
{
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::string download_name; // set: sent as an attachment of this name
};

// Serves GET /api/history..., GET and POST /api/watch: `post`, the path, the query text after "?" and the
// JSON body of a POST (null for a GET). Runs on the connection thread after the sign-in and request
// checks; throwing UserError answers 400 with its text.
using MonitorRoutes = std::function<MonitorAnswer(bool post, std::string_view path, std::string_view query,
                                                  const Json& body)>;
// One client's pushed-updates stream (`/api/events`), as the server hands it over.
class EventSink
{
public:
    virtual ~EventSink() = default;
    // Writes bytes of the stream; false once they cannot go out (the client went, the server stops).
    virtual bool send(const std::string& bytes) = 0;
    // False once the client went away, its session ended or the server stops.
    virtual bool open() = 0;
};

// Streams open at a time, over all listeners; they hold no connection slot.
inline constexpr int STREAM_LIMIT = 32;

struct WebServerOptions
{
    // Time allowed for every read and write of a connection.
    std::chrono::milliseconds io_timeout{10000};
    // The clock of io_timeout and of the header deadline.
    std::shared_ptr<ConnectionClock> connection_clock = system_connection_clock();
    // The monotonic clock for sessions and the login rate limit.
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    // PBKDF2 iterations of the login check; always the fixed count outside tests.
    int pbkdf2_iterations = PBKDF2_ITERATIONS;
    // The state snapshot for `/api/state` and the report's file name. When set it replaces
    // bridge("state"); it may throw like the bridge. A snapshot is never changed once handed
    // out, so its JSON text is made once and shared until another snapshot comes.
    std::function<std::shared_ptr<const Json>()> state;
    // The text of `/metrics` in the Prometheus text format; called on the connection's thread, so it
    // must only read what is cheap to read. Without it the route is unknown.
    std::function<std::string()> metrics;
    // What a scrape of `/metrics` sends as its bearer token; empty: every scrape is refused.
    std::string scrape_token;
    // Serves one `/api/events` stream until the sink closes; without it the route answers 404.
    std::function<void(EventSink&)> events;
    // Lets tests listen on port 0 (a free port the system picks); a configuration never can.
    bool allow_any_port = false;
    // The monitoring routes; without it they are unknown paths.
    MonitorRoutes monitor;
    // Called with one line of text for every fault the server survives (see WebServerErrors),
    // from the thread that met it. It must not throw.
    std::function<void(const std::string&)> on_failure;
};

// The key a client is counted under for its slots and login attempts: the address itself,
// IPv4 for an IPv4-mapped IPv6 address, and the /64 prefix for any other IPv6 address
// (one host can pick any address of its /64).
std::string client_key(const std::string& address);

// Faults that the server survives; none of them stops it. Each also goes to on_failure.
struct WebServerErrors
{
    // Connection threads that ended with an error or could not be started.
    std::size_t connections = 0;
    // Accepts that failed (out of descriptors and the like); the listener goes on accepting.
    std::size_t accepts = 0;
    // The text of the latest of these.
    std::string last;
};

// A JSON request body in UTF-8, UTF-16 or UTF-32 (told by a byte-order mark, else by where the zero
// bytes of the first characters fall). Throws UserError with the message the browser gets.
Json parse_json_body(std::string_view bytes);

// Obtains the HTTPS certificate pair of `config` (issuing or renewing the self-signed one in
// `cert_folder`) and loads it into a TLS server context as a test. Throws the TLS or file error.
void check_tls_settings(const Json& config, const std::filesystem::path& cert_folder);

// The built-in HTTP/HTTPS server of the browser interface. It holds no application state:
// reads and actions go through `bridge`. A stopped server is not started again.
class WebServer
{
public:
    WebServer(Json config, Bridge bridge, std::filesystem::path assets, std::filesystem::path cert_folder,
              WebServerOptions options = {});
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Opens the listeners (HTTPS first when enabled, then plain HTTP) and starts accepting.
    // Does nothing when `enabled` is off. On failure closes what it opened and rethrows.
    void start();

    // Closes the listeners, ends the connections in progress and drops all sessions; returns once
    // no connection thread runs any more.
    void stop();

    // The part of stop() that never waits for a connection thread: the ports are free and the
    // connections closed when it returns. For a caller that a connection thread may be waiting
    // on through the bridge; stop() or the destructor must follow.
    void stop_listening();

    // The ports the running listeners are bound to, in `servers` order (useful with port 0).
    std::vector<unsigned short> ports() const;

    // Connection threads still running, stopped server included.
    std::size_t active_connections() const;

    // What went wrong so far without stopping the server.
    WebServerErrors errors() const;

    // Serves one plain-HTTP connection that is already open on `socket` (a connected stream
    // socket, which this takes over) on the calling thread, as the listener on `port` would serve a
    // client at `address`. Lets tests feed request bytes without a network.
    void serve_connected(platform::SocketHandle socket, const std::string& address, unsigned short port);

    // Defined in the implementation; connection threads share ownership of Shared.
    struct Shared;
    struct Listener;

private:
    std::shared_ptr<Shared> shared_;
    std::vector<std::unique_ptr<Listener>> servers_;
};

} // namespace hopwatch
