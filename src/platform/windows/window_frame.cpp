#include "platform/window_frame.h"

#include <windows.h>

#include <dwmapi.h>

namespace hopwatch::platform
{

namespace
{

// DWMWA_USE_IMMERSIVE_DARK_MODE; builds of Windows 10 before 20H1 know it as 19.
constexpr DWORD DARK_MODE = 20;
constexpr DWORD DARK_MODE_BEFORE_20H1 = 19;

} // namespace

void use_dark_title_bar(std::uintptr_t window)
{
    const auto hwnd = reinterpret_cast<HWND>(window);
    const BOOL on = TRUE;
    if (DwmSetWindowAttribute(hwnd, DARK_MODE, &on, sizeof on) != S_OK)
        DwmSetWindowAttribute(hwnd, DARK_MODE_BEFORE_20H1, &on, sizeof on);
}

} // namespace hopwatch::platform
