/*
 * Turns the raw bytes of a request body into a Json value. The bytes first become UTF-8: the
 * detected encoding decides the conversion, and the length found with it drops a byte-order mark
 * before decoding. Bad UTF-16 or UTF-32 and parser errors both leave as UserError.
 */
#include "browser/web_server_internal.h"

#include "common/json_parse.h"
#include "common/user_error.h"
#include "common/utf8.h"

#include <bit>
#include <optional>
#include <string>
#include <utility>

namespace hopwatch
{

namespace
{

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
    // Must come before the UTF-16 test, since FF FE also begins this mark. The sv suffix keeps the
    // zero bytes in the prefix length.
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
    // JSON text starts with an ASCII character, so without a mark the zeros give the width and
    // order: "{" and a quote are 7B 00 22 00 in UTF-16LE, while "{" alone is 7B 00 00 00 in
    // UTF-32LE.
    if (bytes.size() >= 4)
    {
        if (at(0) == 0)
            return {at(1) != 0 ? Encoding::utf16be : Encoding::utf32be, 0};
        if (at(1) == 0)
            return {at(2) != 0 || at(3) != 0 ? Encoding::utf16le : Encoding::utf32le, 0};
    }
    else if (bytes.size() == 2)
    {
        // Room for one UTF-16 unit, such as the digit 7 as 37 00.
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
    // Whole groups of four keep the index below inside the input.
    if (bytes.size() % 4 != 0)
        throw UserError("Request body is not valid UTF-32.");
    std::string out;
    // A code point takes at most four bytes in UTF-8, so this is enough.
    out.reserve(bytes.size());
    for (std::size_t offset = 0; offset < bytes.size(); offset += 4)
    {
        char32_t cp = 0;
        // Takes the most significant byte first: little-endian 41 00 00 00 is read from index 3
        // down to 0 and gives 0x41.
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
        throw UserError(web::clean_text(error));
    }
}

} // namespace hopwatch
