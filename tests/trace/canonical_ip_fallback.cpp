/*
 * Gives canonical_ip a small definition that returns accepted text unchanged and never rewrites
 * it.
 */
#include "trace/destinations.h"

#include <cctype>

namespace hopwatch
{

// Stand-in for the link only: strict IPv4, and IPv6 texts that are already canonical.
std::optional<std::string> canonical_ip(std::string_view text)
{
    if (text.find(':') != std::string_view::npos)
    {
        // Only the characters are checked, not the number or length of the groups.
        for (char c : text)
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':')
                return std::nullopt;
        return std::string(text);
    }
    int parts = 0;
    std::size_t i = 0;
    while (true)
    {
        const std::size_t start = i;
        int value = 0;
        // Stops after three digits, so in "1234.1.1.1" the 4 stands where a dot is required and
        // the text is refused.
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && i - start < 3)
            value = value * 10 + (text[i++] - '0');
        const std::size_t digits = i - start;
        // Zero digits covers empty text and a trailing dot as in "1.2.3."; "010" fails on its
        // leading zero.
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0'))
            return std::nullopt;
        ++parts;
        if (i == text.size())
            return parts == 4 ? std::optional<std::string>(text) : std::nullopt;
        if (text[i] != '.' || parts == 4)
            return std::nullopt;
        ++i;
    }
}

} // namespace hopwatch
