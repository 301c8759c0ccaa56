#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hopwatch
{

// What `hopwatch` says when it cannot open the window: a server-only installation has none.
inline constexpr std::string_view NO_WINDOW =
    "hopwatch: no window here: it comes with the package hopwatch (this installation has only the command "
    "line and the server); hopwatch --help lists the command-line modes";

// The window program (hopwatch-window, linked with Qt) takes over this process with the same arguments,
// so the command line never loads the window's libraries. Returns only when it cannot.
void replace_with_window_program(const std::vector<std::string>& args);

} // namespace hopwatch
