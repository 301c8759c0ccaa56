#pragma once

#include <bit>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hopwatch
{

// Number of code points in valid UTF-8 text.
std::size_t utf8_length(std::string_view text);

// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t code_point);

// Strict UTF-8 decoding: no overlong forms, no surrogates, nothing above U+10FFFF;
// nullopt on any malformed sequence.
std::optional<std::u32string> decode_utf8(std::string_view text);

// UTF-16 code units of bytes in the given order; nullopt when a byte is left over.
std::optional<std::u16string> utf16_units(std::string_view bytes, std::endian order);

// UTF-16 as UTF-8; nullopt when a surrogate has no partner.
std::optional<std::string> utf8_from_utf16(std::u16string_view units);

// UTF-16 as UTF-8 with every unpaired surrogate replaced by U+FFFD.
std::string utf8_from_utf16_replacing(std::u16string_view units);

// UTF-8 as UTF-16; each invalid sequence becomes one U+FFFD, as Utf8Decoder does.
std::u16string utf16_from_utf8(std::string_view text);

// Decodes a byte stream that arrives in pieces. A multi-byte character split between
// two pieces is kept until its end arrives; each invalid sequence becomes one U+FFFD.
class Utf8Decoder
{
public:
    // Returns the text complete so far. `final` flushes an unfinished sequence as U+FFFD.
    std::string decode(std::string_view bytes, bool final = false);

private:
    void reset();

    char32_t code_point_ = 0;
    int needed_ = 0;
    int seen_ = 0;
    unsigned char lower_ = 0x80;
    unsigned char upper_ = 0xBF;
    std::string pending_;
};

} // namespace hopwatch
