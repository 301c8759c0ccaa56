#include "trace/report_files.h"

#include "common/user_error.h"
#include "common/utf8.h"
#include "platform/memory.h"
#include "settings/option_flags.h"
#include "trace/destinations.h"
#include "trace/white_space.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace hopwatch
{

namespace
{

bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

bool is_ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}

// `text` equals `lower` once its ASCII letters are lower-cased.
bool equals_ascii_lower(std::string_view text, std::string_view lower)
{
    if (text.size() != lower.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lower[i])
            return false;
    }
    return true;
}

std::size_t leading_hyphens(std::string_view line)
{
    return std::min(line.find_first_not_of('-'), line.size());
}

std::size_t trailing_hyphens(std::string_view line)
{
    const std::size_t last = line.find_last_not_of('-');
    return last == std::string_view::npos ? line.size() : line.size() - last - 1;
}

// "--{title} — IPv4 {a.b.c.d}--": the title and the address text, else nullopt.
struct AllAnswersHeading
{
    std::string_view title;
    std::string_view address;
};

std::optional<AllAnswersHeading> all_answers_heading(std::string_view line)
{
    const std::size_t lead = leading_hyphens(line);
    const std::size_t trail = trailing_hyphens(line);
    if (lead < 2 || trail < 2 || lead == line.size())
        return std::nullopt;
    std::string_view rest = line.substr(lead, line.size() - lead - trail);

    // Four groups of digits separated by dots, read from the end.
    std::size_t pos = rest.size();
    for (int group = 0; group < 4; ++group)
    {
        const std::size_t end = pos;
        while (pos > 0 && is_ascii_digit(rest[pos - 1]))
            --pos;
        if (pos == end)
            return std::nullopt;
        if (group < 3)
        {
            if (pos == 0 || rest[pos - 1] != '.')
                return std::nullopt;
            --pos;
        }
    }
    const std::string_view address = rest.substr(pos);
    rest = rest.substr(0, pos);

    const auto skip_white_space_back = [&rest] {
        std::size_t count = 0;
        while (const std::size_t n = white_space_before_end(rest))
        {
            rest.remove_suffix(n);
            ++count;
        }
        return count > 0;
    };
    if (!skip_white_space_back())
        return std::nullopt;
    if (rest.size() < 4 || rest.substr(rest.size() - 4) != "IPv4")
        return std::nullopt;
    rest.remove_suffix(4);
    if (!skip_white_space_back())
        return std::nullopt;
    if (!rest.empty() && rest.back() == '-')
        rest.remove_suffix(1);
    else if (rest.size() >= 3 && (rest.substr(rest.size() - 3) == "\u2013" || rest.substr(rest.size() - 3) == "\u2014"))
        rest.remove_suffix(3);
    else
        return std::nullopt;
    if (!skip_white_space_back() || rest.empty())
        return std::nullopt;
    return AllAnswersHeading{rest, address};
}

bool is_other_heading(std::string_view line)
{
    const std::size_t lead = leading_hyphens(line);
    return lead >= 2 && lead < line.size() && trailing_hyphens(line) >= 2;
}

// Hosts in first-seen order, each once, with their ports. Laid out flat, and names that stand in
// the report as they are point into it: a 16 MiB report can name hundreds of thousands of hosts,
// and an allocation or a copy per host would cost more than the text.
class HostList
{
public:
    struct Host
    {
        const char* name = nullptr;
        std::uint32_t length = 0;
        std::int32_t first_port = -1; // index in `ports_`, -1 for none
    };

    // `text` must outlive the list. Sized for the most hosts the text can hold; untouched room costs
    // address space only.
    explicit HostList(std::string_view text) : text_(text)
    {
        hosts_.reserve(text.size() / 8 + 1);
        platform::advise_large_pages(hosts_.data(), hosts_.capacity() * sizeof(Host));
    }

    // `name` is the host as parsed, `source` the report's text it was parsed from (or empty). Hosts
    // join a few at a time: the table slot of each is fetched from memory while the lines after it
    // are read, instead of the parse waiting for each slot in turn. A name the report spells as it
    // is stays a view into the text.
    void add(std::string_view name, std::string_view source, std::optional<int> port)
    {
        Pending& pending = pending_[pending_count_++];
        const bool from_text =
            source.data() >= text_.data() && source.data() + source.size() <= text_.data() + text_.size();
        if (from_text && !source.empty())
            read_up_to_ = static_cast<std::size_t>(source.data() + source.size() - text_.data());
        pending.in_text = from_text && source == name;
        if (pending.in_text)
        {
            pending.name = source;
        }
        else
        {
            pending.owned = name;
            pending.name = pending.owned;
        }
        pending.port = port;
        pending.hash = hash_of(pending.name);
#if defined(__GNUC__)
        if (slots_.size() > 0)
            __builtin_prefetch(&slots_[pending.hash & (slots_.size() - 1)]);
#endif
        if (pending_count_ == pending_.size())
            add_pending();
    }

    // Adds what waits and frees the lookup table once no host is added any more.
    void finish()
    {
        add_pending();
        slots_ = {};
    }

    const std::vector<Host>& hosts() const
    {
        return hosts_;
    }
    bool empty() const
    {
        return hosts_.empty();
    }
    static std::string_view name(const Host& host)
    {
        return {host.name, host.length};
    }
    std::size_t name_bytes() const
    {
        return name_bytes_;
    }

    // Calls `visit` with each of the host's ports in the order they were added.
    template <typename Visit> void for_each_port(const Host& host, Visit visit) const
    {
        for (std::int32_t at = host.first_port; at >= 0; at = ports_[static_cast<std::size_t>(at)].next)
            visit(ports_[static_cast<std::size_t>(at)].port);
    }

private:
    struct Port
    {
        int port;
        std::int32_t next;
    };

    // A slot keeps the name's hash beside the host number, so a probe that meets another host
    // rarely has to look at that host's name, and growing never hashes a name again: with
    // hundreds of thousands of hosts each such look is a cache miss.
    struct Slot
    {
        std::uint32_t entry = 0; // host index + 1, 0 when free
        std::uint32_t hash = 0;
    };

    // Fresh zeroed pages are free slots already, and go back to the system at `finish`.
    struct SlotTable
    {
        platform::ZeroedPages pages;
        std::size_t count = 0;

        SlotTable() = default;
        explicit SlotTable(std::size_t size) : pages(size * sizeof(Slot)), count(size) {}
        std::size_t size() const { return count; }
        Slot* begin() const { return static_cast<Slot*>(pages.data()); }
        Slot* end() const { return begin() + count; }
        Slot& operator[](std::size_t at) const { return begin()[at]; }
    };

    // Eight bytes at a time, each mixed in by one multiplication: host names are short, and
    // std::hash's general-purpose mixing costs more than the rest of a lookup.
    static std::uint32_t hash_of(std::string_view name)
    {
        constexpr std::uint64_t MULTIPLIER = 0x9E3779B97F4A7C15U;
        const auto mix = [](std::uint64_t hash, std::uint64_t word) {
            hash = (hash ^ word) * MULTIPLIER;
            return hash ^ (hash >> 32);
        };
        std::uint64_t hash = name.size();
        if (name.size() < 8)
        {
            std::uint64_t word = 0;
            for (std::size_t at = 0; at < name.size(); ++at)
                word |= static_cast<std::uint64_t>(static_cast<unsigned char>(name[at])) << (8 * at);
            hash = mix(hash, word);
        }
        else
        {
            // Whole words, the last one ending with the name (it may overlap the one before).
            std::uint64_t word = 0;
            for (std::size_t at = 0; at + 8 < name.size(); at += 8)
            {
                std::memcpy(&word, name.data() + at, sizeof word);
                hash = mix(hash, word);
            }
            std::memcpy(&word, name.data() + name.size() - 8, sizeof word);
            hash = mix(hash, word);
        }
        return static_cast<std::uint32_t>((hash * MULTIPLIER) >> 32);
    }

    struct Pending
    {
        std::string_view name; // into the text, or into `owned`
        bool in_text = false;
        std::string owned;
        std::optional<int> port;
        std::uint32_t hash = 0;
    };

    void add_pending()
    {
        for (std::size_t n = 0; n < pending_count_; ++n)
        {
            const Pending& pending = pending_[n];
            const std::size_t index = find_or_add(pending.name, pending.in_text, pending.hash);
            if (!pending.port)
                continue;
            std::int32_t* link = &hosts_[index].first_port;
            while (*link >= 0 && ports_[static_cast<std::size_t>(*link)].port != *pending.port)
                link = &ports_[static_cast<std::size_t>(*link)].next;
            if (*link >= 0)
                continue;
            *link = static_cast<std::int32_t>(ports_.size());
            ports_.push_back({*pending.port, -1});
        }
        pending_count_ = 0;
    }

    std::size_t find_or_add(std::string_view name, bool in_text, std::uint32_t hash)
    {
        if ((hosts_.size() + 1) * 4 > slots_.size() * 3)
            grow();
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask)
        {
            const Slot entry = slots_[slot];
            if (entry.entry != 0 && entry.hash == hash && this->name(hosts_[entry.entry - 1]) == name)
                return entry.entry - 1;
            if (entry.entry != 0)
                continue;
            const char* stored = in_text ? name.data() : owned_.emplace_back(name).data();
            slots_[slot] = {static_cast<std::uint32_t>(hosts_.size() + 1), hash};
            hosts_.push_back({stored, static_cast<std::uint32_t>(name.size())});
            name_bytes_ += name.size();
            return hosts_.size() - 1;
        }
    }

    // Sized for the whole text at the rate of hosts seen so far, so a report of many hosts takes a
    // step or two instead of a doubling (and a rehash of every host) per size. At most one host per
    // 32 bytes is expected, so hosts crowded at the start of a long text cannot claim a huge table.
    void grow()
    {
        std::size_t size = std::max<std::size_t>(512, slots_.size() * 2);
        if (read_up_to_ > 0)
        {
            const std::size_t expected = std::min(hosts_.size() * text_.size() / read_up_to_, text_.size() / 32);
            while (size * 3 < expected * 4)
                size *= 2;
        }
        SlotTable slots(size);
        const std::size_t mask = slots.size() - 1;
        for (const Slot& entry : slots_)
        {
            if (entry.entry == 0)
                continue;
            std::size_t slot = entry.hash & mask;
            while (slots[slot].entry != 0)
                slot = (slot + 1) & mask;
            slots[slot] = entry;
        }
        slots_ = std::move(slots);
    }

    std::string_view text_;
    std::deque<std::string> owned_; // names the report spells otherwise; a deque keeps them in place
    std::vector<Host> hosts_;
    std::vector<Port> ports_;
    SlotTable slots_; // open addressing
    std::array<Pending, 8> pending_;
    std::size_t pending_count_ = 0;
    std::size_t name_bytes_ = 0;
    std::size_t read_up_to_ = 0; // the end of the last host's text
};

struct Import
{
    explicit Import(std::string_view text) : hosts(text) {}

    HostList hosts;
    std::vector<int> tcp_ports;
    std::array<bool, REPORT_SIGN_COUNT> signs{};      // per ReportSign: seen
    std::array<bool, OPTION_FLAG_COUNT> flag_lines{}; // per OptionFlag: its report_line seen
    std::optional<std::string> derived_address;
    std::optional<std::string> derived_host;

    void saw(ReportSign sign) { signs[static_cast<std::size_t>(sign)] = true; }

    bool imported(const OptionFlagInfo& info) const
    {
        return info.report_sign == ReportSign::line ? flag_lines[static_cast<std::size_t>(info.flag)]
                                                    : signs[static_cast<std::size_t>(info.report_sign)];
    }

    // `source`: the report's text the name was parsed from.
    void add_host(std::string_view name, std::string_view source, std::optional<int> port = std::nullopt)
    {
        hosts.add(name, source, port);
    }
};

Destination one_destination(std::string_view text, int default_port)
{
    // Most report commands name one plain host; a report can hold hundreds of thousands of them.
    if (auto plain = parse_plain_target(text, default_port))
        return std::move(*plain);
    auto destinations = parse_targets(text, default_port);
    if (destinations.size() != 1)
        throw UserError("A report command contains multiple destinations.");
    return std::move(destinations.front());
}

// Nearly every byte of a report: no white space, and nothing that needs decoding.
bool is_visible_ascii(char c)
{
    return c > 0x20 && c < 0x7F;
}

// The host of a command's target: the target itself when the report spells it as parse_targets
// would (nearly always), which spares a copy per host; else parsed into `parsed`.
std::string_view target_host(std::string_view target, std::string& parsed)
{
    if (is_canonical_plain_host(target))
        return target;
    parsed = one_destination(target, 443).host;
    return parsed;
}

// white_space_at with the ASCII bytes decided here: a report's command lines are read byte by byte.
std::size_t space_at(std::string_view text, std::size_t pos)
{
    if (pos >= text.size())
        return 0;
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80)
        return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) ? 1 : 0;
    return white_space_at(text, pos);
}

// trim_white_space, with a line that starts and ends in visible ASCII (nearly all) let through as is.
std::string_view trim_line(std::string_view line)
{
    if (!line.empty() && is_visible_ascii(line.front()) && is_visible_ascii(line.back()))
        return line;
    return trim_white_space(line);
}

// The first and the last of the pieces between runs of white space, as split_white_space gives them.
struct Arguments
{
    std::string_view first;
    std::string_view last;
    bool empty() const { return first.empty(); }
    std::string_view front() const { return first; }
    std::string_view back() const { return last; }
};

Arguments first_and_last_arguments(std::string_view text)
{
    Arguments args;
    std::size_t start = 0;
    std::size_t pos = 0;
    const auto piece = [&](std::size_t end) {
        if (end == start)
            return;
        if (args.first.empty())
            args.first = text.substr(start, end - start);
        args.last = text.substr(start, end - start);
    };
    while (pos < text.size())
    {
        if (is_visible_ascii(text[pos]))
        {
            ++pos;
        }
        else if (const std::size_t n = space_at(text, pos))
        {
            piece(pos);
            pos += n;
            start = pos;
        }
        else
        {
            ++pos;
        }
    }
    piece(pos);
    return args;
}

void read_command(Import& state, std::string_view line)
{
    std::string_view rest = line.substr(1);
    while (const std::size_t n = space_at(rest, 0))
        rest.remove_prefix(n);
    std::size_t word_end = 0;
    while (word_end < rest.size() && (is_visible_ascii(rest[word_end]) || !space_at(rest, word_end)))
        ++word_end;
    if (word_end == rest.size())
        return; // no argument
    const std::string_view word = rest.substr(0, word_end);
    const bool nslookup = equals_ascii_lower(word, "nslookup");
    const bool tracert = !nslookup && equals_ascii_lower(word, "tracert");
    const bool tracetcp =
        !nslookup && !tracert && (equals_ascii_lower(word, "tracetcp") || equals_ascii_lower(word, "tracetcp.exe"));
    if (!nslookup && !tracert && !tracetcp)
        return;
    const Arguments args = first_and_last_arguments(rest.substr(word_end));
    if (args.empty())
        return;

    if (nslookup)
    {
        state.saw(ReportSign::dns_lookup);
        std::string parsed;
        state.add_host(target_host(args.front(), parsed), args.front());
        state.derived_address.reset();
    }
    else if (tracert)
    {
        std::string parsed;
        const std::string_view host = target_host(args.back(), parsed);
        state.saw(ReportSign::icmp_command);
        if (host != state.derived_address)
            state.add_host(host, args.back());
    }
    else
    {
        std::string target(args.front());
        // tracetcp writes an IPv6 address and its port as "addr:port"; brackets make that readable.
        const std::size_t colon = target.rfind(':');
        if (colon != std::string::npos)
        {
            const std::string_view left = std::string_view(target).substr(0, colon);
            const std::string_view right = std::string_view(target).substr(colon + 1);
            if (!right.empty() && std::all_of(right.begin(), right.end(), is_ascii_digit) &&
                left.find(':') != std::string_view::npos && !starts_with(left, "["))
                target = "[" + std::string(left) + "]:" + std::string(right);
        }
        const Destination destination = one_destination(target, 80);
        state.saw(ReportSign::tcp_command);
        if (std::find(state.tcp_ports.begin(), state.tcp_ports.end(), destination.port) == state.tcp_ports.end())
            state.tcp_ports.push_back(destination.port);
        if (destination.host == state.derived_address && state.derived_host)
            state.add_host(*state.derived_host, {}, destination.port);
        else
            state.add_host(destination.host, args.front(), destination.port);
    }
}

void examine_line(Import& state, std::string_view line, bool ping_report)
{
    if (ping_report && line == "Include DNS Lookup : yes")
    {
        state.saw(ReportSign::dns_lookup);
        return;
    }
    for (const OptionFlagInfo& info : OPTION_FLAGS)
        if (info.report_sign == ReportSign::line && line == info.report_line)
        {
            state.flag_lines[static_cast<std::size_t>(info.flag)] = true;
            return;
        }
    constexpr std::string_view PING_DESTINATION = "Ping destination : ";
    if (ping_report && starts_with(line, PING_DESTINATION))
    {
        const std::string_view source = line.substr(PING_DESTINATION.size());
        state.add_host(one_destination(source, 443).host, source);
        return;
    }
    if (line.size() >= 2 && line[0] == '-' && line[1] == '-')
    {
        if (const auto heading = all_answers_heading(line))
        {
            const auto address = canonical_ip(heading->address);
            if (!address)
                throw UserError("A report heading holds an invalid IPv4 address: " + std::string(heading->address));
            state.derived_address = *address;
            state.derived_host = one_destination(heading->title, 443).host;
            state.add_host(*state.derived_host, heading->title);
            state.saw(ReportSign::all_answers_heading);
            return;
        }
        if (is_other_heading(line))
        {
            state.derived_address.reset();
            state.derived_host.reset();
            return;
        }
    }
    if (!line.empty() && line[0] == '>')
        read_command(state, line);
}

std::string join_ports(const std::vector<int>& ports)
{
    std::string out;
    for (int port : ports)
    {
        if (!out.empty())
            out += ',';
        out += std::to_string(port);
    }
    return out;
}

} // namespace

Json import_report_settings(std::string_view text)
{
    const bool ping_report =
        starts_with(text, "Hopwatch continuous ping\n") || starts_with(text, "Hopwatch continuous ping\r\n");

    Import state(text);
    // A line ends at CR or LF; memchr for each is much faster than a scan for either. The next CR is
    // looked for again only once passed, so a text without any costs one scan for it.
    const auto find = [&text](char c, std::size_t from) {
        if (from >= text.size())
            return text.size();
        const void* found = std::memchr(text.data() + from, c, text.size() - from);
        return found ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data()) : text.size();
    };
    std::size_t next_cr = find('\r', 0);
    std::size_t start = 0;
    while (start < text.size())
    {
        if (next_cr < start)
            next_cr = find('\r', start);
        const std::size_t end = std::min(find('\n', start), next_cr);
        examine_line(state, trim_line(text.substr(start, end - start)), ping_report);
        start = end + 1;
        if (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n')
            ++start;
    }

    state.hosts.finish();
    if (state.hosts.empty())
        throw UserError("No ping, nslookup, tracert, or tracetcp destinations were found in this report.");

    const int default_port = state.tcp_ports.empty() ? 443 : state.tcp_ports.front();
    // Every key first: the ordered object copies its values when it grows, and the destinations can
    // be ten megabytes.
    Json result = Json::object();
    result["destinations"] = std::string();
    result["port"] = default_port;
    result["ports"] = state.tcp_ports.empty() ? std::string("443") : join_ports(state.tcp_ports);
    for (const OptionFlag flag : IMPORT_ORDER)
        result[std::string(option_flag(flag).key)] = state.imported(option_flag(flag));
    result["ping_report"] = ping_report;
    std::string& destinations = result["destinations"].get_ref<std::string&>();
    destinations.reserve(state.hosts.name_bytes() + 2 * state.hosts.hosts().size());
    platform::advise_large_pages(destinations.data(), destinations.capacity());
    for (const auto& host : state.hosts.hosts())
    {
        const std::string_view name = HostList::name(host);
        const bool own_ports = host.first_port >= 0;
        const auto add = [&](int port) {
            const bool explicit_port = port != default_port || (state.tcp_ports.size() > 1 && own_ports);
            if (!destinations.empty())
                destinations += ", ";
            if (!explicit_port)
            {
                destinations += name;
                return;
            }
            const bool ipv6 = name.find(':') != std::string_view::npos;
            if (ipv6)
                destinations += '[';
            destinations += name;
            destinations += ipv6 ? "]:" : ":";
            destinations += std::to_string(port);
        };
        if (own_ports)
            state.hosts.for_each_port(host, add);
        else
            add(default_port);
    }

    return result;
}

} // namespace hopwatch
