#pragma once

// UTF-8 text to and from the UTF-16 strings of the wide Win32 functions, through the one
// UTF-16 codec of the program (invalid input becomes U+FFFD, as the Win32 conversions do).

#include "common/utf8.h"

#include <string>
#include <string_view>

namespace hopwatch::platform
{

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows strings are UTF-16");

inline std::wstring widen(std::string_view text)
{
    const std::u16string units = utf16_from_utf8(text);
    return std::wstring(units.begin(), units.end());
}

inline std::string narrow(std::wstring_view text)
{
    return utf8_from_utf16_replacing(std::u16string(text.begin(), text.end()));
}

} // namespace hopwatch::platform
