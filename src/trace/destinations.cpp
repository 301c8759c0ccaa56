/*
 * Turns what a user typed into a list of host and port pairs without duplicates, in the order of
 * first mention. Text is cut at commas and line ends; each piece is tried as a whole IP address
 * first and then as a URL or a host with an optional port, and the result is put into one
 * canonical spelling so that equal hosts compare equal. Names that a resolver would read as a
 * number are refused. A second, faster route accepts the plain cases without exceptions and has to
 * agree with the full one. The last functions regroup finished lists by host.
 */
#include "trace/destinations.h"

#include "common/hex.h"
#include "common/user_error.h"
#include "common/utf8.h"
#include "platform/idna.h"
#include "trace/white_space.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory_resource>
#include <unordered_map>
#include <unordered_set>

namespace hopwatch
{

namespace
{

const char* const PORTS_MESSAGE = "TCP ports must be numbers from 1 to 65535, separated by commas.";
const char* const INVALID_HOSTNAME = "Invalid hostname.";

// Compared directly because std::isdigit is undefined for negative values, which bytes above 0x7F
// have where char is signed.
bool is_ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Changes A-Z only, whatever the locale, so the bytes of multi-byte UTF-8 characters stay intact
// and the text can still be decoded afterwards.
std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

bool is_ascii(std::string_view text)
{
    // Without the cast a signed char above 0x7F would be negative and pass as ASCII.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Returns views into `text`, which must outlive them. There is one part more than there are
// separators: "a,,b" gives "a", "" and "b", and empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;)
    {
        const std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos)
        {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// Calls `visit` with each part between separators, empty ones included, until it returns false.
// Host names are checked without allocating: a long list holds many of them.
template <typename Visit> bool all_parts(std::string_view text, char separator, Visit visit)
{
    for (;;)
    {
        const std::size_t end = text.find(separator);
        // At the last part end is npos, and substr then takes all that remains. A trailing
        // separator leads to a final visit with an empty part.
        if (!visit(text.substr(0, end)))
            return false;
        if (end == std::string_view::npos)
            return true;
        text.remove_prefix(end + 1);
    }
}

// Four decimal parts of 1-3 digits, each 0-255, no leading zeros.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text)
{
    if (!is_ipv4_literal(text))
        return std::nullopt;
    const auto parts = split(text, '.');
    if (parts.size() != 4)
        return std::nullopt;
    std::array<std::uint8_t, 4> bytes{};
    for (std::size_t i = 0; i < 4; ++i)
    {
        const auto part = parts[i];
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), is_ascii_digit))
            return std::nullopt;
        // Some resolvers read a leading zero as octal, so 010 would be ambiguous. A single "0" is
        // fine.
        if (part.size() > 1 && part[0] == '0')
            return std::nullopt;
        int value = 0;
        for (char c : part)
            value = value * 10 + (c - '0');
        if (value > 255)
            return std::nullopt;
        bytes[i] = static_cast<std::uint8_t>(value);
    }
    return bytes;
}

// RFC 4291 text: hex groups, one "::", an optional dotted IPv4 tail.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view text)
{
    // Groups before and after the "::" are gathered apart, because how many zeros lie between them
    // is known only once both sides are counted.
    std::vector<std::uint16_t> head;
    std::vector<std::uint16_t> tail;
    bool compressed = false;

    const std::size_t gap = text.find("::");
    std::string_view before = text;
    std::string_view after;
    if (gap != std::string_view::npos)
    {
        compressed = true;
        before = text.substr(0, gap);
        after = text.substr(gap + 2);
        // Overlapping colons are caught later: in "1:::2" the part after the gap is ":2", whose
        // first group is empty and refused.
        if (after.find("::") != std::string_view::npos)
            return std::nullopt;
    }

    // `last` allows the dotted tail in the final group of the whole address.
    const auto read_groups = [](std::string_view part, bool last, std::vector<std::uint16_t>& out) {
        // Nothing on one side of "::" is normal, as in "::1". Wholly empty text passes here too,
        // but fails the count of eight below.
        if (part.empty())
            return true;
        const auto groups = split(part, ':');
        for (std::size_t i = 0; i < groups.size(); ++i)
        {
            const auto group = groups[i];
            if (last && i + 1 == groups.size() && group.find('.') != std::string_view::npos)
            {
                const auto v4 = parse_ipv4(group);
                if (!v4)
                    return false;
                out.push_back(static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]));
                out.push_back(static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]));
                continue;
            }
            // Four digits at most also keep the value within 16 bits.
            if (group.empty() || group.size() > 4)
                return false;
            unsigned value = 0;
            for (char c : group)
            {
                const int digit = hex_value(c);
                if (digit < 0)
                    return false;
                value = value * 16 + static_cast<unsigned>(digit);
            }
            out.push_back(static_cast<std::uint16_t>(value));
        }
        return true;
    };

    if (!read_groups(before, !compressed, head) || !read_groups(after, true, tail))
        return std::nullopt;

    const std::size_t count = head.size() + tail.size();
    // "::" has to stand for at least one group, so at most seven may be written out; without it
    // all eight are required.
    if (compressed ? count > 7 : count != 8)
        return std::nullopt;

    // Starts as zeros, so only the ends are filled: 1::2 puts 1 in the first place and 2 in the
    // last.
    std::array<std::uint16_t, 8> groups{};
    std::copy(head.begin(), head.end(), groups.begin());
    std::copy(tail.begin(), tail.end(), groups.end() - static_cast<std::ptrdiff_t>(tail.size()));
    return groups;
}

// RFC 5952 section 4.
std::string format_ipv6(const std::array<std::uint16_t, 8>& groups)
{
    // Starting with length 1 leaves a single zero group unshortened, and the strict comparison
    // below keeps the first of two equally long runs. For 1:0:0:2:0:0:0:3 the run at index 4 with
    // length 3 wins, which gives 1:0:0:2::3. With no run to shorten, best_start stays -1 and
    // matches no index.
    int best_start = -1;
    int best_length = 1;
    for (int i = 0; i < 8;)
    {
        if (groups[static_cast<std::size_t>(i)] != 0)
        {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[static_cast<std::size_t>(j)] == 0)
            ++j;
        if (j - i > best_length)
        {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }

    std::string out;
    char buffer[8];
    for (int i = 0; i < 8; ++i)
    {
        if (i == best_start)
        {
            out += "::";
            // One less than the run, since the loop adds the last step itself.
            i += best_length - 1;
            continue;
        }
        // No colon at the very start, nor after "::", which already separates.
        if (!out.empty() && out.back() != ':')
            out += ':';
        const int written = std::snprintf(buffer, sizeof buffer, "%x", groups[static_cast<std::size_t>(i)]);
        out.append(buffer, static_cast<std::size_t>(written));
    }
    return out;
}

// RFC 6874's unreserved characters; they cover interface names and numeric zone ids.
bool is_valid_zone(std::string_view zone)
{
    return !zone.empty() && std::all_of(zone.begin(), zone.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '-' || c == '.' ||
               c == '_' || c == '~';
    });
}

std::string json_piece_text(const Json& item)
{
    if (item.is_string())
        return item.get<std::string>();
    if (item.is_number_integer())
        return std::to_string(item.get<std::int64_t>());
    if (item.is_number_unsigned())
        return std::to_string(item.get<std::uint64_t>());
    // Other kinds come back as their JSON text, such as 80.5, true or null, and fail the digit
    // check in parse_ports.
    return item.dump();
}

// The piece as a quoted literal: single quotes unless only a single quote occurs inside.
std::string quote_piece(std::string_view piece)
{
    const bool has_single = piece.find('\'') != std::string_view::npos;
    const bool has_double = piece.find('"') != std::string_view::npos;
    // it's is written "it's" without escapes; when both kinds of quote occur, single quotes
    // enclose the text and the inner ones get a backslash.
    const char quote = has_single && !has_double ? '"' : '\'';

    const auto hex_escape = [](std::string& out, unsigned value) {
        char buffer[8];
        const int written = std::snprintf(buffer, sizeof buffer, "\\x%02x", value & 0xFF);
        out.append(buffer, static_cast<std::size_t>(written));
    };

    std::string out(1, quote);
    std::size_t i = 0;
    while (i < piece.size())
    {
        const auto byte = static_cast<unsigned char>(piece[i]);
        if (byte < 0x80)
        {
            const char c = static_cast<char>(byte);
            if (c == '\\')
                out += "\\\\";
            else if (c == quote)
                out += std::string{'\\', c};
            else if (c == '\t')
                out += "\\t";
            else if (c == '\r')
                out += "\\r";
            else if (c == '\n')
                out += "\\n";
            else if (byte < 0x20 || byte == 0x7F)
                hex_escape(out, byte);
            else
                out += c;
            ++i;
            continue;
        }
        // The lead byte tells how long the character should be. A continuation byte without a lead
        // gets length 1 and is tried alone.
        const std::size_t len = (byte & 0xE0) == 0xC0 ? 2 : (byte & 0xF0) == 0xE0 ? 3 : (byte & 0xF8) == 0xF0 ? 4 : 1;
        // A character cut off by the end of the piece counts as undecodable, so its bytes are
        // escaped one by one.
        const auto decoded = i + len <= piece.size() ? decode_utf8(piece.substr(i, len)) : std::nullopt;
        if (!decoded || decoded->size() != 1)
        {
            hex_escape(out, byte); // a stray byte stays visible without breaking the message's UTF-8
            ++i;
            continue;
        }
        const char32_t cp = (*decoded)[0];
        // These are control characters although they take two bytes in UTF-8; U+0085 becomes the
        // single escape \x85.
        if (cp >= 0x80 && cp <= 0x9F)
            hex_escape(out, cp);
        else
            out.append(piece.substr(i, len));
        i += len;
    }
    out += quote;
    return out;
}

// Carries a reason without the piece it belongs to. parse_targets catches it, adds the quoted
// piece and throws a UserError, so it must not be thrown on a path that skips that handler. It is
// not derived from std::exception.
struct PieceError
{
    std::string reason;
};

// What ToASCII asks of an ASCII host: no empty label but a last one, none longer than 63.
bool ascii_labels_fit(std::string_view rest)
{
    // In "a..b" the first dot is at 1, and the rest ".b" then has its dot at 0, which is refused.
    // Empty text passes and is left to the later host check.
    for (std::size_t dot = rest.find('.'); dot != std::string_view::npos; dot = rest.find('.'))
    {
        if (dot == 0 || dot > 63)
            return false;
        rest.remove_prefix(dot + 1);
    }
    return rest.size() < 64;
}

// IDNA 2003 ToASCII label by label; U+3002, U+FF0E and U+FF61 separate labels like the dot.
std::string to_ascii_host(const std::string& host)
{
    if (is_ascii(host))
    {
        if (!ascii_labels_fit(host))
            throw PieceError{INVALID_HOSTNAME};
        return host;
    }

    const auto code_points = decode_utf8(host);
    if (!code_points)
        throw PieceError{"The host name is not valid UTF-8."};

    // Begins with one empty label so that back() is valid for the first character.
    std::vector<std::u32string> labels(1);
    for (char32_t cp : *code_points)
    {
        if (cp == U'.' || cp == 0x3002 || cp == 0xFF0E || cp == 0xFF61)
            labels.emplace_back();
        else
            labels.back().push_back(cp);
    }
    // The empty label after a final dot is taken off before the loop, which refuses empty labels,
    // and the dot is put back at the end. A host that is only U+3002 still leaves one empty label
    // and fails.
    const bool trailing_dot = labels.size() > 1 && labels.back().empty();
    if (trailing_dot)
        labels.pop_back();

    std::string out;
    for (const auto& label : labels)
    {
        if (label.empty())
            throw PieceError{INVALID_HOSTNAME};
        std::string ascii;
        const platform::IdnaStatus status = platform::label_to_ascii(label, ascii);
        if (status == platform::IdnaStatus::too_long)
            throw PieceError{"A label of the internationalized host name is too long."};
        if (status != platform::IdnaStatus::ok)
            throw PieceError{"The internationalized host name cannot be converted to ASCII."};
        if (!out.empty())
            out += '.';
        out += ascii;
    }
    if (trailing_dot)
        out += '.';
    return out;
}

// Expects lower-case text: A-Z is refused. The length limit is checked before the trailing dots
// are stripped, so they count towards it. A host of dots alone becomes empty and fails on its one
// empty label.
bool is_valid_hostname(std::string_view host)
{
    if (host.empty() || host.size() > 253)
        return false;
    while (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    return all_parts(host, '.', [](std::string_view label) {
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        return std::all_of(label.begin(), label.end(),
                           [](char c) { return (c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '-'; });
    });
}

// One part of an inet_aton address: decimal, octal after a leading 0, hexadecimal after 0x; nullopt
// where the C library stops reading. Values above 32 bits are refused there too.
std::optional<std::uint64_t> inet_aton_part(std::string_view part)
{
    if (part.empty() || !is_ascii_digit(part.front()))
        return std::nullopt;
    unsigned base = 10;
    // A digit has to follow the 0x. "0x" alone goes to the octal branch, where x is no digit; "08"
    // fails there as well because 8 is not below the base, while "0" is simply zero.
    if (part.size() > 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X') && hex_value(part[2]) >= 0)
    {
        base = 16;
        part.remove_prefix(2);
    }
    else if (part[0] == '0')
    {
        base = 8;
    }
    std::uint64_t value = 0;
    for (char c : part)
    {
        const int digit = hex_value(c);
        if (digit < 0 || static_cast<unsigned>(digit) >= base)
            return std::nullopt;
        value = value * base + static_cast<unsigned>(digit);
        // Checked after each digit, so the 64-bit value cannot wrap however long the part is.
        if (value > 0xFFFFFFFF)
            return std::nullopt;
    }
    return value;
}

// Text that the C library's inet_aton reads as an address (127.1, 0x7f.0.0.1, 2130706433, 010.0.0.1):
// one to four parts, the last one filling the remaining bytes.
bool reads_as_inet_aton(std::string_view text)
{
    const auto count = static_cast<std::size_t>(std::count(text.begin(), text.end(), '.')) + 1;
    if (count > 4)
        return false;
    std::size_t i = 0;
    return all_parts(text, '.', [&](std::string_view part) {
        const auto value = inet_aton_part(part);
        // Every part but the last is one byte; the last may fill what is left. In 127.1 the second
        // part may go up to 0xFFFFFF, and a lone 2130706433 may use all 32 bits. With at most four
        // parts the shift stays at 24 or less.
        const std::uint64_t limit = i + 1 < count ? 0xFF : 0xFFFFFFFFu >> (8 * i);
        ++i;
        return value && *value <= limit;
    });
}

// Digit labels only, or text that inet_aton reads as an address: resolvers and traceroute take such
// a name as an address, often another one than the text seems to name (010.0.0.1 is 8.0.0.1).
bool is_numeric_host(std::string_view host)
{
    while (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    const bool all_digits = all_parts(host, '.', [](std::string_view label) {
        return !label.empty() && std::all_of(label.begin(), label.end(), is_ascii_digit);
    });
    return all_digits || reads_as_inet_aton(host);
}

// The bytes of a plain host name, by kind; 0 for any other.
constexpr unsigned char HOST_CHAR = 1;
constexpr unsigned char ADDRESS_CHAR = 2; // what inet_aton reads besides the dot: digits, a-f, x
constexpr unsigned char UPPER_CHAR = 4;
// Filled at compile time, so checking a byte costs one lookup. "B" gets all three kinds (1 + 2 + 4
// = 7), "g" and "-" only the first. The dot has no kind; check_plain_host handles it before
// looking here.
constexpr std::array<unsigned char, 256> PLAIN_HOST_CHARS = [] {
    std::array<unsigned char, 256> kinds{};
    for (int c = 0; c < 256; ++c)
    {
        const bool upper = c >= 'A' && c <= 'Z';
        const int lower = upper ? c - 'A' + 'a' : c;
        const bool digit = lower >= '0' && lower <= '9';
        if (!digit && !(lower >= 'a' && lower <= 'z') && lower != '-')
            continue;
        const bool address = digit || (lower >= 'a' && lower <= 'f') || lower == 'x';
        kinds[static_cast<std::size_t>(c)] =
            static_cast<unsigned char>(HOST_CHAR | (address ? ADDRESS_CHAR : 0) | (upper ? UPPER_CHAR : 0));
    }
    return kinds;
}();

// mixed_case means at least one capital letter, so a name all in capitals belongs to it too.
enum class PlainHost
{
    invalid,
    lower_case,
    mixed_case,
};

// What parse_url_piece makes of a host name or IPv4 address without port, in one pass and without a
// copy: letters, digits, '-' and '.'; labels of 1-63 characters that neither start nor end with
// '-', only the last one empty (a trailing dot), at most 253 characters; no name that a resolver
// reads as an address. An IPv4 literal passes the label rules too.
PlainHost check_plain_host(std::string_view host)
{
    if (host.empty() || host.size() > 253)
        return PlainHost::invalid;
    // Starts with the one bit of interest and loses it at the first byte that no numeric address
    // could hold. Most names, like example.com with its l, thus skip the slower numeric check;
    // dead.cafe keeps the bit and is then found not to be a number.
    unsigned char in_every = ADDRESS_CHAR; // the kinds every byte but the dots has
    unsigned char in_any = 0;              // the kinds some byte has
    std::size_t label_start = 0;
    const auto label_fits = [&](std::size_t end) {
        const std::size_t length = end - label_start;
        // The zero test comes first so that the first and last characters are read only when there
        // are any.
        return length <= 63 && (length == 0 || (host[label_start] != '-' && host[end - 1] != '-'));
    };
    for (std::size_t i = 0; i < host.size(); ++i)
    {
        if (host[i] == '.')
        {
            // An empty label before a dot is refused here, which leaves the text after the last
            // dot as the only part that may be empty.
            if (i == label_start || !label_fits(i))
                return PlainHost::invalid;
            label_start = i + 1;
            continue;
        }
        const unsigned char kind = PLAIN_HOST_CHARS[static_cast<unsigned char>(host[i])];
        if (kind == 0)
            return PlainHost::invalid;
        in_every &= kind;
        in_any |= kind;
    }
    if (!label_fits(host.size()))
        return PlainHost::invalid;
    // Both checks read letters in either case.
    if ((in_every & ADDRESS_CHAR) && !is_ipv4_literal(host) && is_numeric_host(host))
        return PlainHost::invalid;
    return (in_any & UPPER_CHAR) ? PlainHost::mixed_case : PlainHost::lower_case;
}

struct PieceTarget
{
    std::string host;
    std::optional<std::vector<int>> ports; // an explicit port replaces the default list
};

// A piece that is not a whole IP literal, read as a URL or a bare authority.
PieceTarget parse_url_piece(std::string_view piece)
{
    std::string_view rest = piece;
    if (const auto scheme_end = piece.find("://"); scheme_end != std::string_view::npos)
        rest = piece.substr(scheme_end + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));

    // Only the authority is searched, so an @ in a path or query does no harm.
    if (authority.find('@') != std::string_view::npos)
        throw PieceError{"Credentials in URLs are not supported."};

    std::string_view host;
    std::string_view port;
    bool has_port = false;
    bool bracketed = false;
    if (!authority.empty() && authority.front() == '[')
    {
        bracketed = true;
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            throw PieceError{"The brackets around the address are not balanced."};
        // For [::1]:80 the bracket closes at 4, so the host is the three characters "::1" and
        // ":80" remains.
        host = authority.substr(1, close - 1);
        // The colon test refuses an IPv4 address in brackets, which canonical_ip alone would
        // accept.
        if (host.find('[') != std::string_view::npos || !canonical_ip(host) || host.find(':') == std::string_view::npos)
            throw PieceError{"Only an IPv6 address may stand between brackets."};
        const auto after = authority.substr(close + 1);
        if (!after.empty())
        {
            if (after.front() != ':')
                throw PieceError{"Only a port may follow the bracketed address."};
            has_port = true;
            port = after.substr(1);
        }
    }
    else
    {
        if (authority.find_first_of("[]") != std::string_view::npos)
            throw PieceError{"The brackets around the address are not balanced."};
        // Cut at the first colon; in a:1:2 the port text is "1:2" and fails the digit check. An
        // unbracketed IPv6 address is recognized by parse_targets before it gets here.
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos)
        {
            has_port = true;
            port = authority.substr(colon + 1);
        }
    }

    PieceTarget target;
    // An empty port, as in "host:", counts as none, and the default ports apply.
    if (has_port && !port.empty())
    {
        if (!std::all_of(port.begin(), port.end(), is_ascii_digit))
            throw PieceError{"The port must be a number."};
        long value = 0;
        for (char c : port)
        {
            value = value * 10 + (c - '0');
            // Inside the loop, so the value stays below 655,360 even for a very long row of
            // digits.
            if (value > 65535)
                throw PieceError{"The port must not exceed 65535."};
        }
        try
        {
            // Refuses port 0. Its UserError is turned into a PieceError so that the final message
            // names the piece as well.
            target.ports = parse_ports(static_cast<int>(value));
        }
        catch (const UserError& error)
        {
            throw PieceError{error.what()};
        }
    }

    // A bracketed address is checked already; name conversion would refuse a zone whose dots
    // leave an empty label (a..b), which the same address without brackets keeps.
    std::string name = bracketed ? ascii_lower(host) : ascii_lower(to_ascii_host(ascii_lower(host)));
    if (auto ip = canonical_ip(name))
        target.host = std::move(*ip);
    else if (!is_numeric_host(name) && is_valid_hostname(name))
        target.host = std::move(name);
    else
        throw PieceError{INVALID_HOSTNAME};
    return target;
}

} // namespace

std::optional<std::string> canonical_ip(std::string_view text)
{
    if (text.find(':') == std::string_view::npos)
    {
        if (!parse_ipv4(text))
            return std::nullopt;
        // The accepted IPv4 form has just one spelling per address, so the text is already
        // canonical.
        return std::string(text);
    }
    std::string_view zone;
    bool has_zone = false;
    // The zone is taken off before the groups are read and put back as written, without a change
    // of case: FE80::1%eth0 becomes fe80::1%eth0.
    if (const auto percent = text.find('%'); percent != std::string_view::npos)
    {
        has_zone = true;
        zone = text.substr(percent + 1);
        text = text.substr(0, percent);
        if (!is_valid_zone(zone))
            return std::nullopt;
    }
    const auto groups = parse_ipv6(text);
    if (!groups)
        return std::nullopt;
    std::string out = format_ipv6(*groups);
    if (has_zone)
    {
        out += '%';
        out.append(zone);
    }
    return out;
}

// Takes a number, a comma-separated text or an array, and returns the ports in their first order
// without repeats; 80, "80,443" and [80,"443"] all work. Items of an array are not split again, so
// ["80,443"] is refused.
std::vector<int> parse_ports(const Json& value)
{
    std::vector<std::string> pieces;
    if (value.is_array())
    {
        for (const auto& item : value)
            pieces.push_back(json_piece_text(item));
    }
    else
    {
        const std::string text = json_piece_text(value);
        for (const auto piece : split(text, ','))
            pieces.emplace_back(piece);
    }

    std::vector<int> ports;
    std::unordered_set<int> seen;
    for (const auto& raw : pieces)
    {
        const auto piece = trim_white_space(raw);
        // The limit of five characters keeps the sum at 99999 or less, so the range test can
        // follow the loop. An empty piece, as in "80,,443", is an error and is not skipped.
        if (piece.empty() || piece.size() > 5 || !std::all_of(piece.begin(), piece.end(), is_ascii_digit))
            throw UserError(PORTS_MESSAGE);
        int port = 0;
        for (char c : piece)
            port = port * 10 + (c - '0');
        if (port < 1 || port > 65535)
            throw UserError(PORTS_MESSAGE);
        if (seen.insert(port).second)
            ports.push_back(port);
    }
    // Reached with an empty array only, since text yields at least one piece.
    if (ports.empty())
        throw UserError("Enter at least one TCP port.");
    return ports;
}

// An empty result does not mean that the text is wrong, only that this route does not take it:
// URLs, IPv6 addresses, international names and surrounding white space are left to parse_targets,
// which also supplies the error messages.
std::optional<Destination> parse_plain_target(std::string_view text, int default_port)
{
    // The path through parse_targets and parse_url_piece for a lone name or IPv4 address with an
    // optional port, minus the lists, maps and copies that only many pieces need.
    if (default_port < 1 || default_port > 65535)
        return std::nullopt;
    const std::size_t colon = text.find(':');
    const std::string_view host = text.substr(0, colon);
    int port = default_port;
    if (colon != std::string_view::npos)
    {
        const std::string_view digits = text.substr(colon + 1);
        // "host:" is turned down here although the full parser reads it as a host without port.
        if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), is_ascii_digit))
            return std::nullopt;
        port = 0;
        for (char c : digits)
            port = port * 10 + (c - '0');
        if (port < 1 || port > 65535)
            return std::nullopt;
    }
    const PlainHost kind = check_plain_host(host);
    if (kind == PlainHost::invalid)
        return std::nullopt;
    Destination target{std::string(host), port};
    if (kind == PlainHost::mixed_case)
        for (char& c : target.host)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
    return target;
}

// True for text that parse_plain_target would keep as its host without changing a letter.
bool is_canonical_plain_host(std::string_view text)
{
    return check_plain_host(text) == PlainHost::lower_case;
}

std::vector<Destination> parse_targets(std::string_view text, const Json& default_port)
{
    // Read first, so bad default ports are reported before any bad target, even when each target
    // names its own port.
    const std::vector<int> default_ports = parse_ports(default_port);

    std::vector<Destination> destinations;
    // Each host gets a number; a (number, port) key marks a pair already listed. The arena spares
    // the allocator one call per node of a list of many thousand names.
    std::pmr::monotonic_buffer_resource arena;
    std::pmr::unordered_map<std::pmr::string, std::uint64_t> host_numbers(&arena);
    std::pmr::unordered_set<std::uint64_t> pairs(&arena);
    const auto separators =
        static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return c == ',' || c == '\n'; }));
    // Upper bounds: there are no more pieces than separators plus one, and a piece adds its one
    // explicit port or the default ones. Growing later would waste memory, because the arena,
    // declared before its containers so that it outlives them, frees nothing until the end.
    host_numbers.reserve(separators + 1);
    pairs.reserve((separators + 1) * default_ports.size());
    const auto add = [&](const std::string& host, const std::vector<int>& ports) {
        // The size is taken before the insertion, so new hosts are numbered 0, 1, 2 and so on,
        // while a known host keeps its number.
        const std::uint64_t number =
            host_numbers.try_emplace(std::pmr::string(host, &arena), host_numbers.size()).first->second;
        // A checked port fits in the low 16 bits, so keys cannot collide: host 3 with port 443
        // gives 3 * 65536 + 443 = 197051.
        for (int port : ports)
            if (pairs.insert(number << 16 | static_cast<std::uint64_t>(port)).second)
                destinations.push_back({host, port});
    };

    std::size_t start = 0;
    // The final piece sets start to size + 1, which ends the loop. Empty text runs once with an
    // empty piece and then meets the error at the end.
    while (start <= text.size())
    {
        std::size_t end = start;
        while (end < text.size() && text[end] != ',' && text[end] != '\n')
            ++end;
        const std::string_view piece = trim_white_space(text.substr(start, end - start));
        start = end + 1;
        if (piece.empty())
            continue;

        // Has to come before the URL reading, which would cut an IPv6 address at its first colon
        // and take the rest for a port.
        if (const auto ip = canonical_ip(piece))
        {
            add(*ip, default_ports);
            continue;
        }

        PieceTarget target;
        // The first bad piece ends the whole call; no partial list is returned.
        try
        {
            target = parse_url_piece(piece);
        }
        catch (const PieceError& error)
        {
            throw UserError("Invalid target " + quote_piece(piece) + ": " + error.reason);
        }
        add(target.host, target.ports ? *target.ports : default_ports);
    }

    if (destinations.empty())
        throw UserError("Enter at least one IP address, hostname, or URL.");
    return destinations;
}

// Groups stand in the order in which their hosts first appear, with repeated ports dropped: a:80,
// b:80, a:443, a:80 gives a with 80 and 443, then b with 80.
std::vector<HostPorts> group_by_host(const std::vector<Destination>& destinations)
{
    std::vector<HostPorts> groups;
    groups.reserve(destinations.size());
    // Views into `destinations`, which stays put during the call.
    std::pmr::monotonic_buffer_resource arena;
    std::pmr::unordered_map<std::string_view, std::size_t> group_of(&arena);
    std::pmr::unordered_set<std::uint64_t> pairs(&arena);
    group_of.reserve(destinations.size());
    pairs.reserve(destinations.size());
    for (const Destination& destination : destinations)
    {
        // The stored value is the host's index in groups; an index stays valid while the vector
        // grows.
        const auto [entry, inserted] = group_of.try_emplace(destination.host, groups.size());
        if (inserted)
            groups.push_back({destination.host, {}});
        // Ports are not range-checked here, so each gets 32 bits, and the unsigned cast keeps a
        // negative one from spilling into the index.
        const auto key = static_cast<std::uint64_t>(entry->second) << 32 | static_cast<std::uint32_t>(destination.port);
        if (pairs.insert(key).second)
            groups[entry->second].ports.push_back(destination.port);
    }
    return groups;
}

std::vector<std::string> unique_hosts(const std::vector<Destination>& destinations)
{
    std::vector<std::string> hosts;
    std::pmr::monotonic_buffer_resource arena;
    std::pmr::unordered_set<std::string_view> seen(&arena);
    seen.reserve(destinations.size());
    for (const Destination& destination : destinations)
        if (seen.insert(destination.host).second)
            hosts.push_back(destination.host);
    return hosts;
}

} // namespace hopwatch
