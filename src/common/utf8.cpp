#include "common/utf8.h"

namespace hopwatch
{

namespace
{

constexpr char32_t REPLACEMENT = 0xFFFD;

bool is_high_surrogate(char32_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(char32_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// UTF-16 to UTF-8; false at the first unpaired surrogate unless `replace` is set.
bool append_utf16(std::string& out, std::u16string_view units, bool replace)
{
    out.reserve(out.size() + units.size());
    for (std::size_t i = 0; i < units.size(); ++i)
    {
        char32_t cp = units[i];
        if (is_high_surrogate(cp) && i + 1 < units.size() && is_low_surrogate(units[i + 1]))
        {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        }
        else if (is_high_surrogate(cp) || is_low_surrogate(cp))
        {
            if (!replace)
                return false;
            cp = REPLACEMENT;
        }
        append_utf8(out, cp);
    }
    return true;
}

} // namespace

std::size_t utf8_length(std::string_view text)
{
    std::size_t count = 0;
    for (unsigned char byte : text)
        if ((byte & 0xC0) != 0x80)
            ++count;
    return count;
}

void append_utf8(std::string& out, char32_t cp)
{
    if (cp < 0x80)
    {
        out += static_cast<char>(cp);
    }
    else if (cp < 0x800)
    {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    else if (cp < 0x10000)
    {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    else
    {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::optional<std::u32string> decode_utf8(std::string_view text)
{
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();)
    {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        char32_t cp = lead;
        char32_t min = 0;
        if (lead < 0x80)
        {
            extra = 0;
        }
        else if ((lead & 0xE0) == 0xC0)
        {
            extra = 1;
            cp = lead & 0x1F;
            min = 0x80;
        }
        else if ((lead & 0xF0) == 0xE0)
        {
            extra = 2;
            cp = lead & 0x0F;
            min = 0x800;
        }
        else if ((lead & 0xF8) == 0xF0)
        {
            extra = 3;
            cp = lead & 0x07;
            min = 0x10000;
        }
        else
        {
            return std::nullopt;
        }
        if (extra >= text.size() - i)
            return std::nullopt;
        for (std::size_t k = 1; k <= extra; ++k)
        {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return std::nullopt;
            cp = (cp << 6) | (next & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return std::nullopt;
        out.push_back(cp);
        i += extra + 1;
    }
    return out;
}

std::optional<std::u16string> utf16_units(std::string_view bytes, std::endian order)
{
    if (bytes.size() % 2 != 0)
        return std::nullopt;
    std::u16string out;
    out.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); i += 2)
    {
        const auto first = static_cast<unsigned char>(bytes[i]);
        const auto second = static_cast<unsigned char>(bytes[i + 1]);
        out.push_back(static_cast<char16_t>(order == std::endian::big ? first << 8 | second : second << 8 | first));
    }
    return out;
}

std::optional<std::string> utf8_from_utf16(std::u16string_view units)
{
    std::string out;
    if (!append_utf16(out, units, false))
        return std::nullopt;
    return out;
}

std::string utf8_from_utf16_replacing(std::u16string_view units)
{
    std::string out;
    append_utf16(out, units, true);
    return out;
}

std::u16string utf16_from_utf8(std::string_view text)
{
    // After the decoder every sequence is valid, so the strict decoding cannot fail.
    const std::optional<std::u32string> code_points = decode_utf8(Utf8Decoder().decode(text, true));
    std::u16string out;
    out.reserve(text.size());
    for (char32_t cp : code_points.value_or(std::u32string()))
    {
        if (cp >= 0x10000)
        {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        }
        else
        {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

void Utf8Decoder::reset()
{
    code_point_ = 0;
    needed_ = 0;
    seen_ = 0;
    lower_ = 0x80;
    upper_ = 0xBF;
    pending_.clear();
}

// The WHATWG decoding steps: an invalid byte ends the sequence before it with one
// U+FFFD and is then looked at again as the start of a new one.
std::string Utf8Decoder::decode(std::string_view bytes, bool final)
{
    std::string out;
    out.reserve(bytes.size() + pending_.size());
    for (std::size_t i = 0; i < bytes.size();)
    {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (needed_ == 0)
        {
            ++i;
            if (byte < 0x80)
            {
                out += static_cast<char>(byte);
            }
            else if (byte >= 0xC2 && byte <= 0xDF)
            {
                needed_ = 1;
                code_point_ = byte & 0x1F;
                pending_.assign(1, static_cast<char>(byte));
            }
            else if (byte >= 0xE0 && byte <= 0xEF)
            {
                if (byte == 0xE0)
                    lower_ = 0xA0;
                if (byte == 0xED)
                    upper_ = 0x9F;
                needed_ = 2;
                code_point_ = byte & 0x0F;
                pending_.assign(1, static_cast<char>(byte));
            }
            else if (byte >= 0xF0 && byte <= 0xF4)
            {
                if (byte == 0xF0)
                    lower_ = 0x90;
                if (byte == 0xF4)
                    upper_ = 0x8F;
                needed_ = 3;
                code_point_ = byte & 0x07;
                pending_.assign(1, static_cast<char>(byte));
            }
            else
            {
                append_utf8(out, REPLACEMENT);
            }
            continue;
        }
        if (byte < lower_ || byte > upper_)
        {
            reset();
            append_utf8(out, REPLACEMENT);
            continue; // the same byte starts afresh
        }
        ++i;
        lower_ = 0x80;
        upper_ = 0xBF;
        code_point_ = (code_point_ << 6) | (byte & 0x3F);
        pending_ += static_cast<char>(byte);
        if (++seen_ == needed_)
        {
            out += pending_;
            reset();
        }
    }
    if (final && needed_ != 0)
    {
        reset();
        append_utf8(out, REPLACEMENT);
    }
    return out;
}

} // namespace hopwatch
