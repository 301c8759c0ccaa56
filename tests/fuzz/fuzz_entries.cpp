#include "fuzz_entries.h"

#include "browser/web_server.h"
#include "browser/web_settings.h"
#include "cloud/cloud_connection.h"
#include "cloud/cloud_request.h"
#include "cloud/remote_state.h"
#include "common/json_parse.h"
#include "common/user_error.h"
#include "common/utf8.h"
#include "platform/output_decoder.h"
#include "trace/command.h"
#include "trace/destinations.h"
#include "trace/report_files.h"
#include "trace/traceroute_output.h"
#include "updates/updates.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <utility>

namespace hopwatch::fuzz
{

namespace
{

namespace fs = std::filesystem;

void require(bool condition, const std::string& what)
{
    if (!condition)
        throw PropertyFailure(what);
}

std::string lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string destination_text(const Destination& destination)
{
    const bool ipv6 = destination.host.find(':') != std::string::npos;
    return (ipv6 ? "[" + destination.host + "]" : destination.host) + ":" + std::to_string(destination.port);
}

} // namespace

void parse_targets_input(std::string_view data)
{
    const std::size_t newline = data.find('\n');
    const std::string_view ports_text = data.substr(0, newline);
    const std::string_view targets = newline == std::string_view::npos ? std::string_view() : data.substr(newline + 1);
    Json ports = Json::parse(ports_text, nullptr, false);
    if (ports.is_discarded())
        ports = std::string(ports_text);

    std::vector<Destination> destinations;
    try
    {
        destinations = parse_targets(targets, ports);
    }
    catch (const UserError&)
    {
        return;
    }
    require(!destinations.empty(), "a successful parse gives destinations");
    std::set<std::pair<std::string, int>> pairs;
    for (const Destination& destination : destinations)
    {
        require(!destination.host.empty(), "every host has text");
        require(destination.port >= 1 && destination.port <= 65535, "every port is 1-65535");
        require(pairs.emplace(destination.host, destination.port).second, "no pair is listed twice");
    }

    const std::vector<HostPorts> groups = group_by_host(destinations);
    std::size_t grouped = 0;
    std::vector<std::string> group_hosts;
    for (const HostPorts& group : groups)
    {
        grouped += group.ports.size();
        group_hosts.push_back(group.host);
    }
    require(grouped == destinations.size(), "the groups hold every pair once");
    require(group_hosts == unique_hosts(destinations), "groups and unique hosts agree");

    // The canonical form reads back as itself. Bracketed addresses are lower-cased as a whole, so a
    // zone typed in capitals comes back in small letters, and zones that differ only in case become one.
    std::vector<Destination> expected;
    std::set<std::pair<std::string, int>> seen;
    for (const Destination& destination : destinations)
    {
        Destination lowered = destination;
        lowered.host = lower(destination.host);
        if (seen.emplace(lowered.host, lowered.port).second)
            expected.push_back(std::move(lowered));
    }
    std::string canonical;
    for (const Destination& destination : destinations)
        canonical += destination_text(destination) + ",";
    std::vector<Destination> again;
    try
    {
        again = parse_targets(canonical, 443);
    }
    catch (const UserError& error)
    {
        throw PropertyFailure("the canonical form '" + canonical + "' fails: " + error.what());
    }
    require(again.size() == expected.size(), "the canonical form keeps the number of pairs");
    for (std::size_t i = 0; i < again.size(); ++i)
        require(again[i].port == expected[i].port && again[i].host == expected[i].host,
                "the canonical form reads back as itself: " + destination_text(expected[i]) + " became " +
                    destination_text(again[i]));
}

void report_import_input(std::string_view data)
{
    try
    {
        const Json settings = decode_report_settings(data);
        require(settings.is_object(), "an import gives an object");
    }
    catch (const UserError&)
    {}
}

void nslookup_input(std::string_view data)
{
    const std::vector<std::string> ipv4 = nslookup_ipv4(data);
    const std::vector<std::string> answers = nslookup_answers(data);
    std::vector<std::string> answers_ipv4;
    std::set<std::string> seen;
    for (const std::string& address : answers)
    {
        require(canonical_ip(address) == address, "every answer is canonical: " + address);
        require(seen.insert(address).second, "no answer is listed twice: " + address);
        if (is_ipv4_literal(address))
            answers_ipv4.push_back(address);
    }
    require(ipv4 == answers_ipv4, "the IPv4 answers are the IPv4 part of all answers");
}

void traceroute_output_input(std::string_view data)
{
    for (const TracerouteHop& hop : parse_traceroute(data))
    {
        require(hop.hop >= 0 && hop.hop <= 999, "a hop number has at most three digits");
        for (const std::string& address : hop.addresses)
            require(canonical_ip(address) == address, "every hop address is canonical: " + address);
    }
    if (const std::optional<std::string> address = traced_address(data))
        require(canonical_ip(*address) == *address, "the traced address is canonical: " + *address);
    if (const std::optional<std::string> failure = command_failure(data))
        require(failure->find('\n') == std::string::npos && data.find("[" + *failure + "]\n") != std::string_view::npos,
                "a failure note is one bracketed line of the output");
}

void output_decoder_input(std::string_view data)
{
    std::vector<std::size_t> lengths;
    if (!data.empty())
    {
        const std::size_t cuts = static_cast<unsigned char>(data[0]) % 16;
        data.remove_prefix(1);
        for (std::size_t i = 0; i < cuts && !data.empty(); ++i)
        {
            lengths.push_back(static_cast<unsigned char>(data[0]) % 8);
            data.remove_prefix(1);
        }
    }

    platform::OutputDecoder whole_decoder;
    const std::string whole = whole_decoder.decode(data, true);

    platform::OutputDecoder piece_decoder;
    std::string pieces;
    std::string_view rest = data;
    for (std::size_t length : lengths)
    {
        length = std::min(length, rest.size());
        pieces += piece_decoder.decode(rest.substr(0, length));
        rest.remove_prefix(length);
    }
    pieces += piece_decoder.decode(rest);
    pieces += piece_decoder.decode({}, true);

    require(pieces == whole, "text decoded in pieces equals text decoded at once");
    require(decode_utf8(whole).has_value(), "decoded text is valid UTF-8");
    if (decode_utf8(data))
        require(whole == data, "valid UTF-8 passes unchanged");
}

namespace
{

constexpr unsigned short HTTP_PORT = 80;

// Two servers that are never started (no listener): one asks for a login, one does not.
struct HttpServers
{
    fs::path assets;
    std::unique_ptr<WebServer> open;
    std::unique_ptr<WebServer> guarded;

    HttpServers()
    {
        char pattern[] = "/tmp/hopwatch-fuzz-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        assets = pattern;
        for (const char* name : {"index.html", "app.js", "style.css", "ping-panel.js", "ping-panel.css"})
            std::ofstream(assets / name) << "/* " << name << " */\n";

        const auto bridge = [](const std::string& action, const Json& data) -> Json {
            if (action == "report")
                return "Hopwatch report\n";
            if (data.contains("fail"))
                throw UserError("The action failed.");
            return Json{{"action", action}, {"keys", data.size()}};
        };
        WebServerOptions options;
        options.io_timeout = std::chrono::milliseconds(2000);
        options.pbkdf2_iterations = 1;
        auto snapshot = std::make_shared<const Json>(Json{{"filename", "report \xC3\xA9.txt"}, {"running", false}});
        options.state = [snapshot] { return snapshot; };

        Json config = {{"enabled", true},     {"https", false},         {"force_https", false},
                       {"bind", "127.0.0.1"}, {"http_port", HTTP_PORT}, {"require_login", false}};
        open = std::make_unique<WebServer>(config, bridge, assets, assets / "certs", options);
        config["require_login"] = true;
        config["username"] = "admin";
        config["password_hash"] = password_hash("secret", 1);
        guarded = std::make_unique<WebServer>(config, bridge, assets, assets / "certs", options);
    }

    ~HttpServers()
    {
        std::error_code ignored;
        fs::remove_all(assets, ignored);
    }
};

HttpServers& http_servers()
{
    static HttpServers servers;
    return servers;
}

void write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty())
    {
        const ssize_t count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            throw std::system_error(errno, std::generic_category(), "write");
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
}

std::string read_all(int fd)
{
    std::string out;
    char buffer[4096];
    for (;;)
    {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return out;
        out.append(buffer, static_cast<std::size_t>(count));
    }
}

class Descriptor
{
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Checks the framing of one response: status line, headers, and a body of the stated length that
// is valid JSON when it says so.
void check_response(const std::string& raw)
{
    if (raw.empty())
        return; // closed without a response
    require(raw.rfind("HTTP/1.0 ", 0) == 0, "a response starts with its status line");
    int status = 0;
    const auto [end, error] =
        std::from_chars(raw.data() + 9, raw.data() + std::min<std::size_t>(raw.size(), 12), status);
    require(error == std::errc() && end == raw.data() + 12 && status >= 200 && status <= 599,
            "the status is a three-digit code");
    const std::size_t head_end = raw.find("\r\n\r\n");
    require(head_end != std::string::npos, "the head ends with a blank line");
    const std::string head = raw.substr(0, head_end + 2);
    const std::string body = raw.substr(head_end + 4);

    const std::string length_name = "\r\nContent-Length: ";
    const std::size_t length_at = head.find(length_name);
    require(length_at != std::string::npos, "every response states its length");
    const std::size_t value_at = length_at + length_name.size();
    require(head.substr(value_at, head.find("\r\n", value_at) - value_at) == std::to_string(body.size()),
            "the stated length is the body's length");
    if (head.find("\r\nContent-Type: application/json\r\n") != std::string::npos)
        require(!Json::parse(body, nullptr, false).is_discarded(), "a JSON body parses: " + body);
}

} // namespace

void http_request_input(std::string_view data)
{
    if (data.empty())
        return;
    WebServer& server = data[0] & 1 ? *http_servers().guarded : *http_servers().open;
    data.remove_prefix(1);
    // The whole request must fit the socket buffer, as the server reads only after it is written.
    data = data.substr(0, 65536);

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::system_error(errno, std::generic_category(), "socketpair");
    Descriptor client(fds[0]);
    Descriptor served(fds[1]);
    write_all(client.get(), data);
    ::shutdown(client.get(), SHUT_WR);
    server.serve_connected(served.release(), "192.0.2.7", HTTP_PORT);
    check_response(read_all(client.get()));
}

namespace
{

enum class Form
{
    utf16le,
    utf16be,
    utf32le,
    utf32be
};

std::string encode(const std::u32string& text, Form form, bool mark)
{
    std::string out;
    const auto unit = [&](std::uint32_t value, int bytes, bool little) {
        for (int i = 0; i < bytes; ++i)
        {
            const int shift = 8 * (little ? i : bytes - 1 - i);
            out += static_cast<char>((value >> shift) & 0xFF);
        }
    };
    const bool little = form == Form::utf16le || form == Form::utf32le;
    const int width = form == Form::utf16le || form == Form::utf16be ? 2 : 4;
    if (mark)
        unit(0xFEFF, width, little);
    for (const char32_t c : text)
    {
        if (width == 4 || c < 0x10000)
        {
            unit(c, width, little);
            continue;
        }
        const std::uint32_t v = c - 0x10000;
        unit(0xD800 + (v >> 10), 2, little);
        unit(0xDC00 + (v & 0x3FF), 2, little);
    }
    return out;
}

} // namespace

void json_body_input(std::string_view data)
{
    Json parsed;
    try
    {
        parsed = parse_json_body(data);
    }
    catch (const UserError&)
    {
        return;
    }
    // The same text in every other encoding, with and without a byte-order mark, reads the same.
    // Only text read as UTF-8 compares: JSON in UTF-8 never holds a zero byte, while the other
    // encodings are told by theirs.
    if (data.rfind("\xEF\xBB\xBF", 0) == 0)
        data.remove_prefix(3);
    if (data.find('\0') != std::string_view::npos)
        return;
    const std::optional<std::u32string> text = decode_utf8(data);
    if (!text || text->empty())
        return;
    for (const Form form : {Form::utf16le, Form::utf16be, Form::utf32le, Form::utf32be})
        for (const bool mark : {true, false})
        {
            const std::string bytes = encode(*text, form, mark);
            Json again;
            try
            {
                again = parse_json_body(bytes);
            }
            catch (const UserError& error)
            {
                throw PropertyFailure(std::string("the same text in another encoding fails: ") + error.what());
            }
            require(again == parsed, "the same text in another encoding reads the same");
        }
}

void update_listing_input(std::string_view data)
{
    if (data.empty())
        return;
    const InstallerKind kind = (data[0] & 1) ? InstallerKind::debian_package : InstallerKind::windows_setup;
    data.remove_prefix(1);
    // The outcome: the release, or the failure's message.
    const auto outcome = [kind](std::string_view listing) -> std::string {
        try
        {
            const Release release = parse_release(listing, kind);
            return release.version + " " + release.filename + " " + release.sha256;
        }
        catch (const UserError& error)
        {
            return std::string("failed: ") + error.what();
        }
    };
    const std::string parsed = outcome(data);
    if (!parsed.starts_with("failed: "))
    {
        const Release release = parse_release(data, kind);
        require(version_tuple(release.version) == version_tuple(release.version), "the version reads as a triple");
        require(release.filename == release_filename(release.version, kind), "the file name is the release's");
        require(release.sha256.size() == 64 &&
                    release.sha256.find_first_not_of("0123456789abcdef") == std::string::npos,
                "the digest is 64 lower-case hex digits");
        try
        {
            require(release.url() == std::string(ORIGIN) + "/downloads/" + release.filename,
                    "the installer is on the download site");
        }
        catch (const UserError& error)
        {
            throw PropertyFailure(std::string("a parsed release has no URL: ") + error.what());
        }
    }

    // The newest release does not depend on the order of the lines.
    std::string_view listing = data;
    if (listing.starts_with("\xEF\xBB\xBF"))
        listing.remove_prefix(3);
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start <= listing.size();)
    {
        const std::size_t end = std::min(listing.find('\n', start), listing.size());
        lines.push_back(listing.substr(start, end - start));
        start = end + 1;
    }
    std::string reversed;
    for (auto line = lines.rbegin(); line != lines.rend(); ++line)
    {
        std::string_view text = *line;
        if (text.ends_with('\r'))
            text.remove_suffix(1);
        reversed.append(text).append("\n");
    }
    // Among lines of the same newest version the first is taken, so when "1.01.0" and "1.1.0" both
    // name it, the order picks the text; the version and the digest stay the same.
    const auto newest = [kind](std::string_view text) -> std::string {
        try
        {
            const Release release = parse_release(text, kind);
            const auto [major, minor, patch] = version_tuple(release.version);
            return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) + " " +
                   release.sha256;
        }
        catch (const UserError& error)
        {
            return std::string("failed: ") + error.what();
        }
    };
    require(newest(reversed) == newest(data),
            "the lines in reverse order give " + newest(reversed) + ", not " + newest(data));
}

namespace
{

// Never linked, so it starts no job loop: it only reads the accounts answers it is handed.
struct CloudFixture
{
    fs::path folder;
    std::unique_ptr<CloudConnection> connection;

    CloudFixture()
    {
        char pattern[] = "/tmp/hopwatch-fuzz-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        folder = pattern;
        CloudOptions options;
        options.folder = folder;
        options.endpoint = {"https://cloud.invalid", {}};
        connection = std::make_unique<CloudConnection>(options);
    }

    ~CloudFixture()
    {
        connection.reset();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

CloudConnection& cloud_connection()
{
    static CloudFixture fixture;
    return *fixture.connection;
}

} // namespace

void cloud_answer_input(std::string_view data)
{
    if (data.size() < 2)
        return;
    const long code = 100 + (static_cast<unsigned char>(data[0]) * 256 + static_cast<unsigned char>(data[1])) % 500;
    data.remove_prefix(2);
    const std::size_t newline = data.find('\n');
    const std::string_view line = data.substr(0, newline);
    const std::string_view body = newline == std::string_view::npos ? std::string_view() : data.substr(newline + 1);

    const std::string reason = status_reason(line);
    require(line.find(reason) != std::string_view::npos, "the reason phrase is part of the status line");

    const bool success = code >= 200 && code < 300;
    Json answer;
    try
    {
        answer = cloud_answer(code, reason, body, "https://cloud.invalid");
    }
    catch (const AccountError& error)
    {
        require(error.status() == (success ? 0 : code), "the status of a failed answer");
        require(std::string_view(error.what()).size() > 0, "a failed answer has a message");
        const Json parsed = Json::parse(body, nullptr, false);
        if (!success && parsed.is_object() && parsed.contains("error") && parsed.at("error").is_string())
            require(error.what() == service_text(parsed.at("error").get<std::string>()),
                    "the service's own error is shown, on one bounded line");
        return;
    }
    require(success, "only a 2xx answer gives a result");
    require(Json::accept(body), "a result is the answer's JSON");

    PollingLevels levels;
    levels.connected(answer);
    levels.answered(answer);
    try
    {
        cloud_connection().apply_accounts_result("token", answer);
    }
    catch (const UserError&)
    {}
}

namespace
{

// Counts the nesting as the library's own parser reads it: its SAX parse keeps no recursion.
struct DepthCounter
{
    std::size_t depth = 0;
    std::size_t deepest = 0;

    bool open()
    {
        deepest = std::max(deepest, ++depth);
        return true;
    }
    bool close()
    {
        --depth;
        return true;
    }
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(Json::number_integer_t) { return true; }
    bool number_unsigned(Json::number_unsigned_t) { return true; }
    bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
    bool string(Json::string_t&) { return true; }
    bool binary(Json::binary_t&) { return true; }
    bool start_object(std::size_t) { return open(); }
    bool key(Json::string_t&) { return true; }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

} // namespace

void json_depth_input(std::string_view data)
{
    if (data.size() < 2)
        return;
    std::size_t levels = static_cast<unsigned char>(data[0]) * 256 + static_cast<unsigned char>(data[1]);
    data.remove_prefix(2);
    const std::size_t first = data.find('\0');
    const std::size_t second = first == std::string_view::npos ? first : data.find('\0', first + 1);
    const std::string_view opener = data.substr(0, first);
    const std::string_view middle =
        first == std::string_view::npos ? std::string_view() : data.substr(first + 1, second - first - 1);
    const std::string_view closer = second == std::string_view::npos ? std::string_view() : data.substr(second + 1);
    // Large enough for 60,000 levels, small enough to keep the runs fast.
    const std::size_t per_level = opener.size() + closer.size();
    if (per_level > 0)
        levels = std::min(levels, (std::size_t{1} << 18) / per_level);
    std::string text;
    text.reserve(levels * per_level + middle.size());
    for (std::size_t i = 0; i < levels; ++i)
        text += opener;
    text += middle;
    for (std::size_t i = 0; i < levels; ++i)
        text += closer;

    DepthCounter counter;
    const bool valid = Json::sax_parse(text, &counter);
    const bool acceptable = valid && counter.deepest <= JSON_MAX_DEPTH;
    require(json_nesting_depth(text) == std::min(counter.deepest, JSON_MAX_DEPTH + 1) || !valid,
            "the scan counts the depth the parser reads");

    const Json parsed = parse_json_or_discarded(text);
    require(parsed.is_discarded() != acceptable, "accepted exactly when valid and not too deep");
    bool thrown = false;
    try
    {
        require(parse_json(text) == parsed, "both forms read the same value");
    }
    catch (const Json::exception&)
    {
        thrown = true;
    }
    require(thrown != acceptable, "parse_json fails exactly when the other form discards");

    // The edges: a request body and a cloud service's answer.
    try
    {
        const Json body = parse_json_body(text);
        require(json_nesting_depth(body.dump()) <= JSON_MAX_DEPTH, "a request body is never deeper than the limit");
        const Json copy = body;
        require(copy == body, "a request body copies");
    }
    catch (const UserError&)
    {
    }
    try
    {
        const Json answer = cloud_answer(200, "OK", text, "https://cloud.invalid");
        require(acceptable && answer == parsed, "only an acceptable answer is a result");
    }
    catch (const AccountError&)
    {
        require(!acceptable, "an acceptable answer is a result");
    }
}

} // namespace hopwatch::fuzz
