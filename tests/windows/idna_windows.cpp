// libidn's ToASCII of one label, for the Windows check build, on Windows' own IdnToAscii: Debian has no
// libidn for Windows. Both follow IDNA 2003, and flags 0 means the same to both (no unassigned code
// points, no STD3 rules); only the reason of a failure is coarser here.
#include <idna.h>

// clang-format off
#include <windows.h>
#include <winnls.h>
// clang-format on

#include <string>

extern "C" int idna_to_ascii_4i(const uint32_t* in, size_t inlen, char* out, int flags)
{
    if (flags != 0)
        return IDNA_STRINGPREP_ERROR;
    std::wstring label;
    for (size_t i = 0; i < inlen; ++i)
    {
        const uint32_t cp = in[i];
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return IDNA_STRINGPREP_ERROR;
        if (cp >= 0x10000)
        {
            label += static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
            label += static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
        else
        {
            label += static_cast<wchar_t>(cp);
        }
    }
    if (label.empty())
        return IDNA_INVALID_LENGTH;
    wchar_t ascii[256];
    const int size = IdnToAscii(0, label.data(), static_cast<int>(label.size()), ascii, 256);
    if (size <= 0)
        return IDNA_STRINGPREP_ERROR;
    // libidn's output buffer holds 63 characters and the terminating zero.
    if (size > 63)
        return IDNA_INVALID_LENGTH;
    for (int i = 0; i < size; ++i)
        out[i] = static_cast<char>(ascii[i]);
    out[size] = '\0';
    return IDNA_SUCCESS;
}
