#include "trace/white_space.h"

namespace hopwatch
{

namespace
{

// Length of the white-space character that `bytes` (at most 3 bytes) is exactly, or 0.
std::size_t multi_byte_white_space(std::string_view bytes)
{
    if (bytes.size() == 2)
        return bytes == "\xC2\x85" || bytes == "\xC2\xA0" ? 2 : 0;
    if (bytes.size() != 3)
        return 0;
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    const auto b1 = static_cast<unsigned char>(bytes[1]);
    const auto b2 = static_cast<unsigned char>(bytes[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) // U+1680
        return 3;
    if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
        return 3;                               // U+2000-U+200A, U+2028, U+2029, U+202F
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) // U+205F
        return 3;
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) // U+3000
        return 3;
    return 0;
}

bool is_ascii_white_space(unsigned char c)
{
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
}

} // namespace

std::size_t white_space_at(std::string_view text, std::size_t pos)
{
    if (pos >= text.size())
        return 0;
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80)
        return is_ascii_white_space(c) ? 1 : 0;
    if (c == 0xC2)
        return multi_byte_white_space(text.substr(pos, 2));
    if (c >= 0xE1 && c <= 0xE3)
        return multi_byte_white_space(text.substr(pos, 3));
    return 0;
}

std::size_t white_space_before_end(std::string_view text)
{
    if (text.empty())
        return 0;
    const auto last = static_cast<unsigned char>(text.back());
    if (last < 0x80)
        return is_ascii_white_space(last) ? 1 : 0;
    if (text.size() >= 2 && multi_byte_white_space(text.substr(text.size() - 2)))
        return 2;
    if (text.size() >= 3 && multi_byte_white_space(text.substr(text.size() - 3)))
        return 3;
    return 0;
}

std::string_view trim_white_space(std::string_view text)
{
    while (const std::size_t n = white_space_at(text, 0))
        text.remove_prefix(n);
    while (const std::size_t n = white_space_before_end(text))
        text.remove_suffix(n);
    return text;
}

std::vector<std::string_view> split_white_space(std::string_view text)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < text.size())
    {
        if (const std::size_t n = white_space_at(text, pos))
        {
            if (pos > start)
                pieces.push_back(text.substr(start, pos - start));
            pos += n;
            start = pos;
        }
        else
        {
            ++pos;
        }
    }
    if (pos > start)
        pieces.push_back(text.substr(start, pos - start));
    return pieces;
}

} // namespace hopwatch
