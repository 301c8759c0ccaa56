#include "common/utf8.h"

namespace hopwatch
{

namespace
{
constexpr char32_t REPLACEMENT = 0xFFFD;
}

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
