#include "trace/traceroute_output.h"

#include "trace/destinations.h"

#include <algorithm>
#include <cstdlib>

namespace hopwatch
{

namespace
{

std::vector<std::string_view> tokens_of(std::string_view line)
{
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < line.size())
    {
        while (i < line.size() && space(line[i]))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && !space(line[i]))
            ++i;
        if (i > start)
            tokens.push_back(line.substr(start, i - start));
    }
    return tokens;
}

bool all_digits(std::string_view text)
{
    return !text.empty() && text.size() <= 3 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<double> number(std::string_view text)
{
    if (text.empty() || text.size() > 32)
        return std::nullopt;
    const std::string copy(text);
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size() || !(value >= 0) || copy.front() == '+' || copy.front() == '-')
        return std::nullopt;
    return value;
}

// An address as the tools print it: bare, "(192.0.2.1)" after a name, or "[192.0.2.1]" (tracert).
std::optional<std::string> address_of(std::string_view token)
{
    if (token.size() > 2 &&
        ((token.front() == '(' && token.back() == ')') || (token.front() == '[' && token.back() == ']')))
        token = token.substr(1, token.size() - 2);
    return canonical_ip(token);
}

void add_address(TracerouteHop& hop, std::string address)
{
    if (std::find(hop.addresses.begin(), hop.addresses.end(), address) == hop.addresses.end())
        hop.addresses.push_back(std::move(address));
}

} // namespace

std::vector<TracerouteHop> parse_traceroute(std::string_view output)
{
    std::vector<TracerouteHop> hops;
    std::size_t start = 0;
    while (start <= output.size())
    {
        const std::size_t end = std::min(output.find('\n', start), output.size());
        const std::vector<std::string_view> tokens = tokens_of(output.substr(start, end - start));
        start = end + 1;
        if (tokens.empty())
            continue;

        TracerouteHop hop;
        std::size_t i = 0;
        if (all_digits(tokens[0]))
        {
            hop.hop = std::atoi(std::string(tokens[0]).c_str());
            i = 1;
        }
        // tracetcp ends with "Destination Reached in N ms. Connection established to ADDRESS".
        const bool reached =
            i < tokens.size() && tokens[i] == "Destination" && i + 1 < tokens.size() && tokens[i + 1] == "Reached";
        if (i == 0 && !reached)
            continue;
        if (i == 0)
            hop.hop = hops.empty() ? 1 : hops.back().hop + 1;
        if (reached)
        {
            for (std::size_t n = i + 2; n + 1 < tokens.size(); ++n)
                if (tokens[n - 1] == "in")
                    if (const auto ms = number(tokens[n]); ms && tokens[n + 1].substr(0, 2) == "ms")
                        hop.rtt_ms.push_back(*ms);
            if (const auto address = address_of(tokens.back()))
                add_address(hop, *address);
            hops.push_back(std::move(hop));
            continue;
        }
        for (; i < tokens.size(); ++i)
        {
            const std::string_view token = tokens[i];
            if (token == "*")
            {
                hop.rtt_ms.push_back(std::nullopt);
                continue;
            }
            const bool below_one = token == "<1";
            if (i + 1 < tokens.size() && tokens[i + 1] == "ms")
            {
                if (const auto ms = below_one ? std::optional<double>(0) : number(token))
                {
                    hop.rtt_ms.push_back(*ms);
                    ++i;
                    continue;
                }
            }
            if (const auto address = address_of(token))
                add_address(hop, *address);
        }
        hops.push_back(std::move(hop));
    }
    return hops;
}

std::optional<std::string> traced_address(std::string_view output)
{
    std::size_t start = 0;
    while (start < output.size())
    {
        const std::size_t end = std::min(output.find('\n', start), output.size());
        const std::vector<std::string_view> tokens = tokens_of(output.substr(start, end - start));
        start = end + 1;
        std::size_t i = 0;
        if (tokens.size() >= 3 && tokens[0] == "traceroute" && tokens[1] == "to")
            i = 2;
        else if (tokens.size() >= 4 && tokens[0] == "Tracing" && tokens[1] == "route" && tokens[2] == "to")
            i = 3;
        else
            continue;
        if (const auto named = address_of(tokens[i]))
            return named;
        if (i + 1 < tokens.size())
        {
            std::string_view next = tokens[i + 1];
            if (!next.empty() && next.back() == ',')
                next.remove_suffix(1);
            return address_of(next);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

Json hops_json(const std::vector<TracerouteHop>& hops)
{
    Json list = Json::array();
    for (const TracerouteHop& hop : hops)
    {
        Json rtts = Json::array();
        for (const std::optional<double>& ms : hop.rtt_ms)
            rtts.push_back(ms ? Json(*ms) : Json());
        list.push_back(Json{{"hop", hop.hop}, {"addresses", hop.addresses}, {"rtt_ms", std::move(rtts)}});
    }
    return list;
}

} // namespace hopwatch
