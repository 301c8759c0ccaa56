#include "browser/web_server.h"

#include "browser/openssl_handles.h"
#include "browser/web_settings.h"
#include "common/json_parse.h"
#include "common/user_error.h"
#include "common/utf8.h"
#include "platform/listen_socket.h"
#include "platform/socket_io.h"
#include "updates/version.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <thread>
#include <type_traits>

namespace hopwatch
{

namespace
{

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr int SLOTS = 16;
// No one client may take more of a listener's slots than this.
constexpr int SLOTS_PER_CLIENT = 4;
// Connections still closing politely after their slot was freed; beyond this they close at once.
constexpr int CLOSING_LIMIT = 16;
constexpr std::size_t HEADER_LIMIT = 64 * 1024;
constexpr std::uint64_t LOGIN_LIMIT = 8192;
constexpr std::uint64_t IMPORT_LIMIT = 25165824;
constexpr std::uint64_t OTHER_LIMIT = 131072;
constexpr std::chrono::seconds SESSION_LIFETIME{28800};
constexpr std::chrono::seconds FAILURE_WINDOW{60};
constexpr int MAX_ATTEMPTS = 5;
// Failed logins over all clients together, so that rotating addresses does not buy more guesses.
constexpr int MAX_ATTEMPTS_ALL = 10;
constexpr std::size_t MAX_SESSIONS = 100;
constexpr std::size_t MAX_PASSWORD_CHARACTERS = 256;
// Closing politely (TLS close_notify, reading what the client still sends) is bounded
// separately so that a lingering client cannot hold a slot for the full time-out.
constexpr std::chrono::milliseconds CLOSE_LIMIT{1000};
constexpr std::size_t DRAIN_LIMIT = 1 << 20;
constexpr const char* SIZE_MESSAGE = "Request is empty or exceeds this operation's size limit.";
constexpr const char* COOKIE_NAME = "hopwatch_session";
constexpr const char* DEFAULT_REPORT_NAME = "Hopwatch-output.txt";
constexpr const char* CONTENT_SECURITY_POLICY = "default-src 'self'; style-src 'self'; script-src 'self'; "
                                                "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'";

struct FrontEndFile
{
    const char* path;
    const char* file;
    const char* content_type;
};

constexpr std::array<FrontEndFile, 5> FRONT_END = {{
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/app.js", "app.js", "text/javascript"},
    {"/style.css", "style.css", "text/css"},
    {"/ping-panel.js", "ping-panel.js", "text/javascript"},
    {"/ping-panel.css", "ping-panel.css", "text/css"},
}};

constexpr std::array<const char*, 10> BRIDGE_ROUTES = {
    "start",       "stop",          "import",          "folder",     "settings",
    "open_folder", "check_updates", "update_settings", "remote_key", "install_npcap",
};

// Ends the connection without a response.
struct CloseConnection
{
};

struct Response
{
    unsigned status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Replaces `body` when set: bytes shared between requests.
    std::shared_ptr<const std::string> shared_body = nullptr;

    const std::string& payload() const { return shared_body ? *shared_body : body; }
};

std::string json_text(const Json& value)
{
    return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

Response json_response(unsigned status, const Json& value)
{
    return Response{status, "application/json", json_text(value), {}};
}

Response error_response(unsigned status, const std::string& message)
{
    return json_response(status, Json{{"error", message}});
}

std::string http_date(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    static constexpr const char* WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const sys_days day = floor<days>(time);
    const year_month_day date(day);
    const hh_mm_ss clock(floor<seconds>(time - day));
    char text[40] = {};
    std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", WEEKDAYS[weekday(day).c_encoding()],
                  static_cast<unsigned>(date.day()), MONTHS[static_cast<unsigned>(date.month()) - 1],
                  static_cast<int>(date.year()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
    return text;
}

// The status line and headers; the body follows them on the wire.
std::string serialize_head(const Response& response)
{
    const std::string_view reason = http::obsolete_reason(static_cast<http::status>(response.status));
    std::string out;
    out.reserve(512);
    out += "HTTP/1.0 " + std::to_string(response.status) + " " + std::string(reason) + "\r\n";
    out += "Server: Hopwatch " + std::string(APP_VERSION) + "\r\n";
    out += "Date: " + http_date(std::chrono::system_clock::now()) + "\r\n";
    out += "Content-Type: " + response.content_type + "\r\n";
    out += "Content-Length: " + std::to_string(response.payload().size()) + "\r\n";
    out += "Cache-Control: no-store\r\n";
    out += "X-Content-Type-Options: nosniff\r\n";
    out += "X-Frame-Options: DENY\r\n";
    out += std::string("Content-Security-Policy: ") + CONTENT_SECURITY_POLICY + "\r\n";
    for (const auto& [name, value] : response.headers)
        out += name + ": " + value + "\r\n";
    out += "\r\n";
    return out;
}

// An error's text for the user, without the tags and source locations that libraries add.
std::string clean_text(const std::exception& error)
{
    if (const auto* system = dynamic_cast<const boost::system::system_error*>(&error))
        return system->code().message();
    std::string message = error.what();
    if (dynamic_cast<const Json::exception*>(&error) != nullptr)
        if (const std::size_t tag = message.find("] ");
            message.rfind("[json.exception.", 0) == 0 && tag != std::string::npos)
            message.erase(0, tag + 2);
    return message;
}

std::string lower_ascii(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

struct Authority
{
    std::string host;
    int port = 0; // 0 when missing
};

// "host", "host:port" or "[v6]:port"; nullopt when the port is no number 0-65535.
std::optional<Authority> parse_authority(std::string_view text)
{
    Authority result;
    std::string_view port;
    if (!text.empty() && text.front() == '[')
    {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        result.host = lower_ascii(text.substr(1, close - 1));
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty())
        {
            if (rest.front() != ':')
                return std::nullopt;
            port = rest.substr(1);
        }
    }
    else
    {
        const std::size_t colon = text.find(':');
        result.host = lower_ascii(text.substr(0, colon));
        if (colon != std::string_view::npos)
            port = text.substr(colon + 1);
    }
    if (!port.empty())
    {
        long value = 0;
        for (char c : port)
        {
            if (c < '0' || c > '9')
                return std::nullopt;
            value = value * 10 + (c - '0');
            if (value > 65535)
                return std::nullopt;
        }
        result.port = static_cast<int>(value);
    }
    return result;
}

std::string session_cookie(std::string_view header)
{
    while (!header.empty())
    {
        const std::size_t end = header.find(';');
        std::string_view pair = header.substr(0, end);
        header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
        while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t'))
            pair.remove_prefix(1);
        while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t'))
            pair.remove_suffix(1);
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos || pair.substr(0, equals) != COOKIE_NAME)
            continue;
        std::string_view value = pair.substr(equals + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return {};
}

std::string new_token()
{
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw OpenSslError("Could not make a session token");
    std::array<unsigned char, 48> encoded{};
    const int length = EVP_EncodeBlock(encoded.data(), bytes.data(), static_cast<int>(bytes.size()));
    if (length <= 0)
        throw OpenSslError("Could not make a session token");
    std::string token(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(length));
    while (!token.empty() && token.back() == '=')
        token.pop_back();
    for (char& c : token)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    return token;
}

// --- JSON bodies in UTF-8, UTF-16 or UTF-32 ---

enum class Encoding
{
    utf8,
    utf16le,
    utf16be,
    utf32le,
    utf32be
};

// Told apart by byte-order marks and by where the zero bytes of the first characters fall.
std::pair<Encoding, std::size_t> detect_encoding(std::string_view bytes)
{
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const auto starts = [&](std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; };
    using namespace std::string_view_literals;
    if (starts("\xFF\xFE\x00\x00"sv))
        return {Encoding::utf32le, 4};
    if (starts("\x00\x00\xFE\xFF"sv))
        return {Encoding::utf32be, 4};
    if (starts("\xFF\xFE"sv))
        return {Encoding::utf16le, 2};
    if (starts("\xFE\xFF"sv))
        return {Encoding::utf16be, 2};
    if (starts("\xEF\xBB\xBF"sv))
        return {Encoding::utf8, 3};
    if (bytes.size() >= 4)
    {
        if (at(0) == 0)
            return {at(1) != 0 ? Encoding::utf16be : Encoding::utf32be, 0};
        if (at(1) == 0)
            return {at(2) != 0 || at(3) != 0 ? Encoding::utf16le : Encoding::utf32le, 0};
    }
    else if (bytes.size() == 2)
    {
        if (at(0) == 0)
            return {Encoding::utf16be, 0};
        if (at(1) == 0)
            return {Encoding::utf16le, 0};
    }
    return {Encoding::utf8, 0};
}

std::string to_utf8(std::string_view bytes)
{
    const auto [encoding, bom] = detect_encoding(bytes);
    bytes.remove_prefix(bom);
    if (encoding == Encoding::utf8)
        return std::string(bytes);
    const bool little = encoding == Encoding::utf16le || encoding == Encoding::utf32le;
    if (encoding == Encoding::utf16le || encoding == Encoding::utf16be)
    {
        const std::optional<std::u16string> units = utf16_units(bytes, little ? std::endian::little : std::endian::big);
        std::optional<std::string> text = units ? utf8_from_utf16(*units) : std::nullopt;
        if (!text)
            throw UserError("Request body is not valid UTF-16.");
        return std::move(*text);
    }
    if (bytes.size() % 4 != 0)
        throw UserError("Request body is not valid UTF-32.");
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t offset = 0; offset < bytes.size(); offset += 4)
    {
        char32_t cp = 0;
        for (std::size_t i = 0; i < 4; ++i)
            cp = cp << 8 | static_cast<unsigned char>(bytes[offset + (little ? 3 - i : i)]);
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            throw UserError("Request body is not valid UTF-32.");
        append_utf8(out, cp);
    }
    return out;
}

} // namespace

Json parse_json_body(std::string_view bytes)
{
    const std::string text = to_utf8(bytes);
    try
    {
        return parse_json(text);
    }
    // Not only syntax: a number too large for a double ("1E400") fails as out_of_range.
    catch (const Json::exception& error)
    {
        throw UserError(clean_text(error));
    }
}

namespace
{

// --- report download ---

bool acceptable_report_name(const std::string& name)
{
    constexpr std::string_view SUFFIX = ".txt";
    if (name.size() <= SUFFIX.size() || name.compare(name.size() - SUFFIX.size(), SUFFIX.size(), SUFFIX) != 0)
        return false;
    const std::optional<std::u32string> stem =
        decode_utf8(std::string_view(name).substr(0, name.size() - SUFFIX.size()));
    if (!stem || stem->empty() || stem->size() > 200)
        return false;
    constexpr std::u32string_view FORBIDDEN = U"<>:\"/\\|?*";
    return std::none_of(stem->begin(), stem->end(),
                        [&](char32_t c) { return c < 0x20 || FORBIDDEN.find(c) != std::u32string_view::npos; });
}

// `name` has passed acceptable_report_name, so it is valid UTF-8.
std::string content_disposition(const std::string& name)
{
    std::string ascii;
    for (char32_t c : decode_utf8(name).value_or(std::u32string()))
        ascii += c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '_';
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : name)
    {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
            c == '-' || c == '~')
        {
            encoded += static_cast<char>(c);
        }
        else
        {
            encoded += '%';
            encoded += HEX[c >> 4];
            encoded += HEX[c & 0x0F];
        }
    }
    return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

} // namespace

std::string client_key(const std::string& address)
{
    error_code error;
    const asio::ip::address parsed = asio::ip::make_address(address, error);
    if (error)
        return address;
    if (parsed.is_v4())
        return parsed.to_v4().to_string();
    const asio::ip::address_v6 v6 = parsed.to_v6();
    if (v6.is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

namespace
{

class SystemConnectionClock final : public ConnectionClock
{
public:
    Clock::time_point now() override { return Clock::now(); }

    bool wait(platform::SocketHandle socket, platform::SocketEvent event, Clock::time_point deadline) override
    {
        for (;;)
        {
            // Rounded up, so that the wait does not end just before the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (platform::wait_socket(socket, event, left))
                return true;
            if (Clock::now() >= deadline)
                return false;
        }
    }
};

} // namespace

std::shared_ptr<ConnectionClock> system_connection_clock()
{
    static const auto clock = std::make_shared<SystemConnectionClock>();
    return clock;
}

struct WebServer::Shared
{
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
    // Failed logins over all clients; a success gives its count back.
    Failure all_failures;

    // The JSON text of the latest snapshot, kept with the snapshot so that its address
    // cannot be reused by another one while the text is cached.
    std::mutex state_lock;
    std::shared_ptr<const Json> state;
    std::shared_ptr<const std::string> state_text;

    std::atomic<std::size_t> connections{0};
    std::atomic<unsigned short> https_port{0};

    mutable std::mutex errors_lock;
    WebServerErrors errors;

    void note_error(std::size_t WebServerErrors::*counter, const std::string& text)
    {
        {
            const std::scoped_lock guard(errors_lock);
            ++(errors.*counter);
            errors.last = text;
        }
        if (options.on_failure)
            options.on_failure(text);
    }
};

namespace
{

// The connection slots of a listener, counted in total and per client.
class Slots
{
public:
    bool try_take(const std::string& client)
    {
        const std::scoped_lock guard(lock_);
        if (used_ >= SLOTS)
            return false;
        int& mine = per_client_[client];
        if (mine >= SLOTS_PER_CLIENT)
            return false;
        ++mine;
        ++used_;
        return true;
    }

    void give_back(const std::string& client)
    {
        const std::scoped_lock guard(lock_);
        --used_;
        if (const auto found = per_client_.find(client); found != per_client_.end() && --found->second <= 0)
            per_client_.erase(found);
    }

    // Connections closing after their slot was given back.
    std::atomic<int> closing{0};

private:
    std::mutex lock_;
    int used_ = 0;
    std::map<std::string, int> per_client_;
};

// One taken slot; given back once, when the response is out or the connection ends.
class Lease
{
public:
    Lease(std::shared_ptr<Slots> slots, std::string client) : slots_(std::move(slots)), client_(std::move(client)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    void release()
    {
        if (slots_)
            slots_->give_back(client_);
        slots_.reset();
    }

private:
    std::shared_ptr<Slots> slots_;
    std::string client_;
};

// The sockets of the connections being served, so that stopping can end them: a thread waiting
// on a socket that is shut down wakes at once.
class LiveSockets
{
public:
    // False once closing: that connection is not served.
    bool add(platform::SocketHandle socket)
    {
        const std::scoped_lock guard(lock_);
        if (closing_)
            return false;
        sockets_.insert(socket);
        return true;
    }

    // Before the socket is closed, so that its number is never shut down for a later socket.
    void remove(platform::SocketHandle socket)
    {
        const std::scoped_lock guard(lock_);
        sockets_.erase(socket);
    }

    void close_all()
    {
        const std::scoped_lock guard(lock_);
        closing_ = true;
        for (const platform::SocketHandle socket : sockets_)
            platform::shutdown_both(socket);
    }

private:
    std::mutex lock_;
    std::set<platform::SocketHandle> sockets_;
    bool closing_ = false;
};

// Ready threads that each serve one connection at a time with an io_context of their own.
// They are joined when the pool stops, so that none of them still runs TLS code while the
// process exits.
class ThreadPool
{
public:
    using Job = std::function<void(asio::io_context&)>;

    explicit ThreadPool(int threads) : state_(std::make_shared<State>())
    {
        try
        {
            for (int i = 0; i < threads; ++i)
                threads_.emplace_back([state = state_] { work(*state); });
        }
        catch (...)
        {
            stop();
            throw;
        }
    }

    ~ThreadPool() { stop(); }
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void post(Job job)
    {
        {
            const std::scoped_lock guard(state_->lock);
            state_->jobs.push_back(std::move(job));
        }
        state_->wake.notify_one();
    }

    // Threads finish the jobs already posted, then end; returns when they have.
    void stop()
    {
        {
            const std::scoped_lock guard(state_->lock);
            state_->stopping = true;
        }
        state_->wake.notify_all();
        for (std::thread& thread : threads_)
            if (thread.joinable())
                thread.join();
    }

private:
    struct State
    {
        std::mutex lock;
        std::condition_variable wake;
        std::deque<Job> jobs;
        bool stopping = false;
    };

    static void work(State& state)
    {
        asio::io_context io(1);
        for (;;)
        {
            Job job;
            {
                std::unique_lock guard(state.lock);
                state.wake.wait(guard, [&] { return state.stopping || !state.jobs.empty(); });
                if (state.jobs.empty())
                    return;
                job = std::move(state.jobs.front());
                state.jobs.pop_front();
            }
            job(io);
        }
    }

    std::shared_ptr<State> state_;
    std::vector<std::thread> threads_;
};

} // namespace

struct WebServer::Listener
{
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::shared_ptr<asio::ssl::context> tls;
    std::shared_ptr<Slots> slots = std::make_shared<Slots>();
    std::shared_ptr<LiveSockets> live = std::make_shared<LiveSockets>();
    std::unique_ptr<ThreadPool> pool;
    unsigned short port = 0;
    std::atomic<bool> stopping{false};
    std::thread thread;

    ~Listener() { stop(); }

    // Stops accepting and ends the connections; the pool threads end soon after.
    void stop_listening()
    {
        stopping = true;
        if (thread.joinable())
            thread.join();
        error_code ignored;
        acceptor.close(ignored);
        live->close_all();
    }

    void stop()
    {
        stop_listening();
        if (pool)
            pool->stop();
    }
};

namespace
{

struct Peer
{
    bool tls = false;
    unsigned short port = 0;
    std::string address;
};

using Request = http::request<http::string_body>;

// The part of serving one request that does not depend on the transport. `read_body`
// reads the rest of the request and returns its body (or throws).
class RequestHandler
{
public:
    using Shared = WebServer::Shared;

    RequestHandler(Shared& shared, const Peer& peer, const Request& request)
        : shared_(shared), peer_(peer), request_(request)
    {}

    template <typename ReadBody> Response handle(ReadBody&& read_body)
    {
        if (std::optional<Response> refused = check_before_routes())
            return std::move(*refused);
        if (request_.method() == http::verb::get)
            return handle_get();
        return handle_post(read_body);
    }

private:
    std::string_view header(http::field field) const
    {
        const auto found = request_.find(field);
        return found == request_.end() ? std::string_view() : std::string_view(found->value());
    }

    std::string_view header(std::string_view name) const
    {
        const auto found = request_.find(name);
        return found == request_.end() ? std::string_view() : std::string_view(found->value());
    }

    std::optional<Response> check_before_routes()
    {
        // Two Host headers could name two servers; which one counts is not ours to guess.
        if (request_.count(http::field::host) > 1)
            return error_response(400, "The request names more than one host.");
        const std::string_view host_header = header(http::field::host);
        const std::optional<Authority> authority = parse_authority(host_header);
        const int default_port = peer_.tls ? 443 : 80;
        if (!authority || shared_.allowed_hosts.count(authority->host) == 0 ||
            (authority->port == 0 ? default_port : authority->port) != peer_.port)
            return error_response(403, "Unrecognized server address. Use this PC hostname or IPv4 address.");

        if (shared_.config.at("force_https") == true && !peer_.tls)
        {
            Response redirect{308, "text/plain", "", {}};
            redirect.headers.emplace_back("Location", "https://" + authority->host + ":" +
                                                          std::to_string(shared_.https_port.load()) + "/");
            return redirect;
        }

        if (const std::string_view origin = header(http::field::origin); !origin.empty())
            if (origin != std::string(peer_.tls ? "https" : "http") + "://" + std::string(host_header))
                return error_response(403, "Cross-origin requests are not allowed.");

        if (request_.method() == http::verb::post && header("X-Hopwatch") != REQUEST_MARKER)
            return error_response(403, "Missing request header.");
        return std::nullopt;
    }

    // 0 when missing; the number parser's message when it is no whole number.
    std::uint64_t content_length() const
    {
        const std::string_view text = header(http::field::content_length);
        if (text.empty())
            return 0;
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end != text.data() + text.size())
            throw UserError("Content-Length must be a whole number.");
        return value;
    }

    bool signed_in()
    {
        if (shared_.config.at("require_login") != true)
            return true;
        const std::string token = session_cookie(header(http::field::cookie));
        const std::scoped_lock guard(shared_.lock);
        const Clock::time_point now = shared_.options.now();
        std::erase_if(shared_.sessions, [&](const auto& entry) { return entry.second <= now; });
        return !token.empty() && shared_.sessions.count(token) != 0;
    }

    Response handle_get()
    {
        const std::string_view target = request_.target();
        for (const FrontEndFile& file : FRONT_END)
            if (target == file.path)
                return front_end_file(file);
        if (!signed_in())
            return error_response(401, "Please sign in.");
        try
        {
            if (target == "/api/state")
                return state_response();
            if (target == "/api/report")
                return report_download();
        }
        catch (const std::exception& error)
        {
            return error_response(400, clean_text(error));
        }
        return error_response(404, "Not found");
    }

    Response front_end_file(const FrontEndFile& file) const
    {
        std::ifstream in(shared_.assets / file.file, std::ios::binary);
        if (!in)
            throw CloseConnection{};
        std::ostringstream content;
        content << in.rdbuf();
        if (in.bad())
            throw CloseConnection{};
        return Response{200, file.content_type, content.str(), {}};
    }

    Response state_response()
    {
        if (!shared_.options.state)
            return json_response(200, shared_.bridge("state", Json::object()));
        std::shared_ptr<const Json> snapshot = shared_.options.state();
        Response response{200, "application/json", "", {}};
        {
            const std::scoped_lock guard(shared_.state_lock);
            if (snapshot == shared_.state && shared_.state_text)
            {
                response.shared_body = shared_.state_text;
                return response;
            }
        }
        auto text = std::make_shared<const std::string>(snapshot ? json_text(*snapshot) : json_text(Json()));
        {
            const std::scoped_lock guard(shared_.state_lock);
            shared_.state = std::move(snapshot);
            shared_.state_text = text;
        }
        response.shared_body = std::move(text);
        return response;
    }

    Response report_download()
    {
        std::shared_ptr<const Json> snapshot =
            shared_.options.state ? shared_.options.state()
                                  : std::make_shared<const Json>(shared_.bridge("state", Json::object()));
        static const Json NONE;
        const Json& state = snapshot ? *snapshot : NONE;
        std::string name = DEFAULT_REPORT_NAME;
        if (state.is_object() && state.contains("filename") && state.at("filename").is_string() &&
            acceptable_report_name(state.at("filename").get<std::string>()))
            name = state.at("filename").get<std::string>();
        const Json report = shared_.bridge("report", Json::object());
        Response response{200, "text/plain; charset=utf-8", report.is_string() ? report.get<std::string>() : "", {}};
        response.headers.emplace_back("Content-Disposition", content_disposition(name));
        return response;
    }

    template <typename ReadBody> Response handle_post(ReadBody& read_body)
    {
        const std::string target(request_.target());
        if (target != "/api/login" && !signed_in())
            return error_response(401, "Please sign in.");
        try
        {
            const std::uint64_t limit = target == "/api/import"  ? IMPORT_LIMIT
                                        : target == "/api/login" ? LOGIN_LIMIT
                                                                 : OTHER_LIMIT;
            // A chunked body tells its length only as it arrives; the reader holds it to the limit.
            const bool chunked = request_.chunked();
            const std::uint64_t length = chunked ? 1 : content_length();
            if (length == 0 || length > limit)
                throw UserError(SIZE_MESSAGE);
            const std::string_view content_type = header(http::field::content_type);
            if (content_type.substr(0, content_type.find(';')) != "application/json")
                throw UserError("Expected JSON.");
            const std::string body = read_body(limit);
            if (body.empty())
                throw UserError(SIZE_MESSAGE);
            const Json data = parse_json_body(body);
            if (!data.is_object())
                throw UserError("Expected a JSON object.");

            if (target == "/api/login")
                return sign_in(data);
            if (target == "/api/logout")
                return log_out();
            for (const char* action : BRIDGE_ROUTES)
                if (target == std::string("/api/") + action)
                    return json_response(200, shared_.bridge(action, data));
            return error_response(404, "Not found");
        }
        catch (const CloseConnection&)
        {
            throw;
        }
        catch (const std::exception& error)
        {
            return error_response(400, clean_text(error));
        }
    }

    Response sign_in(const Json& data)
    {
        {
            const std::scoped_lock guard(shared_.lock);
            const Clock::time_point now = shared_.options.now();
            std::erase_if(shared_.failures,
                          [&](const auto& entry) { return now - entry.second.first >= FAILURE_WINDOW; });
            Shared::Failure& all = shared_.all_failures;
            if (all.count == 0 || now - all.first >= FAILURE_WINDOW)
                all = Shared::Failure{0, now};
            auto [record, fresh] = shared_.failures.try_emplace(client_key(peer_.address), Shared::Failure{0, now});
            if (record->second.count >= MAX_ATTEMPTS || all.count >= MAX_ATTEMPTS_ALL)
            {
                if (fresh)
                    shared_.failures.erase(record);
                return error_response(429, "Too many attempts. Wait one minute.");
            }
            ++record->second.count;
            ++all.count;
        }
        const Json username = data.contains("username") ? data.at("username") : Json("");
        const Json password = data.contains("password") ? data.at("password") : Json("");
        if (!username.is_string() || !password.is_string() ||
            utf8_length(password.get_ref<const std::string&>()) > MAX_PASSWORD_CHARACTERS)
            throw UserError("Invalid credentials.");

        const Json& expected_user = shared_.config.at("username");
        const Json& stored_hash = shared_.config.at("password_hash");
        const std::string& given = username.get_ref<const std::string&>();
        const bool user_ok =
            expected_user.is_string() && given.size() == expected_user.get_ref<const std::string&>().size() &&
            CRYPTO_memcmp(given.data(), expected_user.get_ref<const std::string&>().data(), given.size()) == 0;
        // The password is checked whatever the name, so timing does not tell names apart.
        const bool password_ok =
            stored_hash.is_string() && password_matches(password.get<std::string>(), stored_hash.get<std::string>(),
                                                        shared_.options.pbkdf2_iterations);
        if (!user_ok || !password_ok)
            return error_response(401, "Incorrect username or password.");

        const std::string token = new_token();
        {
            const std::scoped_lock guard(shared_.lock);
            if (shared_.sessions.size() >= MAX_SESSIONS)
                shared_.sessions.clear();
            shared_.sessions[token] = shared_.options.now() + SESSION_LIFETIME;
            shared_.failures.erase(client_key(peer_.address));
            if (shared_.all_failures.count > 0)
                --shared_.all_failures.count;
        }
        Response response = json_response(200, Json::object());
        std::string cookie = std::string(COOKIE_NAME) + "=" + token +
                             "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" + std::to_string(SESSION_LIFETIME.count());
        if (peer_.tls)
            cookie += "; Secure";
        response.headers.emplace_back("Set-Cookie", cookie);
        return response;
    }

    Response log_out()
    {
        const std::string token = session_cookie(header(http::field::cookie));
        {
            const std::scoped_lock guard(shared_.lock);
            shared_.sessions.erase(token);
        }
        Response response = json_response(200, Json::object());
        response.headers.emplace_back("Set-Cookie",
                                      std::string(COOKIE_NAME) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
        return response;
    }

    Shared& shared_;
    const Peer& peer_;
    const Request& request_;
};

// A connected non-blocking socket whose reads and writes wait through the connection clock:
// until a fixed deadline, or for a time-out counted from the start of each call. Blocking
// calls on the connection's own thread keep a request to a handful of system calls.
class TimedSocket
{
public:
    // What asio::ssl::stream asks of the layer below it.
    using lowest_layer_type = TimedSocket;
    using executor_type = asio::io_context::executor_type;

    // With `live`, the socket is served only while the server is not stopping (else it is
    // closed at once) and is ended by a stop.
    TimedSocket(platform::SocketHandle socket, ConnectionClock& clock, asio::io_context& io, LiveSockets* live)
        : socket_(socket), clock_(clock), io_(io), live_(live)
    {
        if (live_ && !live_->add(socket_))
            platform::close_socket(std::exchange(socket_, platform::NO_SOCKET));
    }
    ~TimedSocket() { close(); }
    TimedSocket(const TimedSocket&) = delete;
    TimedSocket& operator=(const TimedSocket&) = delete;

    bool is_open() const { return socket_ != platform::NO_SOCKET; }
    lowest_layer_type& lowest_layer() { return *this; }
    executor_type get_executor() { return io_.get_executor(); }

    void set_deadline(Clock::time_point deadline)
    {
        deadline_ = deadline;
        per_call_.reset();
    }
    void set_timeout_per_call(std::chrono::milliseconds timeout) { per_call_ = timeout; }

    template <typename Buffers> std::size_t read_some(const Buffers& buffers, error_code& error)
    {
        const Clock::time_point deadline = call_deadline();
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
        {
            const asio::mutable_buffer buffer(*it);
            if (buffer.size() == 0)
                continue;
            for (;;)
            {
                const platform::IoResult result = platform::receive(socket_, buffer.data(), buffer.size());
                if (result.status == platform::IoStatus::done)
                {
                    error = result.count > 0 ? error_code() : error_code(asio::error::eof);
                    return result.count;
                }
                if (!retry(result, platform::SocketEvent::readable, deadline, error))
                    return 0;
            }
        }
        error = {};
        return 0;
    }

    template <typename Buffers> std::size_t write_some(const Buffers& buffers, error_code& error)
    {
        const Clock::time_point deadline = call_deadline();
        std::array<platform::SendPart, 16> parts{};
        std::size_t count = 0;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers) && count < parts.size(); ++it)
        {
            const asio::const_buffer buffer(*it);
            if (buffer.size() != 0)
                parts[count++] = platform::SendPart{buffer.data(), buffer.size()};
        }
        if (count == 0)
        {
            error = {};
            return 0;
        }
        for (;;)
        {
            const platform::IoResult result = platform::send_parts(socket_, std::span(parts.data(), count));
            if (result.status == platform::IoStatus::done)
            {
                error = {};
                return result.count;
            }
            if (!retry(result, platform::SocketEvent::writable, deadline, error))
                return 0;
        }
    }

    template <typename Buffers> std::size_t read_some(const Buffers& buffers)
    {
        error_code error;
        const std::size_t count = read_some(buffers, error);
        if (error)
            throw boost::system::system_error(error);
        return count;
    }

    template <typename Buffers> std::size_t write_some(const Buffers& buffers)
    {
        error_code error;
        const std::size_t count = write_some(buffers, error);
        if (error)
            throw boost::system::system_error(error);
        return count;
    }

    // Bytes that arrived and were not read yet.
    std::size_t available() const { return is_open() ? platform::pending_bytes(socket_) : 0; }

    bool shutdown_send() { return is_open() && platform::shutdown_send(socket_); }

    void close()
    {
        if (!is_open())
            return;
        if (live_)
            live_->remove(socket_);
        platform::close_socket(std::exchange(socket_, platform::NO_SOCKET));
    }

private:
    Clock::time_point call_deadline() const { return per_call_ ? clock_.now() + *per_call_ : deadline_; }

    // After a call that did not complete: true to try again once the socket is ready; false
    // with `error` set.
    bool retry(const platform::IoResult& result, platform::SocketEvent event, Clock::time_point deadline,
               error_code& error)
    {
        if (result.status == platform::IoStatus::interrupted)
            return true;
        if (result.status == platform::IoStatus::failed)
        {
            error = error_code(result.error.value(), boost::system::system_category());
            return false;
        }
        if (clock_.wait(socket_, event, deadline))
            return true;
        error = beast::error::timeout;
        return false;
    }

    platform::SocketHandle socket_;
    ConnectionClock& clock_;
    asio::io_context& io_;
    LiveSockets* live_;
    Clock::time_point deadline_{};
    std::optional<std::chrono::milliseconds> per_call_;
};

// Serves one connection on a pool thread.
template <typename Stream> class Connection
{
public:
    Connection(Stream& stream, TimedSocket& socket, WebServer::Shared& shared, Peer peer, Lease& lease, Slots& slots,
               Clock::time_point accepted)
        : stream_(stream), socket_(socket), shared_(shared), peer_(std::move(peer)), lease_(lease), slots_(slots),
          accepted_(accepted)
    {}

    void serve()
    {
        const auto timeout = shared_.options.io_timeout;
        // The handshake and the header block share one deadline from the accept, so a client
        // that trickles bytes cannot hold its slot longer than that.
        socket_.set_deadline(accepted_ + timeout);
        error_code error;
        if constexpr (IS_TLS)
        {
            stream_.handshake(asio::ssl::stream_base::server, error);
            if (error)
                return close_socket();
        }

        parser_.header_limit(static_cast<std::uint32_t>(HEADER_LIMIT));
        // The route's limit is set once the route is known, before any of the body is read, so
        // that a declared length over it gets the route's own answer.
        parser_.body_limit(boost::none);
        http::read_header(stream_, buffer_, parser_, error);
        if (error)
        {
            if (std::optional<unsigned> status = protocol_error_status(error, parser_))
                return respond(Response{*status,
                                        "text/plain; charset=utf-8",
                                        std::to_string(*status) + " " +
                                            std::string(http::obsolete_reason(static_cast<http::status>(*status))) +
                                            "\n",
                                        {}});
            return close_socket();
        }
        const Request& request = parser_.get();
        if (request.method() != http::verb::get && request.method() != http::verb::post)
            return respond(Response{501, "text/plain; charset=utf-8", "501 Not Implemented\n", {}});

        // Each read of the body has the full time-out, so a slow but steady upload succeeds.
        const auto read_body = [&](std::uint64_t limit) -> std::string {
            parser_.body_limit(limit);
            socket_.set_timeout_per_call(timeout);
            while (!parser_.is_done())
            {
                error_code read_error;
                http::read_some(stream_, buffer_, parser_, read_error);
                if (read_error == beast::error::timeout)
                    throw UserError("timed out");
                if (read_error == http::error::body_limit)
                    throw UserError(SIZE_MESSAGE);
                if (read_error)
                    throw CloseConnection{};
            }
            return parser_.get().body();
        };
        try
        {
            respond(RequestHandler(shared_, peer_, request).handle(read_body));
        }
        catch (const CloseConnection&)
        {
            close_socket();
        }
    }

private:
    static constexpr bool IS_TLS = !std::is_same_v<Stream, TimedSocket>;

    // The HTTP layer's status for a request it could not parse; nullopt when the client
    // simply went away.
    static std::optional<unsigned> protocol_error_status(const error_code& error,
                                                         const http::request_parser<http::string_body>& parser)
    {
        if (error.category() != http::make_error_code(http::error::end_of_stream).category() ||
            error == http::error::end_of_stream || error == http::error::partial_message)
            return std::nullopt;
        if (error == http::error::header_limit)
            // The request line is parsed (and its method known) as soon as it is complete.
            return parser.get().method_string().empty() ? 414U : 431U;
        return 400U;
    }

    void respond(const Response& response)
    {
        const std::string head = serialize_head(response);
        socket_.set_timeout_per_call(shared_.options.io_timeout);
        error_code error;
        if constexpr (IS_TLS)
        {
            // One write, so that head and body share TLS records and segments.
            std::string whole;
            whole.reserve(head.size() + response.payload().size());
            whole.append(head).append(response.payload());
            asio::write(stream_, asio::buffer(whole), error);
        }
        else
        {
            const std::array<asio::const_buffer, 2> buffers = {asio::buffer(head), asio::buffer(response.payload())};
            asio::write(stream_, buffers, error);
        }
        // The response is out: the slot can serve the next client while this one closes.
        lease_.release();
        if (!error && slots_.closing.fetch_add(1) < CLOSING_LIMIT)
            finish();
        else
            close_socket();
        --slots_.closing;
        close_socket();
    }

    // Ends the exchange politely: TLS close_notify (without waiting for the client's), then,
    // when the client sent more than was read, half-close and read away what it still sends,
    // so that unread request bytes do not turn the close into a reset that could destroy the
    // response before the client reads it.
    void finish()
    {
        socket_.set_deadline(shared_.options.connection_clock->now() +
                             std::min(shared_.options.io_timeout, CLOSE_LIMIT));
        error_code error;
        if constexpr (IS_TLS)
        {
            SSL_set_shutdown(stream_.native_handle(), SSL_RECEIVED_SHUTDOWN);
            stream_.shutdown(error);
            if (error == beast::error::timeout)
                return;
        }
        if (parser_.is_done() && buffer_.size() == 0 && socket_.available() == 0)
            return;
        if (!socket_.shutdown_send())
            return;
        std::array<char, 4096> sink{};
        std::size_t drained = 0;
        while (drained < DRAIN_LIMIT)
        {
            const std::size_t count = socket_.read_some(asio::buffer(sink), error);
            if (error)
                break;
            drained += count;
        }
    }

    void close_socket() { socket_.close(); }

    Stream& stream_;
    TimedSocket& socket_;
    WebServer::Shared& shared_;
    Peer peer_;
    Lease& lease_;
    Slots& slots_;
    Clock::time_point accepted_;
    beast::flat_buffer buffer_;
    http::request_parser<http::string_body> parser_;
};

// An accepted connection waiting for a pool thread; one that is never served is closed here.
struct Accepted
{
    platform::SocketHandle socket = platform::NO_SOCKET;
    std::string address;
    Clock::time_point time;
    std::unique_ptr<Lease> lease;

    Accepted() = default;
    Accepted(const Accepted&) = delete;
    Accepted& operator=(const Accepted&) = delete;
    ~Accepted()
    {
        if (socket != platform::NO_SOCKET)
            platform::close_socket(socket);
    }
};

void serve_connection(WebServer::Shared& shared, const std::shared_ptr<asio::ssl::context>& tls, unsigned short port,
                      Slots& slots, LiveSockets* live, asio::io_context& io, Accepted& accepted)
{
    TimedSocket socket(std::exchange(accepted.socket, platform::NO_SOCKET), *shared.options.connection_clock, io, live);
    if (!socket.is_open())
        return;
    Peer peer;
    peer.tls = tls != nullptr;
    peer.port = port;
    peer.address = accepted.address;
    if (tls)
    {
        asio::ssl::stream<TimedSocket&> stream(socket, *tls);
        Connection<asio::ssl::stream<TimedSocket&>>(stream, socket, shared, std::move(peer), *accepted.lease, slots,
                                                    accepted.time)
            .serve();
    }
    else
    {
        Connection<TimedSocket>(socket, socket, shared, std::move(peer), *accepted.lease, slots, accepted.time).serve();
    }
}

// The message of the exception being handled.
std::string exception_text(const std::exception_ptr& exception)
{
    try
    {
        std::rethrow_exception(exception);
    }
    catch (const std::exception& error)
    {
        return clean_text(error);
    }
    catch (...)
    {
        return "unknown error";
    }
}

std::string address_text(const platform::PeerAddress& peer)
{
    if (!peer.v6)
        return asio::ip::address_v4({peer.bytes[0], peer.bytes[1], peer.bytes[2], peer.bytes[3]}).to_string();
    asio::ip::address_v6::bytes_type bytes{};
    std::copy(peer.bytes.begin(), peer.bytes.end(), bytes.begin());
    return asio::ip::address_v6(bytes, peer.scope).to_string();
}

// Hands an accepted connection to a pool thread when a slot is free for it.
void dispatch(const std::shared_ptr<WebServer::Shared>& shared, WebServer::Listener& listener,
              platform::SocketHandle socket, std::string address)
{
    const std::string client = client_key(address);
    if (address.empty() || !listener.slots->try_take(client))
    {
        platform::close_socket(socket);
        return;
    }
    auto accepted = std::make_shared<Accepted>();
    accepted->socket = socket;
    accepted->lease = std::make_unique<Lease>(listener.slots, client);
    accepted->address = std::move(address);
    accepted->time = shared->options.connection_clock->now();
    ++shared->connections;
    try
    {
        listener.pool->post([shared, accepted, slots = listener.slots, live = listener.live, tls = listener.tls,
                             port = listener.port](asio::io_context& io) {
            try
            {
                serve_connection(*shared, tls, port, *slots, live.get(), io, *accepted);
            }
            catch (...)
            {
                // The client sees its connection close; the server keeps the count.
                shared->note_error(&WebServerErrors::connections,
                                   "connection: " + exception_text(std::current_exception()));
            }
            accepted->lease->release();
            --shared->connections;
        });
    }
    catch (...)
    {
        --shared->connections;
        shared->note_error(&WebServerErrors::connections,
                           "connection thread: " + exception_text(std::current_exception()));
    }
}

// Accepts until stop() asks it to end, checking every 0.1 s. A failed accept (out of
// descriptors and the like) is counted and retried after a pause, so the listener survives it.
void accept_loop(const std::shared_ptr<WebServer::Shared>& shared, WebServer::Listener& listener)
{
    const auto listening = static_cast<platform::SocketHandle>(listener.acceptor.native_handle());
    // Connections accepted in one go before the stop request is checked again.
    constexpr int BATCH = 64;
    while (!listener.stopping.load())
    {
        if (!platform::wait_socket(listening, platform::SocketEvent::readable, std::chrono::milliseconds(100)))
            continue;
        for (int i = 0; i < BATCH; ++i)
        {
            const platform::Accepted accepted = platform::accept_connection(listening);
            if (accepted.status == platform::IoStatus::done)
            {
                try
                {
                    dispatch(shared, listener, accepted.socket, address_text(accepted.peer));
                }
                catch (...)
                {
                    shared->note_error(&WebServerErrors::accepts,
                                       "accept: " + exception_text(std::current_exception()));
                }
                continue;
            }
            if (accepted.status == platform::IoStatus::would_block)
                break;
            if (accepted.status == platform::IoStatus::interrupted)
                continue;
            shared->note_error(&WebServerErrors::accepts,
                               "accept: " +
                                   error_code(accepted.error.value(), boost::system::system_category()).message());
            // Wait for the next stop check instead of spinning on the same error.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            break;
        }
    }
}

std::unique_ptr<WebServer::Listener> open_listener(const std::string& bind, int port,
                                                   std::shared_ptr<asio::ssl::context> tls)
{
    auto listener = std::make_unique<WebServer::Listener>();
    listener->tls = std::move(tls);
    try
    {
        const tcp::endpoint endpoint(asio::ip::make_address_v4(bind), static_cast<unsigned short>(port));
        listener->acceptor.open(endpoint.protocol());
        platform::prepare_listen_socket(static_cast<std::uintptr_t>(listener->acceptor.native_handle()));
        // Accepted sockets inherit it: small TLS records must not wait for the client's
        // delayed acknowledgement.
        listener->acceptor.set_option(tcp::no_delay(true));
        listener->acceptor.non_blocking(true);
        listener->acceptor.bind(endpoint);
        listener->acceptor.listen(asio::socket_base::max_listen_connections);
        listener->port = listener->acceptor.local_endpoint().port();
    }
    catch (const boost::system::system_error& error)
    {
        throw UserError("Could not listen on " + bind + " port " + std::to_string(port) + ": " +
                        error.code().message());
    }
    // One thread per slot, and more for connections that close after giving their slot back.
    listener->pool = std::make_unique<ThreadPool>(SLOTS + CLOSING_LIMIT);
    return listener;
}

std::shared_ptr<asio::ssl::context> tls_context(const Json& config, const std::filesystem::path& cert_folder)
{
    const auto [cert_file, key_file] = certificate_files(config, cert_folder);
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    if (SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1)
        throw OpenSslError("Could not limit TLS to version 1.2 and newer");
    // Returning clients resume with tickets, which need no server-side store. Without a store
    // nothing has to be flushed every 255 handshakes under the context's lock.
    SSL_CTX_set_session_cache_mode(context->native_handle(), SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_AUTO_CLEAR |
                                                                 SSL_SESS_CACHE_NO_INTERNAL_STORE);
    // An encrypted key must fail rather than ask for a pass phrase on a terminal.
    context->set_password_callback([](std::size_t, asio::ssl::context::password_purpose) { return std::string(); });
    error_code error;
    context->use_certificate_chain_file(cert_file, error);
    if (error)
        throw UserError("Could not load the certificate " + cert_file + ": " + error.message());
    context->use_private_key_file(key_file, asio::ssl::context::pem, error);
    if (error)
        throw UserError("Could not load the private key " + key_file + ": " + error.message());
    return context;
}

} // namespace

void check_tls_settings(const Json& config, const std::filesystem::path& cert_folder)
{
    tls_context(config, cert_folder);
}

WebServer::WebServer(Json config, Bridge bridge, std::filesystem::path assets, std::filesystem::path cert_folder,
                     WebServerOptions options)
    : shared_(std::make_shared<Shared>())
{
    shared_->config = DEFAULTS;
    if (config.is_object())
        for (const auto& [key, value] : config.items())
            shared_->config[key] = value;
    shared_->bridge = std::move(bridge);
    shared_->assets = std::move(assets);
    shared_->cert_folder = std::move(cert_folder);
    shared_->options = std::move(options);
    const Json& bind = shared_->config.at("bind");
    shared_->allowed_hosts = local_hosts(bind.is_string() ? bind.get<std::string>() : std::string());
}

WebServer::~WebServer()
{
    stop();
}

namespace
{

// A configured port; 0 only where tests allow it.
int configured_port(const Json& value, bool allow_zero)
{
    const int lowest = allow_zero ? 0 : 1;
    if (!value.is_number_integer() || value.get<std::int64_t>() < lowest || value.get<std::int64_t>() > 65535)
        throw UserError("Server ports must be between 1 and 65535.");
    return value.get<int>();
}

} // namespace

void WebServer::start()
{
    const Json& config = shared_->config;
    if (config.at("enabled") != true)
        return;
    const Json& bind_value = config.at("bind");
    if (!bind_value.is_string())
        throw UserError("bind must be an IPv4 address such as 127.0.0.1.");
    const std::string bind = bind_value.get<std::string>();
    const bool any_port = shared_->options.allow_any_port;
    const int https_port = configured_port(config.at("https_port"), any_port);
    const int http_port = configured_port(config.at("http_port"), any_port);
    try
    {
        if (config.at("https") == true)
        {
            servers_.push_back(open_listener(bind, https_port, tls_context(config, shared_->cert_folder)));
            shared_->https_port = servers_.back()->port;
        }
        else
        {
            shared_->https_port = static_cast<unsigned short>(https_port);
        }
        servers_.push_back(open_listener(bind, http_port, nullptr));
        for (const auto& listener : servers_)
            listener->thread =
                std::thread([shared = shared_, server = listener.get()] { accept_loop(shared, *server); });
    }
    catch (...)
    {
        stop();
        throw;
    }
}

void WebServer::stop_listening()
{
    for (const auto& listener : servers_)
        listener->stop_listening();
    const std::scoped_lock guard(shared_->lock);
    shared_->sessions.clear();
}

void WebServer::stop()
{
    stop_listening();
    servers_.clear();
}

std::vector<unsigned short> WebServer::ports() const
{
    std::vector<unsigned short> result;
    for (const auto& listener : servers_)
        result.push_back(listener->port);
    return result;
}

std::size_t WebServer::active_connections() const
{
    return shared_->connections.load();
}

WebServerErrors WebServer::errors() const
{
    const std::scoped_lock guard(shared_->errors_lock);
    return shared_->errors;
}

void WebServer::serve_connected(platform::SocketHandle socket, const std::string& address, unsigned short port)
{
    auto slots = std::make_shared<Slots>();
    Accepted accepted;
    accepted.socket = socket;
    accepted.address = address;
    accepted.time = Clock::now();
    const std::string client = client_key(address);
    slots->try_take(client);
    accepted.lease = std::make_unique<Lease>(slots, client);
    asio::io_context io(1);
    serve_connection(*shared_, nullptr, port, *slots, nullptr, io, accepted);
}

} // namespace hopwatch
