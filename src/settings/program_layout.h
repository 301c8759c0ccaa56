#pragma once

#include <filesystem>
#include <string_view>

namespace hopwatch
{

// The programs of an installation: `hopwatch` (the command line, no Qt) in <prefix>/bin, and its
// private programs hopwatch-serve, hopwatch-window and hopwatch-update-helper in <prefix>/lib/hopwatch
// (Debian's place for them). A build tree keeps all of them in one folder.

// The private program `name` that goes with the program `executable`: <prefix>/lib/hopwatch/NAME for
// one in <prefix>/bin when that file is there, else NAME beside it.
std::filesystem::path private_program_for(const std::filesystem::path& executable, std::string_view name);

// What a user starts for the program `executable`: `hopwatch` of the same installation for the window
// program when that exists, else the executable itself.
std::filesystem::path command_program_for(const std::filesystem::path& executable);

inline constexpr std::string_view WINDOW_PROGRAM = "hopwatch-window";
inline constexpr std::string_view SERVE_PROGRAM = "hopwatch-serve";

} // namespace hopwatch
