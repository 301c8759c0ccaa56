#pragma once

#include <windows.h>

namespace hopwatch::platform
{

// How long the console handler holds the process after a close, logoff or shutdown event while the
// work is stopped and saved: Windows ends a console process 5 s after such an event.
inline constexpr DWORD CONSOLE_END_WAIT_MS = 4500;

// The console control handler that ExitSignal registers; the tests call it as Windows would.
BOOL WINAPI on_console_event(DWORD kind);

} // namespace hopwatch::platform
