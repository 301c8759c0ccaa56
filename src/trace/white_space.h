#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace hopwatch
{

// White space as Unicode defines it (ASCII blanks and controls, NBSP, the U+2000 spaces, U+3000 ...),
// read from UTF-8 text.

// Byte length of the white-space character starting at `pos`, or 0.
std::size_t white_space_at(std::string_view text, std::size_t pos);

// Byte length of the white-space character ending `text`, or 0.
std::size_t white_space_before_end(std::string_view text);

std::string_view trim_white_space(std::string_view text);

// The pieces between runs of white space, without empty ones.
std::vector<std::string_view> split_white_space(std::string_view text);

} // namespace hopwatch
