#include "browser/web_server.h"
#include "browser/web_settings.h"
#include "common/user_error.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace hopwatch
{
namespace
{

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* PASSWORD = "correct horse";
constexpr int TEST_ITERATIONS = 1000;

// --- a small HTTP client over real loopback sockets ---

struct Reply
{
    std::string raw;
    int status = 0;
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::string header(const std::string& name) const
    {
        for (const auto& [key, value] : headers)
            if (strcasecmp(key.c_str(), name.c_str()) == 0)
                return value;
        return {};
    }
    std::vector<std::string> header_names() const
    {
        std::vector<std::string> names;
        for (const auto& entry : headers)
            names.push_back(entry.first);
        return names;
    }
    Json json() const { return Json::parse(body); }
    std::string error() const { return json().value("error", std::string("<no error member>")); }
};

Reply parse_reply(std::string raw)
{
    Reply reply;
    reply.raw = std::move(raw);
    const std::size_t end = reply.raw.find("\r\n\r\n");
    if (end == std::string::npos)
        return reply;
    reply.body = reply.raw.substr(end + 4);
    std::istringstream head(reply.raw.substr(0, end));
    std::getline(head, reply.status_line);
    if (!reply.status_line.empty() && reply.status_line.back() == '\r')
        reply.status_line.pop_back();
    if (reply.status_line.size() >= 12)
        reply.status = std::stoi(reply.status_line.substr(9, 3));
    std::string line;
    while (std::getline(head, line))
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos)
            reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    return reply;
}

// Sends `request` and reads until the server closes. A TLS connection verifies the
// server against `ca_file` for the name 127.0.0.1.
// Loopback takes any 127.x.y.z as the source, which lets one test act as many clients.
void connect_from(tcp::socket& socket, unsigned short port, const std::string& source)
{
    if (!source.empty())
    {
        socket.open(tcp::v4());
        socket.bind({asio::ip::make_address(source), 0});
    }
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
}

Reply talk(unsigned short port, const std::string& request, const std::string& ca_file = {},
           std::chrono::milliseconds timeout = 20s, const std::string& source = {})
{
    asio::io_context io;
    tcp::socket socket(io);
    connect_from(socket, port, source);
    std::string raw;
    if (ca_file.empty())
    {
        asio::async_write(socket, asio::buffer(request), [&](boost::system::error_code error, std::size_t) {
            if (!error)
                asio::async_read(socket, asio::dynamic_buffer(raw), [](boost::system::error_code, std::size_t) {});
        });
        io.run_for(timeout);
        return parse_reply(raw);
    }
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.load_verify_file(ca_file);
    context.set_verify_mode(asio::ssl::verify_peer);
    context.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
    asio::ssl::stream<tcp::socket&> stream(socket, context);
    stream.async_handshake(asio::ssl::stream_base::client, [&](boost::system::error_code error) {
        if (error)
            return;
        asio::async_write(stream, asio::buffer(request), [&](boost::system::error_code error, std::size_t) {
            if (!error)
                asio::async_read(stream, asio::dynamic_buffer(raw), [](boost::system::error_code, std::size_t) {});
        });
    });
    io.run_for(timeout);
    return parse_reply(raw);
}

// An open connection that sends nothing until told.
class IdleConnection
{
public:
    explicit IdleConnection(unsigned short port, const std::string& source = {}) : socket_(io_)
    {
        connect_from(socket_, port, source);
    }
    void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
    // Something arrived from the server (or it closed): on loopback it is here once sent.
    bool answered()
    {
        pollfd fd{socket_.native_handle(), POLLIN, 0};
        return ::poll(&fd, 1, 0) > 0;
    }
    // Bytes received before the server closed, or nullopt if it is still open after `wait`.
    std::optional<std::string> read_until_closed(std::chrono::milliseconds wait)
    {
        std::string raw;
        bool closed = false;
        io_.restart();
        asio::async_read(socket_, asio::dynamic_buffer(raw),
                         [&](boost::system::error_code, std::size_t) { closed = true; });
        io_.run_for(wait);
        if (!closed)
        {
            boost::system::error_code ignored;
            socket_.cancel(ignored);
            io_.restart();
            io_.run();
            return std::nullopt;
        }
        return raw;
    }
    // What arrived up to and with `end` (the head's blank line, an event's), or nullopt after `wait`.
    std::optional<std::string> read_block(std::chrono::milliseconds wait, const std::string& end = "\n\n")
    {
        bool done = false;
        boost::system::error_code error;
        std::size_t length = 0;
        io_.restart();
        asio::async_read_until(socket_, asio::dynamic_buffer(pending_), end,
                               [&](boost::system::error_code failure, std::size_t count) {
                                   done = true;
                                   error = failure;
                                   length = count;
                               });
        io_.run_for(wait);
        if (!done || error)
        {
            boost::system::error_code ignored;
            socket_.cancel(ignored);
            io_.restart();
            io_.run();
            return std::nullopt;
        }
        std::string block = pending_.substr(0, length);
        pending_.erase(0, length);
        return block;
    }
    void close()
    {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

private:
    std::string pending_;
    asio::io_context io_;
    tcp::socket socket_;
};

// Connection time that moves only when a test moves it. A wait ends when its socket is
// ready or the clock is moved past its deadline, and waits are counted so that a test can
// tell when the server is waiting.
class ManualConnectionClock final : public ConnectionClock
{
public:
    std::chrono::steady_clock::time_point now() override
    {
        const std::scoped_lock guard(lock_);
        return now_;
    }

    bool wait(platform::SocketHandle socket, platform::SocketEvent event,
              std::chrono::steady_clock::time_point deadline) override
    {
        const int descriptor = static_cast<int>(socket);
        const short events = event == platform::SocketEvent::readable ? POLLIN : POLLOUT;
        const int wake = ::eventfd(0, EFD_CLOEXEC);
        if (wake < 0)
            return true;
        std::unique_lock guard(lock_);
        wakes_.insert(wake);
        ++started_;
        ++waiting_;
        changed_.notify_all();
        bool ready = false;
        for (;;)
        {
            // A deadline already passed only lets a socket that is ready win.
            const int limit = now_ >= deadline ? 0 : -1;
            guard.unlock();
            std::array<pollfd, 2> fds = {pollfd{descriptor, events, 0}, pollfd{wake, POLLIN, 0}};
            ::poll(fds.data(), fds.size(), limit);
            guard.lock();
            if (fds[0].revents != 0)
                ready = true;
            if (ready || now_ >= deadline)
                break;
            std::uint64_t count = 0;
            if (::read(wake, &count, sizeof count) < 0)
                break;
        }
        wakes_.erase(wake);
        ::close(wake);
        --waiting_;
        changed_.notify_all();
        return ready;
    }

    void advance(std::chrono::milliseconds step)
    {
        const std::scoped_lock guard(lock_);
        now_ += step;
        const std::uint64_t one = 1;
        for (const int wake : wakes_)
            if (::write(wake, &one, sizeof one) < 0)
                ADD_FAILURE() << "could not wake a wait";
    }

    // How many waits have begun so far.
    std::size_t started()
    {
        const std::scoped_lock guard(lock_);
        return started_;
    }

    // Until the server is in a wait that began after the first `begun` ones.
    bool await_wait_after(std::size_t begun)
    {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, 20s, [&] { return started_ > begun && waiting_ > 0; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::chrono::steady_clock::time_point now_{};
    std::set<int> wakes_;
    std::size_t started_ = 0;
    int waiting_ = 0;
};

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

unsigned short free_port()
{
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

bool refuses(unsigned short port)
{
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
    return error == asio::error::connection_refused;
}

struct HttpRequest
{
    std::string method = "GET";
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool automatic_length = true;

    HttpRequest& set(const std::string& name, const std::string& value)
    {
        remove(name);
        headers.emplace_back(name, value);
        return *this;
    }
    HttpRequest& remove(const std::string& name)
    {
        std::erase_if(headers, [&](const auto& entry) { return strcasecmp(entry.first.c_str(), name.c_str()) == 0; });
        return *this;
    }
    std::string text() const
    {
        std::string out = method + " " + target + " HTTP/1.1\r\n";
        for (const auto& [name, value] : headers)
            out += name + ": " + value + "\r\n";
        if (automatic_length && method == "POST")
            out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return out + "\r\n" + body;
    }
};

// The desktop bridge stand-in: records calls and answers like the real one would.
struct Recorder
{
    std::mutex lock;
    std::vector<std::pair<std::string, Json>> calls;
    Json state = {{"running", false}, {"filename", "Hopwatch-203.0.113.5-dns.google.txt"}};
    std::string report = "Hopwatch report\nline 2 \xC3\xA9\n";
    std::string failure;
    bool foreign_failure = false; // throws something that is no std::exception
    bool json_failure = false;    // fails inside the JSON library

    Json call(const std::string& action, const Json& data)
    {
        const std::scoped_lock guard(lock);
        calls.emplace_back(action, data);
        if (!failure.empty())
            throw UserError(failure);
        if (foreign_failure)
            throw 42;
        if (json_failure)
            return Json(Json("text").get<int>());
        if (action == "state")
            return state;
        if (action == "report")
            return report;
        return Json{{"action", action}, {"echo", data}};
    }
    std::vector<std::pair<std::string, Json>> taken()
    {
        const std::scoped_lock guard(lock);
        return std::exchange(calls, {});
    }
};

// What the server hands its failure callback.
struct FailureLines
{
    std::mutex lock;
    std::vector<std::string> lines;

    void add(const std::string& line)
    {
        const std::scoped_lock guard(lock);
        lines.push_back(line);
    }
    std::vector<std::string> taken()
    {
        const std::scoped_lock guard(lock);
        return std::exchange(lines, {});
    }
};

class WebServerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("hopwatch-web-" + std::to_string(::getpid()) + "-" +
                                             testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "web");
        for (const char* name : {"index.html", "app.js", "style.css", "ping-panel.js", "ping-panel.css", "hop-panel.js",
                                 "hop-panel.css", "favicon.svg"})
            write_asset(name, std::string("content of ") + name + "\n");
    }

    void TearDown() override
    {
        if (server_)
        {
            server_->stop();
            EXPECT_TRUE(wait_until([&] { return server_->active_connections() == 0; })) << "connection threads left";
            server_.reset();
        }
        fs::remove_all(root_);
    }

    void write_asset(const std::string& name, const std::string& content)
    {
        std::ofstream out(root_ / "web" / name, std::ios::binary | std::ios::trunc);
        out << content;
    }

    static const std::string& test_hash()
    {
        static const std::string hash = password_hash(PASSWORD, TEST_ITERATIONS);
        return hash;
    }

    Json config(const Json& overrides = Json::object()) const
    {
        Json result = DEFAULTS;
        result["enabled"] = true;
        result["https"] = false;
        result["force_https"] = false;
        result["http_port"] = 0;
        result["https_port"] = 0;
        result["password_hash"] = test_hash();
        for (const auto& [key, value] : overrides.items())
            result[key] = value;
        return result;
    }

    WebServerOptions options(std::chrono::milliseconds io_timeout = 10s)
    {
        WebServerOptions result;
        result.io_timeout = io_timeout;
        result.pbkdf2_iterations = TEST_ITERATIONS;
        result.allow_any_port = true;
        // Time stands still unless a test moves it, so boundaries can be hit to the second.
        result.now = [base = clock_base_, offset = clock_offset_] { return base + offset->load(); };
        result.on_failure = [failures = failures_](const std::string& line) { failures->add(line); };
        return result;
    }

    void start(const Json& overrides = Json::object(), std::optional<WebServerOptions> opts = std::nullopt)
    {
        const Json settings = config(overrides);
        server_ = std::make_unique<WebServer>(
            settings,
            [recorder = recorder_](const std::string& action, const Json& data) {
                return recorder->call(action, data);
            },
            root_ / "web", root_ / "tls", opts ? std::move(*opts) : options());
        server_->start();
        const auto ports = server_->ports();
        if (settings["enabled"] != true)
            return;
        if (settings["https"] == true)
        {
            ASSERT_EQ(ports.size(), 2U);
            https_port_ = ports[0];
            http_port_ = ports[1];
        }
        else
        {
            ASSERT_EQ(ports.size(), 1U);
            http_port_ = ports[0];
        }
    }

    void advance(std::chrono::seconds by) { *clock_offset_ = clock_offset_->load() + by; }

    std::string ca_file() const { return (root_ / "tls" / "server-cert.pem").string(); }

    HttpRequest get(const std::string& target, bool tls = false) const
    {
        HttpRequest request;
        request.target = target;
        request.set("Host", "127.0.0.1:" + std::to_string(tls ? https_port_ : http_port_));
        return request;
    }

    HttpRequest post(const std::string& target, const std::string& body = "{}", bool tls = false) const
    {
        HttpRequest request = get(target, tls);
        request.method = "POST";
        request.body = body;
        request.set("X-Hopwatch", REQUEST_MARKER).set("Content-Type", "application/json");
        return request;
    }

    Reply send(const HttpRequest& request, bool tls = false) const
    {
        return talk(tls ? https_port_ : http_port_, request.text(), tls ? ca_file() : std::string());
    }

    // Signs in and returns the Cookie header value.
    std::string sign_in(bool tls = false)
    {
        const Reply reply =
            send(post("/api/login", Json{{"username", "admin"}, {"password", PASSWORD}}.dump(), tls), tls);
        EXPECT_EQ(reply.status, 200) << reply.raw;
        const std::string cookie = reply.header("Set-Cookie");
        return cookie.substr(0, cookie.find(';'));
    }

    fs::path root_;
    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
    std::shared_ptr<FailureLines> failures_ = std::make_shared<FailureLines>();
    std::chrono::steady_clock::time_point clock_base_ = std::chrono::steady_clock::now();
    std::shared_ptr<std::atomic<std::chrono::seconds>> clock_offset_ =
        std::make_shared<std::atomic<std::chrono::seconds>>(0s);
    std::unique_ptr<WebServer> server_;
    unsigned short http_port_ = 0;
    unsigned short https_port_ = 0;
};

const std::vector<std::string> COMMON_HEADERS = {
    "Server",          "Date",
    "Content-Type",    "Content-Length",
    "Cache-Control",   "X-Content-Type-Options",
    "X-Frame-Options", "Content-Security-Policy",
};

void expect_common_headers(const Reply& reply, const std::vector<std::string>& extra = {})
{
    std::vector<std::string> expected = COMMON_HEADERS;
    expected.insert(expected.end(), extra.begin(), extra.end());
    EXPECT_EQ(reply.header_names(), expected) << reply.raw;
    EXPECT_EQ(reply.status_line.rfind("HTTP/1.0 ", 0), 0U) << reply.status_line;
    EXPECT_EQ(reply.header("Server"), "Hopwatch 1.7.2");
    EXPECT_TRUE(reply.header("Date").ends_with(" GMT")) << reply.header("Date");
    EXPECT_EQ(reply.header("Date").size(), 29U) << reply.header("Date");
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
    EXPECT_EQ(reply.header("Cache-Control"), "no-store");
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(reply.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(reply.header("Content-Security-Policy"),
              "default-src 'self'; style-src 'self'; script-src 'self'; connect-src 'self'; frame-ancestors 'none'; "
              "base-uri 'none'");
}

TEST_F(WebServerTest, ServesFrontEndFilesFreshFromDisk)
{
    start();
    const struct
    {
        const char* path;
        const char* file;
        const char* type;
    } files[] = {
        {"/", "index.html", "text/html; charset=utf-8"},   {"/app.js", "app.js", "text/javascript"},
        {"/style.css", "style.css", "text/css"},           {"/ping-panel.js", "ping-panel.js", "text/javascript"},
        {"/ping-panel.css", "ping-panel.css", "text/css"},   {"/favicon.svg", "favicon.svg", "image/svg+xml"},
        {"/hop-panel.js", "hop-panel.js", "text/javascript"}, {"/hop-panel.css", "hop-panel.css", "text/css"},
    };
    for (const auto& file : files)
    {
        SCOPED_TRACE(file.path);
        const Reply reply = send(get(file.path));
        EXPECT_EQ(reply.status_line, "HTTP/1.0 200 OK");
        EXPECT_EQ(reply.body, std::string("content of ") + file.file + "\n");
        EXPECT_EQ(reply.header("Content-Type"), file.type);
        expect_common_headers(reply);
    }
    write_asset("app.js", "changed\n");
    EXPECT_EQ(send(get("/app.js")).body, "changed\n");

    // A file that cannot be read closes the connection without a response.
    fs::remove(root_ / "web" / "style.css");
    EXPECT_EQ(send(get("/style.css")).raw, "");
    EXPECT_EQ(send(get("/app.js")).status, 200);
    EXPECT_TRUE(recorder_->taken().empty());
}

TEST_F(WebServerTest, ErrorResponsesCarryJsonAndTheSameHeaders)
{
    start({{"require_login", false}});
    const Reply reply = send(get("/api/unknown"));
    EXPECT_EQ(reply.status_line, "HTTP/1.0 404 Not Found");
    EXPECT_EQ(reply.body, R"({"error":"Not found"})");
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    expect_common_headers(reply);
    EXPECT_EQ(reply.header("Connection"), "");
}

TEST_F(WebServerTest, HostMustNameThisComputerAndTheListenerPort)
{
    start({{"https", true}});
    const std::string http = std::to_string(http_port_);
    const std::string https = std::to_string(https_port_);
    const std::string refused = "Unrecognized server address. Use this PC hostname or IPv4 address.";
    const struct
    {
        const char* label;
        bool tls;
        std::optional<std::string> host;
        int status;
    } cases[] = {
        {"loopback address", false, "127.0.0.1:" + http, 200},
        {"localhost upper case", false, "LOCALHOST:" + http, 200},
        {"localhost on https", true, "localhost:" + https, 200},
        {"foreign name", false, "evil.example:" + http, 403},
        {"foreign name resolving here", false, "localhost.evil.example:" + http, 403},
        {"missing host", false, std::nullopt, 403},
        {"empty host", false, "", 403},
        {"missing port means 80", false, "127.0.0.1", 403},
        {"missing port means 443 on https", true, "localhost", 403},
        {"zero port means 443 on https", true, "localhost:0", 403},
        {"other listener's port", false, "127.0.0.1:" + https, 403},
        {"port not a number", false, "127.0.0.1:x" + http, 403},
        {"port beyond 65535", false, "127.0.0.1:65536", 403},
        {"ipv6 loopback", false, "[::1]:" + http, 403},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.label);
        HttpRequest request = get("/", test.tls);
        if (test.host)
            request.set("Host", *test.host);
        else
            request.remove("Host");
        const Reply reply = send(request, test.tls);
        EXPECT_EQ(reply.status, test.status) << reply.raw;
        if (test.status == 403)
        {
            EXPECT_EQ(reply.error(), refused);
        }
    }
}

TEST_F(WebServerTest, ForcedHttpsRedirectsPlainRequestsToTheRoot)
{
    start({{"https", true}, {"force_https", true}});
    HttpRequest request = get("/api/state?x=1");
    request.set("Host", "LocalHost:" + std::to_string(http_port_));
    const Reply reply = send(request);
    EXPECT_EQ(reply.status_line, "HTTP/1.0 308 Permanent Redirect");
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.header("Content-Type"), "text/plain");
    EXPECT_EQ(reply.header("Location"), "https://localhost:" + std::to_string(https_port_) + "/");
    expect_common_headers(reply, {"Location"});

    // The redirect comes before the Origin and marker checks, the Host check before it.
    HttpRequest foreign = post("/api/stop");
    foreign.set("Origin", "http://evil.example").remove("X-Hopwatch");
    EXPECT_EQ(send(foreign).status, 308);
    EXPECT_EQ(send(get("/").set("Host", "evil.example:" + std::to_string(http_port_))).status, 403);

    // HTTPS serves the interface.
    EXPECT_EQ(send(get("/", true), true).status, 200);
}

TEST_F(WebServerTest, OriginAndRequestMarker)
{
    start({{"require_login", false}, {"https", true}});
    const std::string host = "127.0.0.1:" + std::to_string(http_port_);
    const std::string cross = "Cross-origin requests are not allowed.";
    const struct
    {
        const char* label;
        HttpRequest request;
        bool tls;
        int status;
        std::string error;
    } cases[] = {
        {"same origin", post("/api/stop").set("Origin", "http://" + host), false, 200, ""},
        {"empty origin", post("/api/stop").set("Origin", ""), false, 200, ""},
        {"foreign origin", post("/api/stop").set("Origin", "http://evil.example"), false, 403, cross},
        {"origin with other scheme", post("/api/stop").set("Origin", "https://" + host), false, 403, cross},
        {"origin case differs", post("/api/stop").set("Origin", "HTTP://" + host), false, 403, cross},
        {"foreign origin on GET", get("/").set("Origin", "http://evil.example"), false, 403, cross},
        {"https origin",
         post("/api/stop", "{}", true).set("Origin", "https://127.0.0.1:" + std::to_string(https_port_)), true, 200,
         ""},
        {"http origin on https",
         post("/api/stop", "{}", true).set("Origin", "http://127.0.0.1:" + std::to_string(https_port_)), true, 403,
         cross},
        {"origin before marker", post("/api/stop").set("Origin", "http://evil.example").remove("X-Hopwatch"), false,
         403, cross},
        {"missing marker", post("/api/stop").remove("X-Hopwatch"), false, 403, "Missing request header."},
        {"wrong marker", post("/api/stop").set("X-Hopwatch", "2"), false, 403, "Missing request header."},
        {"marker with more after it", post("/api/stop").set("X-Hopwatch", std::string(REQUEST_MARKER) + "x"), false,
         403, "Missing request header."},
        {"marker doubled", post("/api/stop").set("X-Hopwatch", std::string(REQUEST_MARKER) + REQUEST_MARKER), false,
         403, "Missing request header."},
        {"empty marker", post("/api/stop").set("X-Hopwatch", ""), false, 403, "Missing request header."},
        {"marker before body checks", post("/api/stop", "").remove("X-Hopwatch"), false, 403,
         "Missing request header."},
        {"GET needs no marker", get("/api/state"), false, 200, ""},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.label);
        const Reply reply = send(test.request, test.tls);
        EXPECT_EQ(reply.status, test.status) << reply.raw;
        if (!test.error.empty())
        {
            EXPECT_EQ(reply.error(), test.error);
        }
    }
}

TEST_F(WebServerTest, LoginCheckAndUnknownPaths)
{
    start();
    const struct
    {
        const char* label;
        HttpRequest request;
        int status;
        std::string error;
    } signed_out[] = {
        {"state", get("/api/state"), 401, "Please sign in."},
        {"report", get("/api/report"), 401, "Please sign in."},
        {"unknown GET", get("/api/unknown"), 401, "Please sign in."},
        {"index.html is no front-end route", get("/index.html"), 401, "Please sign in."},
        {"query string is no front-end route", get("/?x=1"), 401, "Please sign in."},
        {"bridge route", post("/api/stop"), 401, "Please sign in."},
        {"logout", post("/api/logout"), 401, "Please sign in."},
        {"unknown POST", post("/api/nothing", ""), 401, "Please sign in."},
        {"forged cookie", get("/api/state").set("Cookie", "hopwatch_session=forged"), 401, "Please sign in."},
        {"garbled cookie", get("/api/state").set("Cookie", ";;=;hopwatch_session"), 401, "Please sign in."},
    };
    for (const auto& test : signed_out)
    {
        SCOPED_TRACE(test.label);
        const Reply reply = send(test.request);
        EXPECT_EQ(reply.status, test.status) << reply.raw;
        EXPECT_EQ(reply.error(), test.error);
    }
    EXPECT_TRUE(recorder_->taken().empty());

    const std::string cookie = sign_in();
    for (const char* path : {"/api/unknown", "/index.html", "/?x=1", "/API/STATE"})
    {
        SCOPED_TRACE(path);
        const Reply reply = send(get(path).set("Cookie", "theme=dark; " + cookie));
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.error(), "Not found");
    }
    // A route answers only its own method, and the actions kept from browsers are unknown paths.
    for (const HttpRequest& request :
         {get("/api/stop"), get("/api/login"), post("/api/state"), post("/"), post("/api/show"), post("/api/exit"),
          post("/api/cloud_start"), post("/api/cloud_stop"), post("/api/state?x=1")})
    {
        SCOPED_TRACE(request.method + " " + request.target);
        HttpRequest with_cookie = request;
        const Reply reply = send(with_cookie.set("Cookie", cookie));
        EXPECT_EQ(reply.status, 404) << reply.raw;
        EXPECT_EQ(reply.error(), "Not found");
    }
    // Unknown POST paths still pass the body checks first.
    EXPECT_EQ(send(post("/api/state", "").set("Cookie", cookie)).error(),
              "Request is empty or exceeds this operation's size limit.");
    EXPECT_TRUE(recorder_->taken().empty());
    EXPECT_EQ(send(get("/api/state").set("Cookie", cookie)).status, 200);
}

TEST_F(WebServerTest, WithoutLoginUnknownPathsAreNotFound)
{
    start({{"require_login", false}});
    EXPECT_EQ(send(get("/api/unknown")).error(), "Not found");
    EXPECT_EQ(send(get("/index.html")).error(), "Not found");
    EXPECT_EQ(send(get("/?x=1")).error(), "Not found");
    // Bridge actions that HTTP cannot reach.
    for (const char* action : {"show", "exit", "cloud_start", "cloud_stop", "state", "report"})
    {
        SCOPED_TRACE(action);
        EXPECT_EQ(send(post(std::string("/api/") + action)).status, 404);
    }
    EXPECT_TRUE(recorder_->taken().empty());
}

TEST_F(WebServerTest, BodyChecks)
{
    start({{"require_login", false}});
    const std::string size = "Request is empty or exceeds this operation's size limit.";
    const std::string login_8192 = [] {
        Json body = {{"username", "admin"}, {"password", "wrong password"}, {"pad", ""}};
        body["pad"] = std::string(8192 - body.dump().size(), 'x');
        return body.dump();
    }();
    ASSERT_EQ(login_8192.size(), 8192U);
    auto declared = [&](const std::string& path, std::uint64_t length) {
        HttpRequest request = post(path, "");
        request.automatic_length = false;
        request.set("Content-Length", std::to_string(length));
        return request;
    };
    const struct
    {
        const char* label;
        HttpRequest request;
        int status;
        std::string error;
    } cases[] = {
        {"empty body", post("/api/stop", ""), 400, size},
        {"no Content-Length",
         [&] {
             HttpRequest r = post("/api/stop", "");
             r.automatic_length = false;
             return r;
         }(),
         400, size},
        {"login 8193 bytes", post("/api/login", login_8192 + " "), 400, size},
        {"login 8192 bytes", post("/api/login", login_8192), 401, "Incorrect username or password."},
        {"other route over 128 KiB", declared("/api/stop", 131073), 400, size},
        {"unknown route over 128 KiB", declared("/api/nothing", 131073), 400, size},
        {"import over 24 MiB", declared("/api/import", 25165825), 400, size},
        {"empty body before unknown path", post("/api/nothing", ""), 400, size},
        {"charset parameter", post("/api/stop").set("Content-Type", "application/json; charset=utf-8"), 200, ""},
        {"media type case", post("/api/stop").set("Content-Type", "Application/JSON"), 400, "Expected JSON."},
        {"media type blank", post("/api/stop").set("Content-Type", "application/json ;x"), 400, "Expected JSON."},
        {"form type", post("/api/stop").set("Content-Type", "text/plain"), 400, "Expected JSON."},
        {"missing type", post("/api/stop").remove("Content-Type"), 400, "Expected JSON."},
        {"list body", post("/api/stop", "[1, 2]"), 400, "Expected a JSON object."},
        {"string body", post("/api/stop", "\"text\""), 400, "Expected a JSON object."},
        {"unknown path after body checks", post("/api/nothing"), 404, "Not found"},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.label);
        const Reply reply = send(test.request);
        EXPECT_EQ(reply.status, test.status) << reply.raw;
        if (!test.error.empty())
        {
            EXPECT_EQ(reply.error(), test.error);
        }
    }

    for (const std::string& bad :
         {std::string("{\"a\": "), std::string("{\"a\": \"\xFF\"}"), std::string("{,}"), std::string(131072, '[')})
    {
        SCOPED_TRACE(bad.substr(0, 12));
        const Reply reply = send(post("/api/stop", bad));
        EXPECT_EQ(reply.status, 400) << reply.raw.substr(0, 300);
        ASSERT_TRUE(reply.json().is_object());
        EXPECT_FALSE(reply.error().empty());
        EXPECT_EQ(reply.error().find("[json.exception"), std::string::npos) << reply.error();
    }
}

std::string encode(const std::u32string& text, int unit, bool little, bool bom)
{
    std::string out;
    auto put = [&](char32_t value) {
        for (int i = 0; i < unit; ++i)
        {
            const int shift = little ? 8 * i : 8 * (unit - 1 - i);
            out += static_cast<char>((value >> shift) & 0xFF);
        }
    };
    if (bom)
        put(0xFEFF);
    for (char32_t c : text)
    {
        if (unit == 2 && c > 0xFFFF)
        {
            put(0xD800 + ((c - 0x10000) >> 10));
            put(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
        else
        {
            put(c);
        }
    }
    return out;
}

TEST_F(WebServerTest, JsonBodiesInUtf16AndUtf32)
{
    start({{"require_login", false}});
    const std::u32string text = U"{\"destinations\": \"caf\u00e9 \U0001F600\"}";
    const std::string expected = "caf\xC3\xA9 \xF0\x9F\x98\x80";
    const struct
    {
        const char* label;
        std::string body;
    } cases[] = {
        {"UTF-8", "{\"destinations\": \"" + expected + "\"}"},
        {"UTF-8 with BOM", "\xEF\xBB\xBF{\"destinations\": \"" + expected + "\"}"},
        {"UTF-16LE", encode(text, 2, true, false)},
        {"UTF-16BE", encode(text, 2, false, false)},
        {"UTF-16LE with BOM", encode(text, 2, true, true)},
        {"UTF-16BE with BOM", encode(text, 2, false, true)},
        {"UTF-32LE", encode(text, 4, true, false)},
        {"UTF-32BE", encode(text, 4, false, false)},
        {"UTF-32LE with BOM", encode(text, 4, true, true)},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.label);
        const Reply reply = send(post("/api/start", test.body));
        ASSERT_EQ(reply.status, 200) << reply.raw;
        const auto calls = recorder_->taken();
        ASSERT_EQ(calls.size(), 1U);
        EXPECT_EQ(calls[0].first, "start");
        EXPECT_EQ(calls[0].second, (Json{{"destinations", expected}}));
    }
    // A lone surrogate and an odd length are refused with a message.
    std::string lone = encode(U"{\"a\": \"x\"}", 2, true, false);
    lone.replace(14, 2, std::string("\x00\xD8", 2));
    EXPECT_EQ(send(post("/api/start", lone)).status, 400);
    EXPECT_EQ(send(post("/api/start", encode(U"{}  ", 2, true, false) + "x")).status, 400);
    EXPECT_TRUE(recorder_->taken().empty());
}

TEST_F(WebServerTest, BridgeRoutesAndFailures)
{
    start({{"require_login", false}});
    for (const char* action : {"start", "stop", "import", "folder", "settings", "open_folder", "check_updates",
                               "update_settings", "remote_key", "install_npcap"})
    {
        SCOPED_TRACE(action);
        const Json data = {{"value", action}, {"text", "\xC3\xA9"}};
        const Reply reply = send(post(std::string("/api/") + action, data.dump()));
        EXPECT_EQ(reply.status, 200) << reply.raw;
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
        // Non-ASCII goes out as \u escapes.
        EXPECT_NE(reply.body.find("\\u00e9"), std::string::npos) << reply.body;
        EXPECT_EQ(reply.json(), (Json{{"action", action}, {"echo", data}}));
        const auto calls = recorder_->taken();
        ASSERT_EQ(calls.size(), 1U);
        EXPECT_EQ(calls[0].first, action);
        EXPECT_EQ(calls[0].second, data);
    }

    const Reply state = send(get("/api/state"));
    EXPECT_EQ(state.status, 200);
    EXPECT_EQ(state.json(), recorder_->state);
    expect_common_headers(state);

    recorder_->failure = "Application is closing.";
    for (const HttpRequest& request : {post("/api/stop"), get("/api/state"), get("/api/report")})
    {
        SCOPED_TRACE(request.target);
        const Reply reply = send(request);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, R"({"error":"Application is closing."})");
        expect_common_headers(reply);
    }
}

TEST_F(WebServerTest, ReportDownloadNames)
{
    start({{"require_login", false}});
    const std::string stem200(200, 'r');
    const struct
    {
        const char* label;
        Json filename;
        std::string disposition;
    } cases[] = {
        {"plain", "Hopwatch-203.0.113.5-dns.google.txt",
         "attachment; filename=\"Hopwatch-203.0.113.5-dns.google.txt\"; "
         "filename*=UTF-8''Hopwatch-203.0.113.5-dns.google.txt"},
        {"non-ASCII", "R\xC3\xA9sum\xC3\xA9 \xF0\x9F\x98\x80.txt",
         "attachment; filename=\"R_sum_ _.txt\"; filename*=UTF-8''R%C3%A9sum%C3%A9%20%F0%9F%98%80.txt"},
        {"reserved characters kept", "a'b(c)~_.-!.txt",
         "attachment; filename=\"a'b(c)~_.-!.txt\"; filename*=UTF-8''a%27b%28c%29~_.-%21.txt"},
        {"200 characters", stem200 + ".txt",
         "attachment; filename=\"" + stem200 + ".txt\"; filename*=UTF-8''" + stem200 + ".txt"},
        {"201 characters", stem200 + "r.txt", ""},
        {"colon", "c:report.txt", ""},
        {"slash", "a/b.txt", ""},
        {"control character", "a\tb.txt", ""},
        {"other extension", "report.log", ""},
        {"upper-case extension", "report.TXT", ""},
        {"only the extension", ".txt", ""},
        {"not text", 42, ""},
        {"missing", nullptr, ""},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.label);
        recorder_->state = {{"running", false}};
        if (!test.filename.is_null())
            recorder_->state["filename"] = test.filename;
        const Reply reply = send(get("/api/report"));
        ASSERT_EQ(reply.status, 200) << reply.raw;
        EXPECT_EQ(reply.body, recorder_->report);
        EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(reply.header("Content-Disposition"),
                  test.disposition.empty()
                      ? "attachment; filename=\"Hopwatch-output.txt\"; filename*=UTF-8''Hopwatch-output.txt"
                      : test.disposition);
        expect_common_headers(reply, {"Content-Disposition"});
    }
}

TEST_F(WebServerTest, SignInWithTheRealHashOverHttps)
{
    // The stored hash at the fixed iteration count, checked by a server with default options.
    Json overrides = {{"https", true}, {"password_hash", password_hash(PASSWORD)}};
    WebServerOptions real;
    real.allow_any_port = true;
    start(overrides, real);
    const Reply wrong =
        send(post("/api/login", Json{{"username", "admin"}, {"password", "wrong horse"}}.dump(), true), true);
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.error(), "Incorrect username or password.");

    const Reply good = send(post("/api/login", Json{{"username", "admin"}, {"password", PASSWORD}}.dump(), true), true);
    ASSERT_EQ(good.status, 200) << good.raw;
    EXPECT_EQ(good.body, "{}");
    const std::string cookie = good.header("Set-Cookie");
    const std::string prefix = "hopwatch_session=";
    const std::string suffix = "; Path=/; HttpOnly; SameSite=Strict; Max-Age=28800; Secure";
    ASSERT_EQ(cookie.size(), prefix.size() + 43 + suffix.size()) << cookie;
    EXPECT_EQ(cookie.substr(0, prefix.size()), prefix);
    EXPECT_EQ(cookie.substr(prefix.size() + 43), suffix);
    const std::string token = cookie.substr(prefix.size(), 43);
    EXPECT_TRUE(
        std::all_of(token.begin(), token.end(), [](char c) { return std::isalnum(c) || c == '-' || c == '_'; }));
    expect_common_headers(good, {"Set-Cookie", "Set-Cookie"});
    // The second one is the device cookie, unguessable and for the sign-in route only.
    const std::string device = good.headers.back().second;
    EXPECT_EQ(device.rfind("hopwatch_device=", 0), 0U) << device;
    EXPECT_TRUE(device.ends_with("; Path=/api/login; HttpOnly; SameSite=Strict; Max-Age=31536000; Secure")) << device;
    EXPECT_GE(device.find(';'), std::string("hopwatch_device=").size() + 22 + 1 + 43) << device;

    // The session works on either listener.
    EXPECT_EQ(send(get("/api/state", true).set("Cookie", prefix + token), true).status, 200);
    EXPECT_EQ(send(get("/api/state").set("Cookie", prefix + token)).status, 200);
}

TEST_F(WebServerTest, SignInOutAndCredentialChecks)
{
    start();
    const auto login = [&](const Json& body) { return send(post("/api/login", body.dump())); };
    const struct
    {
        const char* label;
        Json body;
        int status;
        std::string error;
    } cases[] = {
        {"wrong password", {{"username", "admin"}, {"password", "wrong"}}, 401, "Incorrect username or password."},
        {"user name case", {{"username", "Admin"}, {"password", PASSWORD}}, 401, "Incorrect username or password."},
        {"user name blanks", {{"username", " admin"}, {"password", PASSWORD}}, 401, "Incorrect username or password."},
        {"missing fields", Json::object(), 401, "Incorrect username or password."},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.label);
        const Reply reply = login(test.body);
        EXPECT_EQ(reply.status, test.status);
        EXPECT_EQ(reply.error(), test.error);
        advance(61s);
    }
    for (const Json& body :
         {Json{{"username", 5}, {"password", PASSWORD}}, Json{{"username", "admin"}, {"password", nullptr}},
          Json{{"username", "admin"}, {"password", std::string(257, 'p')}}})
    {
        SCOPED_TRACE(body.dump().substr(0, 40));
        const Reply reply = login(body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.error(), "Invalid credentials.");
    }
    advance(61s);

    const Reply plain = login({{"username", "admin"}, {"password", PASSWORD}});
    ASSERT_EQ(plain.status, 200);
    EXPECT_TRUE(plain.header("Set-Cookie").ends_with("; Max-Age=28800")) << plain.header("Set-Cookie");
    const std::string cookie = plain.header("Set-Cookie").substr(0, plain.header("Set-Cookie").find(';'));

    const Reply out = send(post("/api/logout").set("Cookie", cookie));
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, "{}");
    EXPECT_EQ(out.header("Set-Cookie"), "hopwatch_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    EXPECT_EQ(send(get("/api/state").set("Cookie", cookie)).status, 401);
    EXPECT_TRUE(recorder_->taken().empty());
}

TEST_F(WebServerTest, LoginRateLimitPerAddress)
{
    start();
    const auto attempt = [&](const char* password) {
        return send(post("/api/login", Json{{"username", "admin"}, {"password", password}}.dump())).status;
    };
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(attempt("wrong"), 401) << i;
    EXPECT_EQ(attempt(PASSWORD), 429);
    const Reply limited = send(post("/api/login", Json{{"username", "admin"}, {"password", PASSWORD}}.dump()));
    EXPECT_EQ(limited.error(), "Too many attempts. Wait one minute.");

    // 60 seconds after the first counted attempt the address may try again.
    advance(59s);
    EXPECT_EQ(attempt(PASSWORD), 429);
    advance(1s);
    EXPECT_EQ(attempt("wrong"), 401);

    // A success clears the count.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(attempt("wrong"), 401);
    EXPECT_EQ(attempt(PASSWORD), 200);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(attempt("wrong"), 401) << i;
    EXPECT_EQ(attempt("wrong"), 429);
}

TEST_F(WebServerTest, DeviceCookieKeepsTheAdminSigningIn)
{
    start();
    const auto attempt = [&](const std::string& source, const char* password, const std::string& cookie = {}) {
        HttpRequest request = post("/api/login", Json{{"username", "admin"}, {"password", password}}.dump());
        if (!cookie.empty())
            request.set("Cookie", cookie);
        return talk(http_port_, request.text(), {}, 20s, source);
    };
    const auto device_of = [](const Reply& reply) {
        for (const auto& [name, value] : reply.headers)
            if (name == "Set-Cookie" && value.rfind("hopwatch_device=", 0) == 0)
                return value.substr(0, value.find(';'));
        return std::string();
    };
    const Reply first = attempt("127.0.0.2", PASSWORD);
    ASSERT_EQ(first.status, 200);
    std::string device = device_of(first);
    ASSERT_FALSE(device.empty()) << first.raw;
    EXPECT_EQ(device_of(attempt("127.0.0.3", PASSWORD)).size(), device.size());

    // Ten bad guesses a minute from rotating addresses, for three minutes: every time, the admin's
    // browser with its device cookie signs in, and a browser without one is turned away.
    int guess = 0;
    for (int minute = 0; minute < 3; ++minute)
    {
        for (int i = 0; i < 10; ++i, ++guess)
            EXPECT_EQ(attempt("127.0.3." + std::to_string(1 + guess), "wrong").status, 401) << guess;
        const Reply admin = attempt("127.0.0.2", PASSWORD, device);
        EXPECT_EQ(admin.status, 200) << "minute " << minute;
        device = device_of(admin);
        EXPECT_EQ(attempt("127.0.0.4", PASSWORD).status, 429) << "minute " << minute;
        const std::string forged = device.substr(0, device.size() - 2) + (device.back() == 'A' ? "BB" : "AA");
        EXPECT_EQ(attempt("127.0.0.5", PASSWORD, forged).status, 429) << "minute " << minute;
        advance(60s);
    }

    // A device cookie has a limit of its own: five guesses, then it counts as no cookie.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(attempt("127.0.4." + std::to_string(1 + i), "wrong").status, 401) << i;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(attempt("127.0.0.2", "wrong", device).status, 401) << i;
    EXPECT_EQ(attempt("127.0.0.2", PASSWORD, device).status, 429);
    advance(60s);
    EXPECT_EQ(attempt("127.0.0.2", PASSWORD, device).status, 200);
}

TEST_F(WebServerTest, SessionsExpireAndAreCapped)
{
    start();
    const std::string first = sign_in();
    EXPECT_EQ(send(get("/api/state").set("Cookie", first)).status, 200);
    advance(28799s);
    EXPECT_EQ(send(get("/api/state").set("Cookie", first)).status, 200);
    advance(1s);
    EXPECT_EQ(send(get("/api/state").set("Cookie", first)).status, 401);

    std::vector<std::string> cookies;
    for (int i = 0; i < 100; ++i)
        cookies.push_back(sign_in());
    EXPECT_EQ(std::set<std::string>(cookies.begin(), cookies.end()).size(), 100U);
    EXPECT_EQ(send(get("/api/state").set("Cookie", cookies.front())).status, 200);
    EXPECT_EQ(send(get("/api/state").set("Cookie", cookies.back())).status, 200);

    // The 101st session signs everyone else out.
    const std::string newest = sign_in();
    EXPECT_EQ(send(get("/api/state").set("Cookie", cookies.front())).status, 401);
    EXPECT_EQ(send(get("/api/state").set("Cookie", cookies.back())).status, 401);
    EXPECT_EQ(send(get("/api/state").set("Cookie", newest)).status, 200);
}

TEST_F(WebServerTest, HttpLayerAnswersWhatItCannotParse)
{
    start();
    const struct
    {
        const char* label;
        std::string request;
        int status;
    } cases[] = {
        {"PUT", "PUT / HTTP/1.1\r\nHost: evil\r\n\r\n", 501},
        {"HEAD", "HEAD / HTTP/1.1\r\n\r\n", 501},
        {"DELETE with body", "DELETE /api/state HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 501},
        {"unknown method", "BREW /pot HTTP/1.1\r\n\r\n", 501},
        {"bad request line", "hello there\r\n\r\n", 400},
        {"unknown version", "GET / HTTP/2.0\r\n\r\n", 400},
        {"bad Content-Length", "POST /api/login HTTP/1.1\r\nContent-Length: ten\r\n\r\n", 400},
        {"100 KB header", "GET / HTTP/1.1\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n", 431},
        {"70 KB request line", "GET /" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\n\r\n", 414},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.label);
        const Reply reply = talk(http_port_, test.request);
        EXPECT_EQ(reply.status, test.status) << reply.raw.substr(0, 200);
        EXPECT_EQ(reply.status_line.rfind("HTTP/1.0 ", 0), 0U);
    }
    EXPECT_TRUE(recorder_->taken().empty());
}

// A refusal as the client sees it: 503 with a time to come back.
void expect_retry_later(const std::optional<std::string>& answer)
{
    ASSERT_TRUE(answer.has_value()) << "the refused connection stayed open";
    const Reply reply = parse_reply(*answer);
    EXPECT_EQ(reply.status, 503) << *answer;
    EXPECT_EQ(reply.header("Retry-After"), "1") << *answer;
}

TEST_F(WebServerTest, ConnectionBeyondTheSlotsIsAskedToComeBack)
{
    start();
    std::vector<std::unique_ptr<IdleConnection>> held;
    for (int i = 0; i < 64; ++i)
        held.push_back(std::make_unique<IdleConnection>(http_port_, "127.0.0." + std::to_string(1 + i / 8)));
    ASSERT_TRUE(wait_until([&] { return server_->active_connections() == 64; }));

    // Answered whether or not it has sent its request yet.
    IdleConnection silent(http_port_, "127.0.0.20");
    expect_retry_later(silent.read_until_closed(10s));
    IdleConnection asking(http_port_, "127.0.0.21");
    asking.send(get("/").text());
    expect_retry_later(asking.read_until_closed(10s));
    // The idle ones are still being served.
    EXPECT_FALSE(held.front()->read_until_closed(50ms).has_value());

    held.back()->close();
    held.pop_back();
    ASSERT_TRUE(wait_until([&] { return server_->active_connections() == 63; }));
    EXPECT_EQ(talk(http_port_, get("/").text(), {}, 20s, "127.0.0.8").status, 200);
    held.clear();
}

TEST_F(WebServerTest, SilentClientsAreDropped)
{
    start({{"https", true}}, options(300ms));
    for (const unsigned short port : {http_port_, https_port_})
    {
        SCOPED_TRACE(port == https_port_ ? "https handshake" : "http request line");
        IdleConnection silent(port);
        const std::optional<std::string> answer = silent.read_until_closed(10s);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, "");
    }
    // A body that stops arriving is answered with the time-out.
    start({{"require_login", false}}, options(300ms));
    HttpRequest partial = post("/api/stop", "");
    partial.automatic_length = false;
    partial.set("Content-Length", "10");
    const Reply reply = talk(http_port_, partial.text() + "{\"a\"");
    EXPECT_EQ(reply.status, 400) << reply.raw;
    EXPECT_EQ(reply.error(), "timed out");
}

TEST_F(WebServerTest, SilentClientIsDroppedAfterTenSeconds)
{
    start({}, options());
    IdleConnection silent(http_port_);
    EXPECT_FALSE(silent.read_until_closed(8s).has_value());
    const std::optional<std::string> answer = silent.read_until_closed(10s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, "");
}

TEST_F(WebServerTest, StopClosesListenersAndEndsTheConnectionsInProgress)
{
    start({{"https", true}});
    const unsigned short http = http_port_;
    const unsigned short https = https_port_;
    IdleConnection slow(http);
    ASSERT_TRUE(wait_until([&] { return server_->active_connections() == 1; }));
    server_->stop();
    EXPECT_TRUE(server_->ports().empty());
    EXPECT_TRUE(refuses(http));
    EXPECT_TRUE(refuses(https));
    // No connection thread outlives stop(): none can still be inside the TLS library when the
    // process exits.
    EXPECT_EQ(server_->active_connections(), 0U);
    EXPECT_EQ(slow.read_until_closed(20s), "");
}

TEST_F(WebServerTest, StopListeningFreesThePortsWithoutWaitingForABridgeCall)
{
    // The desktop restarts its server on the thread that answers bridge calls, so freeing the
    // ports must not wait for a connection thread that is waiting in the bridge.
    std::promise<void> entered;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    WebServer server(
        config({{"require_login", false}}),
        [&](const std::string& action, const Json&) {
            if (action == "stop")
            {
                entered.set_value();
                released.wait();
            }
            return Json::object();
        },
        root_ / "web", root_ / "tls", options());
    server.start();
    http_port_ = server.ports().at(0);
    auto client = std::async(std::launch::async, [&] { return send(post("/api/stop")); });
    entered.get_future().wait();
    server.stop_listening();
    EXPECT_TRUE(refuses(http_port_));
    EXPECT_EQ(server.active_connections(), 1U);
    release.set_value();
    server.stop();
    EXPECT_EQ(server.active_connections(), 0U);
    // The connection was ended under the call: no answer reaches the client.
    EXPECT_EQ(client.get().status, 0);
}

TEST_F(WebServerTest, StartFailuresCloseWhatWasOpened)
{
    // Off: nothing opens.
    start({{"enabled", false}, {"http_port", 1}});
    EXPECT_TRUE(server_->ports().empty());
    server_.reset();

    asio::io_context io;
    tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
    const unsigned short busy = taken.local_endpoint().port();
    const unsigned short https = free_port();
    WebServer server(
        config({{"https", true}, {"https_port", https}, {"http_port", busy}}),
        [](const std::string&, const Json&) { return Json::object(); }, root_ / "web", root_ / "tls", options());
    EXPECT_THROW(server.start(), std::runtime_error);
    EXPECT_TRUE(server.ports().empty());
    EXPECT_TRUE(refuses(https));

    // A certificate that cannot be loaded fails the start before any port opens.
    WebServer broken(
        config({{"https", true},
                {"cert_file", (root_ / "missing.pem").string()},
                {"key_file", (root_ / "missing.key").string()}}),
        [](const std::string&, const Json&) { return Json::object(); }, root_ / "web", root_ / "tls", options());
    EXPECT_ANY_THROW(broken.start());
    EXPECT_TRUE(broken.ports().empty());
}

TEST_F(WebServerTest, SurvivesHostileClients)
{
    start({{"https", true}, {"require_login", false}}, options(2s));
    const std::string host = "Host: 127.0.0.1:" + std::to_string(http_port_) + "\r\n";
    const std::vector<std::pair<unsigned short, std::string>> corpus = {
        {http_port_, "GET /"},
        {http_port_, "GET / HTTP/1.1\r\n" + host},
        {http_port_, "POST /api/stop HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\n{"},
        {http_port_, "GET / HTTP/1.1\r\n" + host + "X: " + std::string(100 * 1024, 'h') + "\r\n\r\n"},
        {http_port_,
         "POST /api/stop HTTP/1.1\r\n" + host +
             "X-Hopwatch: 1\r\nContent-Type: application/json\r\nContent-Length: 8\r\n\r\n{\"\xC3\x28\":1}"},
        {http_port_, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
        {http_port_, std::string(5000, '\0')},
        {https_port_, "GET / HTTP/1.1\r\n\r\n"},
        {https_port_, std::string("\x16\x03\x01\x00\x05garbage", 12)},
        {https_port_, std::string(20000, '\xff')},
    };
    for (const auto& [port, bytes] : corpus)
        talk(port, bytes, {}, 5s);
    for (int i = 0; i < 200; ++i)
    {
        IdleConnection quick(i % 2 ? http_port_ : https_port_);
        quick.close();
    }
    // Once the burst has been worked off, both listeners serve. Another client is asked, as the
    // last of the burst may still wait to be accepted and then hold this client's slots.
    EXPECT_TRUE(wait_until([&] { return server_->active_connections() == 0; }));
    EXPECT_EQ(talk(http_port_, get("/").text(), {}, 20s, "127.0.0.2").status, 200);
    EXPECT_EQ(talk(https_port_, get("/", true).text(), ca_file(), 20s, "127.0.0.2").status, 200);
    // Clients that misbehave are no fault of the server.
    EXPECT_EQ(server_->errors().connections, 0U) << server_->errors().last;
    EXPECT_EQ(server_->errors().accepts, 0U) << server_->errors().last;
}

TEST_F(WebServerTest, FailedConnectionIsCountedAndTheServerGoesOn)
{
    start({{"require_login", false}});
    EXPECT_EQ(server_->errors().connections, 0U);
    recorder_->foreign_failure = true;
    const Reply failed = send(get("/api/state"));
    EXPECT_EQ(failed.raw, "");
    ASSERT_TRUE(wait_until([&] { return server_->errors().connections == 1; }));
    EXPECT_EQ(server_->errors().last, "connection: unknown error");
    EXPECT_EQ(server_->errors().accepts, 0U);
    EXPECT_EQ(failures_->taken(), std::vector<std::string>{"Web server: connection: unknown error"});

    recorder_->foreign_failure = false;
    EXPECT_EQ(send(get("/api/state")).status, 200);
    EXPECT_EQ(server_->errors().connections, 1U);
    EXPECT_TRUE(failures_->taken().empty());
}

TEST_F(WebServerTest, AcceptSurvivesRunningOutOfDescriptors)
{
#if defined(__SANITIZE_ADDRESS__)
    // UBSan's type check reads the process's memory map, which needs a descriptor of its own.
    GTEST_SKIP() << "the sanitizer runtime cannot work without free descriptors";
#endif
    // The test's own sockets exist before the limit drops, so only the server runs short.
    asio::io_context io;
    tcp::socket first(io);
    tcp::socket later(io);
    first.open(tcp::v4());
    later.open(tcp::v4());
    // Every descriptor the server opens lies at or above this one.
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    start({{"require_login", false}});
    // One request first, so whatever the server opens on its first connection is open already.
    ASSERT_EQ(send(get("/")).status, 200);
    ASSERT_TRUE(wait_until([&] { return server_->active_connections() == 0; }));
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
    rlimit tight = old_limit;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    const auto exchange = [&](tcp::socket& client) {
        boost::system::error_code error;
        client.connect({asio::ip::make_address("127.0.0.1"), http_port_}, error);
        if (error)
            return error.message();
        // An answer that needs no file: the front end's files each take a descriptor.
        const std::string request = get("/api/none").text();
        std::string raw;
        asio::async_write(client, asio::buffer(request), [&](boost::system::error_code failed, std::size_t) {
            if (!failed)
                asio::async_read(client, asio::dynamic_buffer(raw), [](boost::system::error_code, std::size_t) {});
        });
        io.restart();
        io.run_for(20s);
        return raw;
    };
    // A thread already waiting in accept holds a descriptor for the connection it takes; once it has
    // served it, its next accept finds none.
    const std::string served_first = exchange(first);
    const bool counted = wait_until([&] { return server_->errors().accepts >= 2; });
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old_limit), 0);
    EXPECT_EQ(parse_reply(served_first).status, 404) << served_first;
    ASSERT_TRUE(counted) << server_->errors().accepts << " accepts failed, " << server_->errors().connections
                         << " connections: " << server_->errors().last;
    EXPECT_EQ(server_->errors().last.rfind("accept: ", 0), 0U) << server_->errors().last;
    // Every counted fault reached the callback as one line of its own.
    const std::vector<std::string> lines = failures_->taken();
    EXPECT_GE(lines.size(), 2U);
    for (const std::string& line : lines)
    {
        EXPECT_EQ(line.rfind("Web server: accept: ", 0), 0U) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    }

    // With descriptors back, the next client is accepted and served.
    const std::string served_later = exchange(later);
    EXPECT_EQ(parse_reply(served_later).status, 404) << served_later;
    EXPECT_EQ(server_->errors().connections, 0U);
}

TEST(ClientKey, CountsIpv6ByItsSlash64)
{
    const struct
    {
        const char* address;
        const char* key;
    } cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"fe80::1", "fe80::/64"},
        {"", ""},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.address);
        EXPECT_EQ(client_key(test.address), test.key);
    }
}

TEST_F(WebServerTest, LoginLimitOverAllAddresses)
{
    start();
    const auto attempt = [&](const std::string& source, const char* password) {
        const std::string body = Json{{"username", "admin"}, {"password", password}}.dump();
        return talk(http_port_, post("/api/login", body).text(), {}, 20s, source).status;
    };
    // A success gives its attempt back; it does not count as a failure.
    EXPECT_EQ(attempt("127.0.0.50", PASSWORD), 200);
    // Ten failures from ten addresses use up what the whole server checks in a minute.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(attempt("127.0.1." + std::to_string(i + 1), "wrong"), 401) << i;
    EXPECT_EQ(attempt("127.0.2.1", "wrong"), 429);
    EXPECT_EQ(attempt("127.0.0.50", PASSWORD), 429);
    advance(59s);
    EXPECT_EQ(attempt("127.0.2.2", PASSWORD), 429);
    advance(1s);
    EXPECT_EQ(attempt("127.0.2.3", PASSWORD), 200);
    EXPECT_EQ(attempt("127.0.2.4", "wrong"), 401);
}

TEST_F(WebServerTest, OneClientTakesAtMostEightSlots)
{
    start();
    std::vector<std::unique_ptr<IdleConnection>> held;
    for (int i = 0; i < 8; ++i)
        held.push_back(std::make_unique<IdleConnection>(http_port_));
    ASSERT_TRUE(wait_until([&] { return server_->active_connections() == 8; }));
    IdleConnection ninth(http_port_);
    ninth.send(get("/").text());
    expect_retry_later(ninth.read_until_closed(10s));
    // Other clients are still served.
    EXPECT_EQ(talk(http_port_, get("/").text(), {}, 20s, "127.0.0.2").status, 200);
    held.back()->close();
    held.pop_back();
    ASSERT_TRUE(wait_until([&] { return server_->active_connections() == 7; }));
    EXPECT_EQ(send(get("/")).status, 200);
}

TEST_F(WebServerTest, ParallelRequestsOfOneClientAreAllAnswered)
{
    start({{"https", true}});
    for (const bool tls : {false, true})
    {
        SCOPED_TRACE(tls ? "https" : "http");
        // Beyond the client's share, the connections over it are asked to come back later,
        // each with an answer; within it, each is served.
        for (const int parallel : {6, 12})
        {
            SCOPED_TRACE(parallel);
            std::vector<std::future<Reply>> clients;
            for (int i = 0; i < parallel; ++i)
                clients.push_back(std::async(std::launch::async, [&] { return send(get("/", tls), tls); }));
            int served = 0;
            for (auto& client : clients)
            {
                const Reply reply = client.get();
                EXPECT_TRUE(reply.status == 200 || (parallel > 8 && reply.status == 503)) << reply.raw.substr(0, 200);
                if (reply.status == 503)
                {
                    EXPECT_EQ(reply.header("Retry-After"), "1");
                }
                served += reply.status == 200 ? 1 : 0;
            }
            if (parallel <= 8)
            {
                EXPECT_EQ(served, parallel);
            }
            ASSERT_TRUE(wait_until([&] { return server_->active_connections() == 0; }));
        }
    }
}

// The threads of this process.
std::set<std::string> task_ids()
{
    std::set<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(entry.path().filename().string());
    return ids;
}

// The system call a thread is blocked in, as /proc shows it: its number and arguments.
std::vector<unsigned long long> blocked_call(const std::string& task)
{
    std::ifstream file("/proc/self/task/" + task + "/syscall");
    std::vector<unsigned long long> fields;
    std::string field;
    while (file >> field && fields.size() < 7)
    {
        if (field == "running")
            return {};
        fields.push_back(std::stoull(field, nullptr, 0));
    }
    return fields;
}

TEST_F(WebServerTest, IdleListenersSleepUntilAConnectionOrStop)
{
    const std::set<std::string> before = task_ids();
    start({{"https", true}});
    std::vector<std::string> listeners;
    for (const std::string& task : task_ids())
        if (!before.contains(task))
            listeners.push_back(task);
    ASSERT_EQ(listeners.size(), 2U) << "one thread per listener, no other thread while idle";
    for (const std::string& task : listeners)
    {
        SCOPED_TRACE(task);
        std::vector<unsigned long long> call;
        // A blocking accept has no time limit, and the system wakes it only for a connection.
        EXPECT_TRUE(wait_until([&] {
            call = blocked_call(task);
            return call.size() == 7 && call[0] == SYS_accept4;
        })) << "the listener's thread does not wait in accept";
    }
    // A connection wakes it, and it goes back to the same wait.
    EXPECT_EQ(send(get("/")).status, 200);
    EXPECT_EQ(send(get("/", true), true).status, 200);
    server_->stop();
    EXPECT_EQ(server_->active_connections(), 0U);
}

TEST_F(WebServerTest, KeyExchangeIsX25519WheneverTheClientOffersIt)
{
    start({{"https", true}});
    struct Case
    {
        int version;
        const char* client_groups;
        int negotiated;
    };
    // The first of a client's groups is the one it sends a TLS 1.3 key share for.
    const std::vector<Case> cases = {
        {TLS1_3_VERSION, "P-384:P-521:P-256:X25519", NID_X25519},
        {TLS1_3_VERSION, "X25519:P-384", NID_X25519},
        {TLS1_3_VERSION, "P-384:P-256", NID_secp384r1},
        {TLS1_3_VERSION, "P-256", NID_X9_62_prime256v1},
        {TLS1_2_VERSION, "P-384:X25519", NID_X25519},
        {TLS1_2_VERSION, "P-384", NID_secp384r1},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(std::string(test.version == TLS1_3_VERSION ? "TLS 1.3 " : "TLS 1.2 ") + test.client_groups);
        asio::ssl::context context(asio::ssl::context::tls_client);
        SSL_CTX_set_min_proto_version(context.native_handle(), test.version);
        SSL_CTX_set_max_proto_version(context.native_handle(), test.version);
        ASSERT_EQ(SSL_CTX_set1_groups_list(context.native_handle(), test.client_groups), 1);
        asio::io_context io;
        tcp::socket socket(io);
        connect_from(socket, https_port_, {});
        asio::ssl::stream<tcp::socket&> stream(socket, context);
        boost::system::error_code error;
        stream.handshake(asio::ssl::stream_base::client, error);
        ASSERT_FALSE(error) << error.message();
        EXPECT_EQ(SSL_get_negotiated_group(stream.native_handle()), test.negotiated);
        const std::string request = get("/", true).text();
        asio::write(stream, asio::buffer(request), error);
        std::string raw;
        asio::read(stream, asio::dynamic_buffer(raw), error);
        EXPECT_EQ(parse_reply(raw).status, 200);
    }
}

TEST_F(WebServerTest, HandshakeAndHeadersShareOneDeadline)
{
    // The client shakes hands 6 s after its connect and sends half its request; 11 s after the
    // connect, though only 5 s after the handshake, the server gives up on it.
    const auto clock = std::make_shared<ManualConnectionClock>();
    WebServerOptions settings = options();
    settings.connection_clock = clock;
    start({{"https", true}}, settings);
    asio::io_context io;
    tcp::socket socket(io);
    std::size_t begun = clock->started();
    connect_from(socket, https_port_, {});
    ASSERT_TRUE(clock->await_wait_after(begun)) << "no wait for the handshake";
    clock->advance(6s);
    asio::ssl::context context(asio::ssl::context::tls_client);
    asio::ssl::stream<tcp::socket&> stream(socket, context);
    boost::system::error_code error;
    stream.handshake(asio::ssl::stream_base::client, error);
    ASSERT_FALSE(error) << error.message();
    const std::string request = get("/", true).text();
    begun = clock->started();
    asio::write(stream, asio::buffer(request.substr(0, request.size() / 2)), error);
    ASSERT_FALSE(error) << error.message();
    ASSERT_TRUE(clock->await_wait_after(begun)) << "no wait for the rest of the headers";
    clock->advance(5s);

    std::string raw;
    bool closed = false;
    asio::async_read(stream, asio::dynamic_buffer(raw), [&](boost::system::error_code, std::size_t) { closed = true; });
    io.run_for(20s);
    EXPECT_TRUE(closed) << "the connection outlived its deadline";
    EXPECT_EQ(raw, "");
}

TEST_F(WebServerTest, DuplicateHostIsRefused)
{
    start({{"require_login", false}});
    const std::string host = "127.0.0.1:" + std::to_string(http_port_);
    for (const std::string& second : {host, std::string("evil.example")})
    {
        SCOPED_TRACE(second);
        const std::string request = "GET /api/state HTTP/1.1\r\nHost: " + host + "\r\nHost: " + second + "\r\n\r\n";
        const Reply reply = talk(http_port_, request);
        EXPECT_EQ(reply.status, 400) << reply.raw;
    }
    EXPECT_TRUE(recorder_->taken().empty());
}

std::string chunked(const HttpRequest& request, const std::vector<std::string>& chunks)
{
    HttpRequest head = request;
    head.automatic_length = false;
    head.body.clear();
    head.set("Transfer-Encoding", "chunked");
    std::string out = head.text();
    for (const std::string& chunk : chunks)
    {
        char size[32] = {};
        std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        out += size + chunk + "\r\n";
    }
    return out + "0\r\n\r\n";
}

TEST_F(WebServerTest, ChunkedBodiesKeepTheRouteLimit)
{
    start({{"require_login", false}});
    const std::string size = "Request is empty or exceeds this operation's size limit.";
    const std::string padding = std::string(5000, 'x');
    const struct
    {
        const char* label;
        std::string request;
        int status;
        std::string error;
    } cases[] = {
        {"within the limit", chunked(post("/api/stop"), {"{\"a\":", "1}"}), 200, ""},
        {"login over 8 KiB", chunked(post("/api/login"), {"{\"p\":\"" + padding, padding + "\"}"}), 400, size},
        {"other route over 128 KiB", chunked(post("/api/stop"), std::vector<std::string>(27, padding)), 400, size},
        {"empty", chunked(post("/api/stop"), {}), 400, size},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.label);
        const Reply reply = talk(http_port_, test.request);
        EXPECT_EQ(reply.status, test.status) << reply.raw.substr(0, 300);
        if (!test.error.empty())
        {
            EXPECT_EQ(reply.error(), test.error);
        }
    }
    const auto calls = recorder_->taken();
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].second, Json({{"a", 1}}));
}

// `request` sent chunked with `body` as its raw chunked body and `coding` as its Transfer-Encoding.
std::string framed(const HttpRequest& request, const std::string& body, const std::string& coding = "chunked")
{
    HttpRequest head = request;
    head.automatic_length = false;
    head.body.clear();
    head.set("Transfer-Encoding", coding);
    return head.text() + body;
}

TEST_F(WebServerTest, ChunkFramingIsHeldToLimits)
{
    start({{"require_login", false}});
    const std::string size = "Request is empty or exceeds this operation's size limit.";
    std::string many_extensions;
    for (int i = 0; i < 100; ++i)
        many_extensions += "1;e=" + std::string(60, 'e') + "\r\n" + (i == 0 ? "{" : " ") + "\r\n";
    many_extensions += "1\r\n}\r\n0\r\n\r\n";
    const std::string login_data = "{\"p\":\"" + std::string(6000, 'x') + "\"}";
    char login_size[16] = {};
    std::snprintf(login_size, sizeof login_size, "%zx", login_data.size());
    const struct
    {
        const char* label;
        std::string request;
        int status;
        std::string error; // empty for the HTTP layer's own page
    } cases[] = {
        {"short extensions", framed(post("/api/stop"), "6;a=b\r\n{\"a\":1\r\n1\r\n}\r\n0\r\n\r\n"), 200, ""},
        {"short trailer", framed(post("/api/stop"), "2\r\n{}\r\n0\r\nX-Sum: 1\r\n\r\n"), 200, ""},
        {"one long extension", framed(post("/api/stop"), "2;x=" + std::string(5000, 'a') + "\r\n{}\r\n0\r\n\r\n"), 400,
         size},
        {"many extensions", framed(post("/api/stop"), many_extensions), 400, size},
        {"extensions and data over the login limit",
         framed(post("/api/login"),
                std::string(login_size) + ";x=" + std::string(3000, 'a') + "\r\n" + login_data + "\r\n0\r\n\r\n"),
         400, size},
        {"long trailer", framed(post("/api/stop"), "2\r\n{}\r\n0\r\nX-T: " + std::string(5000, 'a') + "\r\n\r\n"), 400,
         size},
        {"malformed chunk size", framed(post("/api/stop"), "zz\r\n{}\r\n0\r\n\r\n"), 400, ""},
        {"chunk line of control bytes", framed(post("/api/stop"), "2;\x01\r\n{}\r\n0\r\n\r\n"), 400, ""},
        {"gzip, chunked", framed(post("/api/stop"), "2\r\n{}\r\n0\r\n\r\n", "gzip, chunked"), 501, ""},
        {"chunked, gzip", framed(post("/api/stop"), "2\r\n{}\r\n0\r\n\r\n", "chunked, gzip"), 501, ""},
        {"identity", framed(post("/api/stop"), "{}", "identity"), 501, ""},
        {"upper-case chunked", framed(post("/api/stop"), "2\r\n{}\r\n0\r\n\r\n", "Chunked"), 200, ""},
        // A second Transfer-Encoding field is added below.
        {"two codings in two fields", framed(post("/api/stop"), "2\r\n{}\r\n0\r\n\r\n"), 400, ""},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.label);
        std::string request = test.request;
        if (std::string(test.label) == "two codings in two fields")
            request.replace(request.find("Transfer-Encoding"), 0, "Transfer-Encoding: gzip\r\n");
        const Reply reply = talk(http_port_, request);
        EXPECT_EQ(reply.status, test.status) << reply.raw.substr(0, 300);
        if (test.status != 200 && test.error.empty())
        {
            EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8") << reply.raw.substr(0, 300);
        }
        if (!test.error.empty())
        {
            EXPECT_EQ(reply.error(), test.error);
        }
    }
    EXPECT_EQ(recorder_->taken().size(), 3U);
}

// The peak resident memory of this process since `reset_peak_memory`, in bytes.
std::size_t peak_memory()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoul(line.substr(6)) * 1024;
    return 0;
}

bool reset_peak_memory()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

TEST_F(WebServerTest, FloodOfChunkExtensionsStaysSmall)
{
    start();
    if (!reset_peak_memory())
        GTEST_SKIP() << "the kernel does not let a process reset its peak memory";
    const std::size_t before = peak_memory();
    // Eight sign-in bodies from eight addresses, each one endless chunk extension.
    const std::string head = framed(post("/api/login"), "1;x=");
    const std::string flood(1 << 20, 'a');
    std::vector<std::future<std::string>> clients;
    for (int i = 0; i < 8; ++i)
        clients.push_back(std::async(std::launch::async, [&, i] {
            asio::io_context io;
            tcp::socket socket(io);
            connect_from(socket, http_port_, "127.0.0." + std::to_string(10 + i));
            boost::system::error_code error;
            asio::write(socket, asio::buffer(head), error);
            // Up to 64 MiB each, until the server answers and closes.
            for (int sent = 0; !error && sent < 64; ++sent)
                asio::write(socket, asio::buffer(flood), error);
            socket.shutdown(tcp::socket::shutdown_send, error);
            std::string raw;
            asio::read(socket, asio::dynamic_buffer(raw), error);
            return raw;
        }));
    for (auto& client : clients)
    {
        const std::string raw = client.get();
        // The answer may be lost to a reset when the server closes on unread bytes.
        if (!raw.empty())
        {
            EXPECT_EQ(parse_reply(raw).status, 400) << raw.substr(0, 200);
        }
    }
    const std::size_t grown = peak_memory() - std::min(before, peak_memory());
    EXPECT_LT(grown, 64U << 20) << "the flood grew the process by " << (grown >> 20) << " MiB";
    RecordProperty("flood_growth_kib", static_cast<int>(grown >> 10));
    EXPECT_EQ(send(get("/api/state")).status, 401);
}

// Sends `body` in `pieces` equal parts, moving the connection clock by `step` before each part.
// Returns the reply, or nullopt when the server stopped waiting for the body before its end.
std::optional<Reply> paced_upload(ManualConnectionClock& clock, unsigned short port, const std::string& head,
                                  const std::string& body, std::size_t pieces, std::chrono::milliseconds step)
{
    IdleConnection client(port);
    std::size_t begun = clock.started();
    client.send(head);
    for (std::size_t i = 0; i < pieces; ++i)
    {
        if (!clock.await_wait_after(begun))
            return std::nullopt;
        // The server answers before it waits to close.
        if (client.answered())
            break;
        begun = clock.started();
        clock.advance(step);
        const std::size_t from = body.size() * i / pieces;
        try
        {
            client.send(body.substr(from, body.size() * (i + 1) / pieces - from));
        }
        catch (const boost::system::system_error&)
        {
            break; // the server gave up and closed
        }
    }
    const std::optional<std::string> raw = client.read_until_closed(20s);
    if (!raw)
        return std::nullopt;
    return parse_reply(*raw);
}

TEST_F(WebServerTest, SlowClientsLeaveRoomForOthers)
{
    const auto clock = std::make_shared<ManualConnectionClock>();
    WebServerOptions settings = options();
    settings.connection_clock = clock;
    start({{"https", true}}, settings);
    // From each of four addresses: four sign-in bodies that have sent one byte, four header
    // blocks cut short, and four TLS connections that never say hello.
    HttpRequest login = post("/api/login", "");
    login.automatic_length = false;
    login.set("Content-Length", "100");
    const std::string slow_body = login.text() + "{";
    const std::string header = get("/").text();
    const std::string short_header = header.substr(0, header.size() / 2);
    std::vector<std::unique_ptr<IdleConnection>> slow;
    for (int address = 1; address <= 4; ++address)
    {
        const std::string source = "127.0.0." + std::to_string(address);
        for (int i = 0; i < 4; ++i)
        {
            slow.push_back(std::make_unique<IdleConnection>(http_port_, source));
            slow.back()->send(slow_body);
            slow.push_back(std::make_unique<IdleConnection>(http_port_, source));
            slow.back()->send(short_header);
            slow.push_back(std::make_unique<IdleConnection>(https_port_, source));
        }
    }
    ASSERT_TRUE(wait_until([&] { return server_->active_connections() == 48; }))
        << server_->active_connections() << " of 48 slow connections are being served";

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(talk(http_port_, get("/").text(), {}, 20s, "127.0.0.9").status, 200);
    EXPECT_EQ(talk(https_port_, get("/", true).text(), ca_file(), 20s, "127.0.0.9").status, 200);
    const auto answered =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    RecordProperty("answer_ms_under_48_slow_clients", static_cast<int>(answered.count()));

    // Past the header deadline and the body's grace, none of them holds its slot any more.
    clock->advance(11s);
    for (std::size_t i = 0; i < slow.size(); ++i)
    {
        SCOPED_TRACE(i % 3 == 0 ? "slow body" : i % 3 == 1 ? "short header" : "silent handshake");
        const std::optional<std::string> raw = slow[i]->read_until_closed(20s);
        ASSERT_TRUE(raw.has_value()) << "still open";
        if (i % 3 == 0)
        {
            EXPECT_EQ(parse_reply(*raw).status, 400) << *raw;
        }
        else
        {
            EXPECT_EQ(*raw, "");
        }
    }
    slow.clear();
    EXPECT_TRUE(wait_until([&] { return server_->active_connections() == 0; }));
}

TEST_F(WebServerTest, BodiesMustKeepAMinimumRate)
{
    // Every piece comes within the 10 s time-out of a read; what differs is the rate.
    const auto clock = std::make_shared<ManualConnectionClock>();
    WebServerOptions settings = options();
    settings.connection_clock = clock;
    start({{"require_login", false}}, settings);
    const struct
    {
        const char* label;
        std::size_t bytes;
        std::size_t pieces;
        std::chrono::milliseconds step;
        int status;
    } cases[] = {
        // 15 s in all, more than one read's time-out, at 1 KB/s.
        {"slow but steady", 15000, 15, 1s, 200},
        // Under the rate, but still within the first 10 s.
        {"slow start", 100, 9, 1s, 200},
        // 1 byte every 5 s, the trickle that held a slot for hours.
        {"trickle", 100, 100, 5s, 400},
        // 600 B/s is above the rate, but the whole request must end within two minutes.
        {"over the request limit", 100000, 19, 9s, 400},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.label);
        const std::string body = Json{{"pad", std::string(test.bytes - 10, 'x')}}.dump();
        const std::string text = post("/api/stop", body).text();
        const std::optional<Reply> reply =
            paced_upload(*clock, http_port_, text.substr(0, text.size() - body.size()), body, test.pieces, test.step);
        ASSERT_TRUE(reply.has_value()) << "no answer";
        EXPECT_EQ(reply->status, test.status) << reply->raw.substr(0, 300);
        if (test.status == 400)
        {
            EXPECT_EQ(reply->error(), "timed out");
        }
    }
    EXPECT_EQ(recorder_->taken().size(), 2U);
}

TEST_F(WebServerTest, SlotIsFreeOnceTheResponseIsWritten)
{
    start();
    // Sixteen clients read their whole response but leave their connections open.
    std::vector<std::unique_ptr<IdleConnection>> lingering;
    for (int i = 0; i < 16; ++i)
    {
        lingering.push_back(std::make_unique<IdleConnection>(http_port_, "127.0.0." + std::to_string(1 + i / 4)));
        lingering.back()->send(get("/").text());
    }
    for (auto& client : lingering)
    {
        const std::optional<std::string> raw = client->read_until_closed(20s);
        ASSERT_TRUE(raw.has_value());
        EXPECT_EQ(parse_reply(*raw).status, 200);
    }
    EXPECT_EQ(talk(http_port_, get("/").text(), {}, 20s, "127.0.0.9").status, 200);
}

TEST_F(WebServerTest, ClosesWithoutWaitingForTheClient)
{
    // A client that reads its answer but keeps its end open holds no thread: the server
    // neither waits for its close_notify nor reads on when nothing is left unread. The
    // connection clock stands still, so any wait for the client would last.
    const auto clock = std::make_shared<ManualConnectionClock>();
    WebServerOptions settings = options();
    settings.connection_clock = clock;
    start({{"https", true}, {"require_login", false}}, settings);
    for (const bool tls : {false, true})
    {
        SCOPED_TRACE(tls ? "https" : "http");
        asio::io_context io;
        tcp::socket socket(io);
        connect_from(socket, tls ? https_port_ : http_port_, {});
        asio::ssl::context context(asio::ssl::context::tls_client);
        asio::ssl::stream<tcp::socket&> stream(socket, context);
        const std::string request = get("/", tls).text();
        std::string raw;
        bool closed = false;
        const auto read_all = [&](auto& channel) {
            asio::async_write(channel, asio::buffer(request), [&](boost::system::error_code error, std::size_t) {
                if (!error)
                    asio::async_read(channel, asio::dynamic_buffer(raw),
                                     [&](boost::system::error_code, std::size_t) { closed = true; });
            });
        };
        if (tls)
            stream.async_handshake(asio::ssl::stream_base::client, [&](boost::system::error_code error) {
                if (!error)
                    read_all(stream);
            });
        else
            read_all(socket);
        io.run_for(20s);
        EXPECT_TRUE(closed);
        EXPECT_EQ(parse_reply(raw).status, 200) << raw;
        // The client still holds its end open here.
        EXPECT_TRUE(wait_until([&] { return server_->active_connections() == 0; }))
            << "the server waits for the client";
    }
}

TEST_F(WebServerTest, PipelinedSecondRequestIsNotServed)
{
    start({{"require_login", false}});
    const Reply reply = talk(http_port_, get("/").text() + get("/app.js").text());
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "content of index.html\n");
    EXPECT_EQ(reply.raw.find("HTTP/1.0", 1), std::string::npos) << reply.raw;
}

TEST_F(WebServerTest, ReturningTlsClientsResumeTheirSession)
{
    start({{"https", true}, {"require_login", false}});
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION})
    {
        SCOPED_TRACE(version);
        asio::ssl::context context(asio::ssl::context::tls_client);
        SSL_CTX_set_min_proto_version(context.native_handle(), version);
        SSL_CTX_set_max_proto_version(context.native_handle(), version);
        SSL_SESSION* saved = nullptr;
        for (int round = 0; round < 2; ++round)
        {
            asio::io_context io;
            tcp::socket socket(io);
            connect_from(socket, https_port_, {});
            asio::ssl::stream<tcp::socket&> stream(socket, context);
            if (saved != nullptr)
                SSL_set_session(stream.native_handle(), saved);
            boost::system::error_code error;
            stream.handshake(asio::ssl::stream_base::client, error);
            ASSERT_FALSE(error) << error.message();
            const std::string request = get("/", true).text();
            std::string raw;
            asio::write(stream, asio::buffer(request), error);
            // TLS 1.3 tickets come after the handshake; reading the answer takes them in.
            asio::read(stream, asio::dynamic_buffer(raw), error);
            EXPECT_EQ(parse_reply(raw).status, 200);
            EXPECT_EQ(SSL_session_reused(stream.native_handle()) == 1, round == 1);
            if (saved != nullptr)
                SSL_SESSION_free(saved);
            saved = SSL_get1_session(stream.native_handle());
            // Its close_notify keeps the session resumable; the bytes need not leave.
            SSL_shutdown(stream.native_handle());
        }
        SSL_SESSION_free(saved);
    }
}

// Offers only `version` (and, for TLS 1.2, only `ciphers` when given) and returns the handshake's error.
boost::system::error_code tls_handshake(unsigned short port, int version, const char* ciphers = nullptr)
{
    asio::io_context io;
    tcp::socket socket(io);
    connect_from(socket, port, {});
    asio::ssl::context context(asio::ssl::context::tls_client);
    SSL_CTX_set_security_level(context.native_handle(), 0);
    EXPECT_EQ(SSL_CTX_set_min_proto_version(context.native_handle(), version), 1);
    EXPECT_EQ(SSL_CTX_set_max_proto_version(context.native_handle(), version), 1);
    if (ciphers != nullptr)
    {
        EXPECT_EQ(SSL_CTX_set_cipher_list(context.native_handle(), ciphers), 1) << ciphers;
    }
    asio::ssl::stream<tcp::socket&> stream(socket, context);
    boost::system::error_code error;
    stream.handshake(asio::ssl::stream_base::client, error);
    return error;
}

TEST_F(WebServerTest, TlsOneDotOneIsRefused)
{
    start({{"https", true}});
    EXPECT_FALSE(tls_handshake(https_port_, TLS1_2_VERSION));
    const boost::system::error_code error = tls_handshake(https_port_, TLS1_1_VERSION);
    ASSERT_TRUE(error);
    // The server names the version as the reason, not some later missing algorithm.
    EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(error.value())), SSL_R_TLSV1_ALERT_PROTOCOL_VERSION)
        << error.message();
}

TEST_F(WebServerTest, TlsOffersOnlyForwardSecretAeadSuites)
{
    start({{"https", true}});
    const struct
    {
        const char* suite;
        bool accepted;
    } cases[] = {
        {"AES128-SHA", false},
        {"AES256-SHA", false},
        {"AES256-GCM-SHA384", false},
        {"AES128-GCM-SHA256", false},
        {"ECDHE-RSA-AES128-SHA", false},
        {"ECDHE-RSA-AES256-SHA384", false},
        {"ECDHE-RSA-AES128-GCM-SHA256", true},
        {"ECDHE-RSA-AES256-GCM-SHA384", true},
        {"ECDHE-RSA-CHACHA20-POLY1305", true},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.suite);
        EXPECT_EQ(!tls_handshake(https_port_, TLS1_2_VERSION, test.suite), test.accepted);
    }
    EXPECT_FALSE(tls_handshake(https_port_, TLS1_3_VERSION));
}

TEST_F(WebServerTest, ErrorTextsCarryNoLibraryInternals)
{
    const auto start_error = [&](const Json& overrides, bool allow_any_port) -> std::string {
        WebServerOptions opts = options();
        opts.allow_any_port = allow_any_port;
        WebServer server(
            config(overrides), [](const std::string&, const Json&) { return Json::object(); }, root_ / "web",
            root_ / "tls", opts);
        try
        {
            server.start();
        }
        catch (const std::exception& error)
        {
            EXPECT_TRUE(server.ports().empty());
            return error.what();
        }
        return "<started>";
    };
    asio::io_context io;
    tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
    const int busy = taken.local_endpoint().port();
    const std::string range = "Server ports must be between 1 and 65535.";
    const struct
    {
        const char* label;
        Json overrides;
        std::string message;
    } cases[] = {
        {"port in use",
         {{"http_port", busy}},
         "Could not listen on 127.0.0.1 port " + std::to_string(busy) + ": Address already in use"},
        {"port 0", {{"http_port", 0}}, range},
        {"port 65536", {{"http_port", 65536}}, range},
        {"negative port", {{"https_port", -1}}, range},
        {"port as text", {{"http_port", "80"}}, range},
        {"missing certificate",
         {{"https", true},
          {"http_port", 1},
          {"cert_file", (root_ / "none.pem").string()},
          {"key_file", (root_ / "none.key").string()}},
         ""},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.label);
        const std::string message = start_error(test.overrides, test.message != range);
        if (!test.message.empty())
        {
            EXPECT_EQ(message, test.message);
        }
        EXPECT_EQ(message.find(".hpp"), std::string::npos) << message;
        EXPECT_EQ(message.find('['), std::string::npos) << message;
    }

    start({{"require_login", false}});
    recorder_->json_failure = true;
    const Reply reply = send(get("/api/state"));
    EXPECT_EQ(reply.status, 400);
    EXPECT_FALSE(reply.error().empty());
    EXPECT_EQ(reply.error().find("[json.exception"), std::string::npos) << reply.error();
}

// Pushed updates need a session, hold no connection slot, and have a limit of their own: past it a
// client is told to come back later. A stream ends with its client, its session, or the server.
TEST_F(WebServerTest, StreamsNeedASessionHoldNoSlotAndHaveALimitOfTheirOwn)
{
    auto open_streams = std::make_shared<std::atomic<int>>(0);
    WebServerOptions opts = options();
    opts.events = [open_streams](EventSink& sink) {
        ++*open_streams;
        if (sink.send("event: state\ndata: {}\n\n"))
            while (sink.open())
                std::this_thread::sleep_for(5ms);
        --*open_streams;
    };
    start({}, opts);
    EXPECT_EQ(send(get("/api/events")).status, 401);
    const std::string cookie = sign_in();

    const auto open_stream = [&](const std::string& source) {
        auto connection = std::make_unique<IdleConnection>(http_port_, source);
        HttpRequest request = get("/api/events");
        request.set("Cookie", cookie);
        connection->send(request.text());
        return connection;
    };
    std::vector<std::unique_ptr<IdleConnection>> streams;
    for (int n = 0; n < STREAM_LIMIT; ++n)
    {
        streams.push_back(open_stream("127.0.0." + std::to_string(1 + n / 4)));
        const std::optional<std::string> head = streams.back()->read_block(10s, "\r\n\r\n");
        ASSERT_TRUE(head) << "stream " << n;
        const Reply reply = parse_reply(*head);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("Content-Type"), "text/event-stream; charset=utf-8");
        EXPECT_EQ(reply.header("Content-Length"), "");
        EXPECT_EQ(streams.back()->read_block(10s), "event: state\ndata: {}\n\n");
    }
    ASSERT_TRUE(wait_until([&] { return open_streams->load() == STREAM_LIMIT; }));
    // Every slot is free for everything else, even from an address with many streams.
    for (int n = 0; n < 8; ++n)
        EXPECT_EQ(talk(http_port_, get("/").text(), {}, 20s, "127.0.0.1").status, 200);

    auto over = open_stream("127.0.0.40");
    const std::optional<std::string> refused = over->read_until_closed(10s);
    ASSERT_TRUE(refused);
    const Reply reply = parse_reply(*refused);
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.header("Retry-After"), "30");
    EXPECT_EQ(reply.json().at("error"), "Too many live views are open; this one polls instead.");

    // A client that goes gives its place back.
    streams.back()->close();
    streams.pop_back();
    ASSERT_TRUE(wait_until([&] { return open_streams->load() == STREAM_LIMIT - 1; }));
    streams.push_back(open_stream("127.0.0.40"));
    const std::optional<std::string> again = streams.back()->read_block(10s, "\r\n\r\n");
    ASSERT_TRUE(again);
    EXPECT_EQ(parse_reply(*again).status, 200);

    // Signing out ends every stream of the session.
    HttpRequest out = post("/api/logout");
    out.set("Cookie", cookie);
    EXPECT_EQ(send(out).status, 200);
    for (auto& stream : streams)
        EXPECT_TRUE(stream->read_until_closed(10s).has_value());
    EXPECT_TRUE(wait_until([&] { return open_streams->load() == 0; }));
}

TEST_F(WebServerTest, StateSnapshotTextIsMadeOncePerSnapshot)
{
    auto snapshot = std::make_shared<Json>(Json{{"running", true}, {"filename", "Hopwatch-\xC3\xA9.txt"}});
    auto current = std::make_shared<std::shared_ptr<const Json>>(snapshot);
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto failure = std::make_shared<std::atomic<bool>>(false);
    std::mutex lock;
    WebServerOptions opts = options();
    opts.state = [&lock, current, calls, failure]() -> std::shared_ptr<const Json> {
        ++*calls;
        if (failure->load())
            throw UserError("Application is closing.");
        const std::scoped_lock guard(lock);
        return *current;
    };
    start({{"require_login", false}}, opts);

    const Reply first = send(get("/api/state"));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.header("Content-Type"), "application/json");
    EXPECT_EQ(first.json(), *snapshot);
    expect_common_headers(first);
    // The same snapshot is served from the text made for it; a snapshot is never changed,
    // so changing this one in place shows where the bytes come from.
    (*snapshot)["running"] = false;
    EXPECT_EQ(send(get("/api/state")).body, first.body);
    {
        const std::scoped_lock guard(lock);
        *current = std::make_shared<const Json>(Json{{"running", "next"}});
    }
    EXPECT_EQ(send(get("/api/state")).json(), Json({{"running", "next"}}));

    // The report's file name comes from the snapshot too.
    {
        const std::scoped_lock guard(lock);
        *current = snapshot;
    }
    const Reply report = send(get("/api/report"));
    EXPECT_EQ(report.status, 200);
    EXPECT_EQ(report.header("Content-Disposition"),
              "attachment; filename=\"Hopwatch-_.txt\"; filename*=UTF-8''Hopwatch-%C3%A9.txt");
    EXPECT_EQ(calls->load(), 4);

    failure->store(true);
    for (const char* path : {"/api/state", "/api/report"})
    {
        SCOPED_TRACE(path);
        const Reply refused = send(get(path));
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(refused.error(), "Application is closing.");
    }
    for (const auto& [action, data] : recorder_->taken())
        EXPECT_NE(action, "state");
}

constexpr const char* SCRAPE_TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST_F(WebServerTest, ScrapesNeedTheBearerTokenInsteadOfASession)
{
    WebServerOptions opts = options();
    auto scrapes = std::make_shared<std::atomic<int>>(0);
    opts.metrics = [scrapes] {
        ++*scrapes;
        return std::string("hopwatch_build_info{version=\"1.7.2\"} 1\n");
    };
    opts.scrape_token = SCRAPE_TOKEN;
    start({}, std::move(opts));
    const std::string bearer = std::string("Bearer ") + SCRAPE_TOKEN;

    // Login is required, yet the token alone serves; no cookie, no request marker.
    const Reply served = send(get("/metrics").set("Authorization", bearer));
    EXPECT_EQ(served.status, 200) << served.raw;
    EXPECT_EQ(served.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(served.body, "hopwatch_build_info{version=\"1.7.2\"} 1\n");
    expect_common_headers(served);
    EXPECT_EQ(send(get("/metrics").set("Authorization", "bearer " + std::string(SCRAPE_TOKEN))).status, 200);

    HttpRequest foreign = get("/metrics").set("Authorization", bearer);
    foreign.set("Host", "evil.example:" + std::to_string(http_port_));
    const struct
    {
        const char* label;
        HttpRequest request;
        int status;
        std::string error;
    } refused[] = {
        {"no token", get("/metrics"), 401, "A scrape token is required."},
        {"a session is no token", get("/metrics").set("Cookie", sign_in()), 401, "A scrape token is required."},
        {"basic scheme", get("/metrics").set("Authorization", std::string("Basic ") + SCRAPE_TOKEN), 401,
         "A scrape token is required."},
        {"wrong token", get("/metrics").set("Authorization", bearer + "0"), 401, "The scrape token is not valid."},
        {"foreign host", foreign, 403, "Unrecognized server address. Use this PC hostname or IPv4 address."},
        // Only the exact path is the route; anything else is behind sign-in.
        {"token in the query", get(std::string("/metrics?token=") + SCRAPE_TOKEN), 401, "Please sign in."},
    };
    for (const auto& test : refused)
    {
        SCOPED_TRACE(test.label);
        const Reply reply = send(test.request);
        EXPECT_EQ(reply.status, test.status) << reply.raw;
        EXPECT_EQ(reply.error(), test.error);
        EXPECT_EQ(reply.header("WWW-Authenticate"),
                  test.error.find("scrape") != std::string::npos ? "Bearer realm=\"hopwatch\"" : "");
    }
    EXPECT_EQ(*scrapes, 2);
    EXPECT_TRUE(recorder_->taken().empty()) << "a scrape never calls the bridge";
}

TEST_F(WebServerTest, WrongScrapeTokensAreLimitedPerAddressApartFromLogins)
{
    WebServerOptions opts = options();
    opts.metrics = [] { return std::string(); };
    opts.scrape_token = SCRAPE_TOKEN;
    start({}, std::move(opts));
    const auto scrape = [&](const std::string& token) {
        return send(get("/metrics").set("Authorization", "Bearer " + token)).status;
    };
    // A missing token is no guess and is not counted.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(send(get("/metrics")).status, 401);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(scrape(std::string(SCRAPE_TOKEN).substr(1) + "0"), 401) << i;
    // Past the limit even the right token waits, so a guess that hits is never told.
    EXPECT_EQ(scrape(SCRAPE_TOKEN), 429);
    // The admin can still sign in from the same address.
    sign_in();
    advance(60s);
    EXPECT_EQ(scrape(SCRAPE_TOKEN), 200);
    // A good scrape clears the count.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(scrape("x"), 401);
    EXPECT_EQ(scrape(SCRAPE_TOKEN), 200);
    EXPECT_EQ(scrape("x"), 401);
    EXPECT_EQ(scrape(SCRAPE_TOKEN), 200);
}

TEST_F(WebServerTest, WithoutATokenOrFiguresNoScrapeIsServed)
{
    WebServerOptions opts = options();
    opts.metrics = [] { return std::string("x 1\n"); };
    start({}, std::move(opts));
    EXPECT_EQ(send(get("/metrics").set("Authorization", "Bearer ")).status, 401);
    EXPECT_EQ(send(get("/metrics").set("Authorization", "Bearer  ")).status, 401);
    server_->stop();
    server_.reset();

    // No figures to give: an unknown path, behind sign-in like the others.
    start();
    EXPECT_EQ(send(get("/metrics").set("Authorization", std::string("Bearer ") + SCRAPE_TOKEN)).error(),
              "Please sign in.");
    EXPECT_EQ(send(get("/metrics").set("Cookie", sign_in())).status, 404);
}

} // namespace
} // namespace hopwatch
