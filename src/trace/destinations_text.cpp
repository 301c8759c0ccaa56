#include "trace/destinations.h"

#include "common/utf8.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>

namespace hopwatch
{

namespace
{

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

// When `line` begins with `label` (any letter case), optional blanks and a colon, the rest after the colon.
std::optional<std::string_view> after_label(std::string_view line, std::string_view label)
{
    if (line.size() < label.size())
        return std::nullopt;
    for (std::size_t i = 0; i < label.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(label[i])))
            return std::nullopt;
    std::size_t i = label.size();
    while (i < line.size() && is_space(line[i]))
        ++i;
    if (i == line.size() || line[i] != ':')
        return std::nullopt;
    return line.substr(i + 1);
}

std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '\n' && text[i] != '\r')
            continue;
        lines.push_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

} // namespace

bool is_ipv4_literal(std::string_view text)
{
    int parts = 0;
    std::size_t i = 0;
    while (true)
    {
        const std::size_t start = i;
        int value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3)
            value = value * 10 + (text[i++] - '0');
        const std::size_t digits = i - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0'))
            return false;
        ++parts;
        if (i == text.size())
            return parts == 4;
        if (text[i] != '.' || parts == 4)
            return false;
        ++i;
    }
}

namespace
{

template <class Accept> std::vector<std::string> nslookup_addresses(std::string_view output, Accept accept)
{
    std::vector<std::string> addresses;
    std::unordered_set<std::string_view> seen; // views into `output`
    bool in_answer = false;
    bool in_addresses = false;
    for (std::string_view raw : split_lines(output))
    {
        const std::string_view line = trim(raw);
        if (after_label(line, "Name"))
        {
            in_answer = true;
            in_addresses = false;
            continue;
        }
        if (!in_answer)
            continue;
        std::string_view value;
        if (auto rest = after_label(line, "Addresses"); rest || (rest = after_label(line, "Address")))
        {
            in_addresses = true;
            value = *rest;
        }
        else if (in_addresses && !raw.empty() && is_space(raw.front()) && !line.empty())
        {
            value = line;
        }
        else
        {
            in_addresses = false;
            continue;
        }
        for (std::size_t i = 0; i < value.size();)
        {
            while (i < value.size() && is_space(value[i]))
                ++i;
            const std::size_t start = i;
            while (i < value.size() && !is_space(value[i]))
                ++i;
            const std::string_view token = value.substr(start, i - start);
            if (accept(token) && seen.insert(token).second)
                addresses.emplace_back(token);
        }
    }
    return addresses;
}

} // namespace

std::vector<std::string> nslookup_ipv4(std::string_view output)
{
    return nslookup_addresses(output, [](std::string_view token) { return is_ipv4_literal(token); });
}

std::vector<std::string> nslookup_answers(std::string_view output)
{
    std::vector<std::string> addresses;
    for (const std::string& token :
         nslookup_addresses(output, [](std::string_view token) { return canonical_ip(token).has_value(); }))
        if (std::string address = *canonical_ip(token);
            std::find(addresses.begin(), addresses.end(), address) == addresses.end())
            addresses.push_back(std::move(address));
    return addresses;
}

std::string target_heading(std::string_view title)
{
    const std::size_t length = utf8_length(title);
    const std::size_t width = std::max<std::size_t>(55, length + 10);
    const std::size_t left = (width - length) / 2;
    const std::size_t right = width - length - left;
    std::string out = "\n";
    out.append(width, '-');
    out += '\n';
    out.append(left, '-');
    out += title;
    out.append(right, '-');
    out += '\n';
    out.append(width, '-');
    out += "\n\n";
    return out;
}

} // namespace hopwatch
