/*
 * Turns one parsed HTTP request into a Response, leaving the socket to the caller. handle_request
 * builds a short-lived RequestHandler, which checks the request's address, scheme, origin and
 * marker header, picks a row of the route table, applies that row's sign-in rule, and only then
 * reads a POST body through the caller's ReadBody and calls the row's handler. Keep that order: a
 * refused request costs no body read. Ordinary exceptions from the body checks or a handler become
 * 400 answers, while CloseConnection and HttpLayerFailure pass through to the caller. Handlers on
 * different threads share the cached state text, guarded by state_lock, and an atomic count of
 * open streams.
 */
#include "browser/web_server_internal.h"

#include "common/user_error.h"
#include "common/utf8.h"

#include <boost/beast/http/field.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

namespace hopwatch::web
{

namespace http = boost::beast::http;

namespace
{

constexpr std::uint64_t LOGIN_LIMIT = 8192;
// 24 MiB (24 * 1024 * 1024); the limits beside it are 8 KiB for a login and 128 KiB for other POST
// bodies.
constexpr std::uint64_t IMPORT_LIMIT = 25165824;
constexpr std::uint64_t OTHER_LIMIT = 131072;
constexpr const char* DEFAULT_REPORT_NAME = "Hopwatch-output.txt";

} // namespace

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

// An error's text for the user, without the tags and source locations that libraries add.
std::string clean_text(const std::exception& error)
{
    // The code's own message is used because what() may add further context to it.
    if (const auto* system = dynamic_cast<const boost::system::system_error*>(&error))
        return system->code().message();
    std::string message = error.what();
    if (dynamic_cast<const Json::exception*>(&error) != nullptr)
        if (const std::size_t tag = message.find("] ");
            message.rfind("[json.exception.", 0) == 0 && tag != std::string::npos)
            message.erase(0, tag + 2);
    return message;
}

namespace
{

std::string lower_ascii(std::string_view text)
{
    // Only A-Z change, whatever the locale; other bytes stay as they are. Hosts are looked up in
    // this form, so an entry of allowed_hosts with a capital letter would never match.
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
        // The brackets are dropped: "[::1]:8080" has its closing bracket at index 4, which gives
        // the host "::1" and leaves ":8080" as the rest.
        result.host = lower_ascii(text.substr(1, close - 1));
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty())
        {
            // Only a port may follow the bracket, so "[::1]x" is refused.
            if (rest.front() != ':')
                return std::nullopt;
            port = rest.substr(1);
        }
    }
    else
    {
        // The first colon splits the text, so an IPv6 address without brackets fails: "::1" gives
        // an empty host and the port ":1", which the digit check below refuses.
        const std::size_t colon = text.find(':');
        result.host = lower_ascii(text.substr(0, colon));
        if (colon != std::string_view::npos)
            port = text.substr(colon + 1);
    }
    // An empty port, as in "host:", counts as missing and leaves 0.
    if (!port.empty())
    {
        long value = 0;
        for (char c : port)
        {
            if (c < '0' || c > '9')
                return std::nullopt;
            value = value * 10 + (c - '0');
            // Testing after every digit keeps the value at 655359 or less, so a long row of digits
            // cannot overflow it. "65536" is refused at its last digit, when 6553 * 10 + 6 passes
            // the limit.
            if (value > 65535)
                return std::nullopt;
        }
        result.port = static_cast<int>(value);
    }
    return result;
}

// --- report download ---

bool acceptable_report_name(const std::string& name)
{
    constexpr std::string_view SUFFIX = ".txt";
    // The "<=" also refuses a bare ".txt", which has no stem.
    if (name.size() <= SUFFIX.size() || name.compare(name.size() - SUFFIX.size(), SUFFIX.size(), SUFFIX) != 0)
        return false;
    // Decoding first makes the length limit below count characters rather than bytes, and refuses
    // a name that does not decode.
    const std::optional<std::u32string> stem =
        decode_utf8(std::string_view(name).substr(0, name.size() - SUFFIX.size()));
    if (!stem || stem->empty() || stem->size() > 200)
        return false;
    constexpr std::u32string_view FORBIDDEN = U"<>:\"/\\|?*";
    // Control characters are refused along with the characters that Windows forbids in file names.
    // As the name ends up inside a quoted header value, this also keeps out line breaks and the
    // closing quote.
    return std::none_of(stem->begin(), stem->end(),
                        [&](char32_t c) { return c < 0x20 || FORBIDDEN.find(c) != std::u32string_view::npos; });
}

// `name` has passed acceptable_report_name, so it is valid UTF-8.
std::string content_disposition(const std::string& name)
{
    // Two forms of the name are built: a plain ASCII one for clients that know only filename, and
    // a percent-encoded UTF-8 one for filename*. "Bär.txt" becomes "B_r.txt" and "B%C3%A4r.txt".
    std::string ascii;
    // This loop goes by character, so "ä" gives one underscore, while the encoding loop below goes
    // by byte and gives two escapes for it.
    for (char32_t c : decode_utf8(name).value_or(std::u32string()))
        ascii += c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '_';
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string encoded;
    // The byte must be unsigned, as its halves index HEX: 0xC3 gives 12 and 3, so "C3". A negative
    // char would index outside the table.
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

// Declared ahead because each needs the other: the handlers take a Route, and a Route holds a
// pointer to a member of RequestHandler.
struct Route;

const Route& find_route(boost::beast::http::verb method, std::string_view target);

// Lives for one request and holds only references. Whatever a response needs after handle returns
// must be copied or shared into it, as event_stream does with the cookie.
class RequestHandler
{
public:
    using Shared = WebServer::Shared;

    RequestHandler(Shared& shared, const Peer& peer, const Request& request)
        : shared_(shared), peer_(peer), request_(request)
    {}

    Response handle(const ReadBody& read_body);

    // Route handlers; `data` is the request's JSON object (null for a GET).
    Response front_end_file(const Route& route, const Json& data);
    Response sign_in_route(const Route& route, const Json& data);
    Response log_out_route(const Route& route, const Json& data);
    Response bridge_action(const Route& route, const Json& data);
    Response not_found(const Route& route, const Json& data);
    Response state_response(const Route& route, const Json& data);
    Response event_stream(const Route& route, const Json& data);
    Response report_download(const Route& route, const Json& data);
    Response metrics_scrape(const Route& route, const Json& data);
    Response monitor_route(const Route& route, const Json& data);

private:
    // A missing header and an empty one look the same to callers. The view points into the request
    // and is valid only as long as that is.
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

    // Returns the refusal or redirect to send, or nothing when the request may go on to its route.
    // The host check has to come before the redirect, which puts the host into its Location.
    std::optional<Response> check_before_routes()
    {
        // Two Host headers could name two servers; which one counts is not ours to guess.
        if (request_.count(http::field::host) > 1)
            return error_response(400, "The request names more than one host.");
        const std::string_view host_header = header(http::field::host);
        const std::optional<Authority> authority = parse_authority(host_header);
        const int default_port = peer_.tls ? 443 : 80;
        // The port must be the listener's own, with the scheme's default standing in for a missing
        // one. On plain HTTP port 8080, "pc:8080" passes if "pc" is allowed, but "pc" means port
        // 80 and is refused.
        if (!authority || shared_.allowed_hosts.count(authority->host) == 0 ||
            (authority->port == 0 ? default_port : authority->port) != peer_.port)
            return error_response(403, "Unrecognized server address. Use this PC hostname or IPv4 address.");

        if (shared_.config.at("force_https") == true && !peer_.tls)
        {
            // 308 makes the client keep its method, unlike the older redirects. The target is
            // always the start page, whatever path was asked for.
            Response redirect{308, "text/plain", "", {}};
            redirect.headers.emplace_back("Location", "https://" + authority->host + ":" +
                                                          std::to_string(shared_.https_port.load()) + "/");
            return redirect;
        }

        if (const std::string_view origin = header(http::field::origin); !origin.empty())
            if (origin != std::string(peer_.tls ? "https" : "http") + "://" + std::string(host_header))
                return error_response(403, "Cross-origin requests are not allowed.");

        // An HTML form cannot set a header of its own, and a script on another site may do so only
        // after a CORS preflight. The marker therefore shows that a POST came from a client that
        // set it on purpose.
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
        // Parsing has to reach the end of the text, so "12abc" is refused. A sign, a leading space
        // or a number too large for 64 bits is refused too.
        if (error != std::errc() || end != text.data() + text.size())
            throw UserError("Content-Length must be a whole number.");
        return value;
    }

    // The body checks: its length within `limit`, JSON, an object.
    Json read_json(std::uint64_t limit, const ReadBody& read_body) const
    {
        // A chunked body tells its length only as it arrives; the reader holds it to the limit.
        const bool chunked = request_.chunked();
        // The 1 is a placeholder that passes the length test below; the real limit on chunked data
        // is the one given to read_body.
        const std::uint64_t length = chunked ? 1 : content_length();
        // A declared length of 0 is refused as well, so even a POST that needs no input must send
        // an object such as {}.
        if (length == 0 || length > limit)
            throw UserError(SIZE_MESSAGE);
        const std::string_view content_type = header(http::field::content_type);
        // Parameters are cut off first, so "application/json; charset=utf-8" is accepted.
        if (content_type.substr(0, content_type.find(';')) != "application/json")
            throw UserError("Expected JSON.");
        const std::string body = read_body(limit);
        // Catches a chunked body that ended without any data, which the length test could not see.
        if (body.empty())
            throw UserError(SIZE_MESSAGE);
        Json data = parse_json_body(body);
        if (!data.is_object())
            throw UserError("Expected a JSON object.");
        return data;
    }

    Shared& shared_;
    const Peer& peer_;
    const Request& request_;
};

using Handler = Response (RequestHandler::*)(const Route&, const Json&);

// One row per route: what the checks need, and the handler with the file or bridge action it serves.
struct Route
{
    http::verb method;
    std::string_view path;
    // The largest body accepted (Content-Length or chunked data).
    std::uint64_t body_limit;
    // When false, the handler runs without a session check: the front-end files, the login that
    // creates a session, and the metrics route, which does its own check.
    bool needs_sign_in;
    Handler handler;
    // Comes from the table and not from the request, so a client cannot choose another file or
    // action. Null for handlers that use neither.
    const char* name = nullptr;
    const char* content_type = nullptr;
};

constexpr http::verb GET = http::verb::get;
constexpr http::verb POST = http::verb::post;

// Searched from the top for an exact method and path. A new POST row needs a body limit above 0,
// because read_json refuses every body when the limit is 0.
const std::array ROUTES = {
    Route{GET, "/", 0, false, &RequestHandler::front_end_file, "index.html", "text/html; charset=utf-8"},
    Route{GET, "/app.js", 0, false, &RequestHandler::front_end_file, "app.js", "text/javascript"},
    Route{GET, "/style.css", 0, false, &RequestHandler::front_end_file, "style.css", "text/css"},
    Route{GET, "/ping-panel.js", 0, false, &RequestHandler::front_end_file, "ping-panel.js", "text/javascript"},
    Route{GET, "/ping-panel.css", 0, false, &RequestHandler::front_end_file, "ping-panel.css", "text/css"},
    Route{GET, "/history.js", 0, false, &RequestHandler::front_end_file, "history.js", "text/javascript"},
    Route{GET, "/history.css", 0, false, &RequestHandler::front_end_file, "history.css", "text/css"},
    Route{GET, "/hop-panel.js", 0, false, &RequestHandler::front_end_file, "hop-panel.js", "text/javascript"},
    Route{GET, "/hop-panel.css", 0, false, &RequestHandler::front_end_file, "hop-panel.css", "text/css"},
    // Without it a browser asks for /favicon.ico on every load and logs the refusal.
    Route{GET, "/favicon.svg", 0, false, &RequestHandler::front_end_file, "favicon.svg", "image/svg+xml"},
    Route{GET, "/api/state", 0, true, &RequestHandler::state_response},
    Route{GET, "/api/events", 0, true, &RequestHandler::event_stream},
    Route{GET, "/api/report", 0, true, &RequestHandler::report_download},
    // Read-only; its bearer token stands in for a session.
    Route{GET, "/metrics", 0, false, &RequestHandler::metrics_scrape, nullptr,
          "text/plain; version=0.0.4; charset=utf-8"},
    Route{POST, "/api/login", LOGIN_LIMIT, false, &RequestHandler::sign_in_route},
    Route{POST, "/api/logout", OTHER_LIMIT, true, &RequestHandler::log_out_route},
    Route{POST, "/api/start", OTHER_LIMIT, true, &RequestHandler::bridge_action, "start"},
    Route{POST, "/api/stop", OTHER_LIMIT, true, &RequestHandler::bridge_action, "stop"},
    Route{POST, "/api/import", IMPORT_LIMIT, true, &RequestHandler::bridge_action, "import"},
    Route{POST, "/api/folder", OTHER_LIMIT, true, &RequestHandler::bridge_action, "folder"},
    Route{POST, "/api/settings", OTHER_LIMIT, true, &RequestHandler::bridge_action, "settings"},
    Route{POST, "/api/open_folder", OTHER_LIMIT, true, &RequestHandler::bridge_action, "open_folder"},
    Route{POST, "/api/check_updates", OTHER_LIMIT, true, &RequestHandler::bridge_action, "check_updates"},
    Route{POST, "/api/update_settings", OTHER_LIMIT, true, &RequestHandler::bridge_action, "update_settings"},
    Route{POST, "/api/remote_key", OTHER_LIMIT, true, &RequestHandler::bridge_action, "remote_key"},
    Route{POST, "/api/install_npcap", OTHER_LIMIT, true, &RequestHandler::bridge_action, "install_npcap"},
};

// Unknown paths: signed in, and for a POST the body checks, before the 404.
const Route UNKNOWN_GET{GET, "", 0, true, &RequestHandler::not_found};
const Route UNKNOWN_POST{POST, "", OTHER_LIMIT, true, &RequestHandler::not_found};

// The monitoring routes take a query string, so they match by path alone.
const Route MONITOR_GET{GET, "", 0, true, &RequestHandler::monitor_route};
const Route MONITOR_POST{POST, "", OTHER_LIMIT, true, &RequestHandler::monitor_route};

bool monitor_path(std::string_view target)
{
    // Without a "?" the whole target is the path. "/api/history?x=1" and "/api/history/a" match,
    // but "/api/historyx" does not.
    const std::string_view path = target.substr(0, target.find('?'));
    return path == "/api/history" || path.starts_with("/api/history/") || path == "/api/watch";
}

// The whole target is compared, so a query string makes a path unknown.
const Route& find_route(http::verb method, std::string_view target)
{
    // Comes before the table search, whose exact comparison would treat a target with a query
    // string as unknown.
    if ((method == GET || method == POST) && monitor_path(target))
        return method == GET ? MONITOR_GET : MONITOR_POST;
    for (const Route& route : ROUTES)
        if (route.method == method && route.path == target)
            return route;
    // Other methods, such as PUT, also get the POST row. Their body is not read, since handle
    // reads one only for a POST, and a signed-in client gets the 404.
    return method == GET ? UNKNOWN_GET : UNKNOWN_POST;
}

Response RequestHandler::handle(const ReadBody& read_body)
{
    if (std::optional<Response> refused = check_before_routes())
        return std::move(*refused);
    const Route& route = find_route(request_.method(), request_.target());
    // Checked before the body is read, so a client without a session cannot make the server take
    // in an import of up to 24 MiB.
    if (route.needs_sign_in && !signed_in(shared_, header(http::field::cookie)))
        return error_response(401, "Please sign in.");
    try
    {
        const Json data = request_.method() == http::verb::post ? read_json(route.body_limit, read_body) : Json();
        // Calls the member function named in the table row on this handler.
        return (this->*route.handler)(route, data);
    }
    catch (const CloseConnection&)
    {
        // Both signal types are passed on so that the caller can end the connection or answer with
        // its own page. Keep these clauses ahead of the general one, which would turn them into a
        // 400 if they ever derived from std::exception.
        throw;
    }
    catch (const HttpLayerFailure&)
    {
        throw;
    }
    catch (const std::exception& error)
    {
        return error_response(400, clean_text(error));
    }
}

Response RequestHandler::front_end_file(const Route& route, const Json&)
{
    // Opened anew for each request, so a changed file is served from the next request on.
    std::ifstream in(shared_.assets / route.name, std::ios::binary);
    if (!in)
        throw CloseConnection{};
    std::ostringstream content;
    content << in.rdbuf();
    // Only a read error on the file counts. An empty file sets the fail bit on content instead,
    // and is served as an empty body.
    if (in.bad())
        throw CloseConnection{};
    return Response{200, route.content_type, content.str(), {}};
}

Response RequestHandler::state_response(const Route&, const Json&)
{
    // Without a snapshot source the bridge is asked every time, and nothing is cached.
    if (!shared_.options.state)
        return json_response(200, shared_.bridge("state", Json::object()));
    std::shared_ptr<const Json> snapshot = shared_.options.state();
    Response response{200, "application/json", "", {}};
    {
        const std::scoped_lock guard(shared_.state_lock);
        // Compares addresses, not contents, so a hit costs no walk through the JSON. The test for
        // the text matters before the first fill, when a null snapshot would equal the null cache
        // entry.
        if (snapshot == shared_.state && shared_.state_text)
        {
            response.shared_body = shared_.state_text;
            return response;
        }
    }
    // Serialized outside the lock, so that a large snapshot does not hold up other requests. Two
    // threads may both do this for the same snapshot; each sends its own text and the later one
    // stays cached. A null snapshot gives the text "null".
    auto text = std::make_shared<const std::string>(snapshot ? json_text(*snapshot) : json_text(Json()));
    {
        const std::scoped_lock guard(shared_.state_lock);
        // Snapshot and text are replaced under one lock, so a reader never pairs one with the
        // other's predecessor. Responses still sending the old text keep it alive through their
        // own pointer.
        shared_.state = std::move(snapshot);
        shared_.state_text = text;
    }
    response.shared_body = std::move(text);
    return response;
}

namespace
{

// A stream's place against STREAM_LIMIT, given back with the stream.
struct StreamPlace
{
    std::atomic<int>& streams;
    // Takes over a place that the caller has already counted; the constructor adds nothing itself.
    explicit StreamPlace(std::atomic<int>& count) : streams(count) {}
    StreamPlace(const StreamPlace&) = delete;
    StreamPlace& operator=(const StreamPlace&) = delete;
    ~StreamPlace() { --streams; }
};

// The connection's sink, open only while the stream's session is.
class SessionSink final : public EventSink
{
public:
    SessionSink(EventSink& sink, WebServer::Shared& shared, std::string cookie)
        : sink_(sink), shared_(shared), cookie_(std::move(cookie))
    {}
    bool send(const std::string& bytes) override { return sink_.send(bytes); }
    // The session is looked up again on every call, so a log-out or expiry ends the stream the
    // next time its source asks. A closed connection is noticed first and skips that lookup.
    bool open() override { return sink_.open() && signed_in(shared_, cookie_); }

private:
    EventSink& sink_;
    WebServer::Shared& shared_;
    // An own copy, since the stream can outlast the handler whose request held the header.
    std::string cookie_;
};

} // namespace

// Pushed updates hold no connection slot but a place of their own; with every place taken the
// page is told to come back later and polls the state meanwhile.
Response RequestHandler::event_stream(const Route&, const Json&)
{
    if (!shared_.options.events)
        return error_response(404, "Not found");
    // Adds first and tests the old value, so two threads cannot both take the last place. An old
    // value of STREAM_LIMIT - 1 gets in; STREAM_LIMIT is refused and its count taken back.
    if (shared_.streams.fetch_add(1) >= STREAM_LIMIT)
    {
        --shared_.streams;
        Response busy = error_response(503, "Too many live views are open; this one polls instead.");
        busy.headers.emplace_back("Retry-After", "30");
        return busy;
    }
    // Shared because std::function needs a callable it can copy, and StreamPlace cannot be copied.
    // The place is freed with the last copy of the function, even if the stream never ran.
    auto place = std::make_shared<StreamPlace>(shared_.streams);
    Response response{200, "text/event-stream; charset=utf-8", "", {}};
    // Captures no `this`, because the handler is gone by the time the connection runs the stream.
    // The server's shared state is held by reference and must outlive it.
    response.stream = [&shared = shared_, cookie = std::string(header(http::field::cookie)), place](EventSink& sink) {
        SessionSink session(sink, shared, cookie);
        shared.options.events(session);
    };
    return response;
}

Response RequestHandler::report_download(const Route&, const Json&)
{
    std::shared_ptr<const Json> snapshot = shared_.options.state
                                               ? shared_.options.state()
                                               : std::make_shared<const Json>(shared_.bridge("state", Json::object()));
    // Stands in for a null snapshot; static, so that the reference below stays valid.
    static const Json NONE;
    const Json& state = snapshot ? *snapshot : NONE;
    std::string name = DEFAULT_REPORT_NAME;
    // The snapshot's name is used only if it is a string that passes the name check; otherwise the
    // default name stays.
    if (state.is_object() && state.contains("filename") && state.at("filename").is_string() &&
        acceptable_report_name(state.at("filename").get<std::string>()))
        name = state.at("filename").get<std::string>();
    const Json report = shared_.bridge("report", Json::object());
    // A report that is not a string is sent as an empty file rather than as an error.
    Response response{200, "text/plain; charset=utf-8", report.is_string() ? report.get<std::string>() : "", {}};
    response.headers.emplace_back("Content-Disposition", content_disposition(name));
    return response;
}

Response RequestHandler::metrics_scrape(const Route& route, const Json& data)
{
    // Without figures to give it is an unknown path like any other.
    if (!shared_.options.metrics)
        return signed_in(shared_, header(http::field::cookie)) ? not_found(route, data)
                                                               : error_response(401, "Please sign in.");
    // Only the token counts here; a valid session cookie does not replace it.
    if (std::optional<Response> refused = check_scrape_token(shared_, peer_, header(http::field::authorization)))
        return std::move(*refused);
    return Response{200, route.content_type, shared_.options.metrics(), {}};
}

Response RequestHandler::monitor_route(const Route&, const Json& data)
{
    if (!shared_.options.monitor)
        return error_response(404, "Not found");
    const std::string_view target = request_.target();
    const std::size_t mark = target.find('?');
    const std::string_view path = target.substr(0, mark);
    // "/api/history?a=1" is split into "/api/history" and "a=1", without the "?". Both are views
    // into the request, so the monitor callback must copy what it wants to keep.
    const std::string_view query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
    MonitorAnswer answer = shared_.options.monitor(request_.method() == http::verb::post, path, query, data);
    Response response{answer.status, std::move(answer.content_type), std::move(answer.body), {}};
    if (!answer.download_name.empty())
        response.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + answer.download_name + "\"");
    return response;
}

Response RequestHandler::sign_in_route(const Route&, const Json& data)
{
    return sign_in(shared_, peer_, data, header(http::field::cookie));
}

Response RequestHandler::log_out_route(const Route&, const Json&)
{
    return log_out(shared_, header(http::field::cookie));
}

Response RequestHandler::bridge_action(const Route& route, const Json& data)
{
    // Whatever the bridge returns is sent with status 200; an action reports failure by throwing,
    // which handle turns into a 400.
    return json_response(200, shared_.bridge(route.name, data));
}

Response RequestHandler::not_found(const Route&, const Json&)
{
    // Reached only with a valid session or with sign-in off, so others get the same 401 for an
    // unknown path as for a protected one.
    return error_response(404, "Not found");
}

} // namespace

Response handle_request(WebServer::Shared& shared, const Peer& peer, const Request& request, const ReadBody& read_body)
{
    // The handler is a temporary that ends with this statement, while the Response it returns
    // lives on.
    return RequestHandler(shared, peer, request).handle(read_body);
}

} // namespace hopwatch::web
