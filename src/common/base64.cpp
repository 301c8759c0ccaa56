#include "common/base64.h"

#include "common/user_error.h"

#include <array>
#include <cstdint>

namespace hopwatch
{

namespace
{

constexpr std::array<std::int8_t, 256> decoding_table()
{
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t n = 0; n < alphabet.size(); ++n)
        table[static_cast<unsigned char>(alphabet[n])] = static_cast<std::int8_t>(n);
    return table;
}

constexpr std::array<std::int8_t, 256> DECODING = decoding_table();

} // namespace

std::string decode_base64(std::string_view text)
{
    if (text.size() % 4 != 0)
        throw UserError("Invalid Base64 data: its length is not a multiple of 4.");
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    for (std::size_t n = 0; n < text.size() - padding; ++n)
    {
        const std::int8_t value = DECODING[static_cast<unsigned char>(text[n])];
        if (value < 0)
            throw UserError(text[n] == '=' ? "Invalid Base64 data: padding before the end."
                                           : "Invalid Base64 data: a character outside the Base64 alphabet.");
        bits = bits << 6 | static_cast<std::uint32_t>(value);
        if (n % 4 == 3)
        {
            out.push_back(static_cast<char>(bits >> 16 & 0xff));
            out.push_back(static_cast<char>(bits >> 8 & 0xff));
            out.push_back(static_cast<char>(bits & 0xff));
            bits = 0;
        }
    }
    if (padding == 1)
    {
        // Three symbols carry two bytes; the last two bits must be zero.
        if ((bits & 0x3) != 0)
            throw UserError("Invalid Base64 data: bits set after the last byte.");
        out.push_back(static_cast<char>(bits >> 10 & 0xff));
        out.push_back(static_cast<char>(bits >> 2 & 0xff));
    }
    else if (padding == 2)
    {
        if ((bits & 0xf) != 0)
            throw UserError("Invalid Base64 data: bits set after the last byte.");
        out.push_back(static_cast<char>(bits >> 4 & 0xff));
    }
    return out;
}

} // namespace hopwatch
