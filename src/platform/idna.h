#pragma once

#include <string>
#include <string_view>

namespace hopwatch::platform
{

enum class IdnaStatus
{
    ok,
    too_long, // the converted label exceeds 63 characters
    failed,
};

// IDNA 2003 ToASCII of one label, without unassigned code points and without the STD3 rules; on
// success `ascii` holds the label. Linux uses libidn, Windows its own IdnToAscii (no libidn there).
IdnaStatus label_to_ascii(std::u32string_view label, std::string& ascii);

} // namespace hopwatch::platform
