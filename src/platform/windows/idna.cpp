// Windows' own IdnToAscii: Windows has no libidn. Both follow IDNA 2003, and flags 0 means the same
// to both (no unassigned code points, no STD3 rules); only the reason of a failure is coarser here.
#include "platform/idna.h"

// clang-format off
#include <windows.h>
#include <winnls.h>
// clang-format on

namespace hopwatch::platform
{

IdnaStatus label_to_ascii(std::u32string_view label, std::string& ascii)
{
    std::wstring wide;
    for (const char32_t cp : label)
    {
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return IdnaStatus::failed;
        if (cp >= 0x10000)
        {
            wide += static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
            wide += static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
        else
        {
            wide += static_cast<wchar_t>(cp);
        }
    }
    if (wide.empty())
        return IdnaStatus::too_long;
    wchar_t out[256];
    const int size = ::IdnToAscii(0, wide.data(), static_cast<int>(wide.size()), out, 256);
    if (size <= 0)
        return IdnaStatus::failed;
    if (size > 63)
        return IdnaStatus::too_long;
    ascii.assign(out, out + size);
    return IdnaStatus::ok;
}

} // namespace hopwatch::platform
