#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hopwatch
{

// Number of code points in valid UTF-8 text.
std::size_t utf8_length(std::string_view text);

// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t code_point);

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
