#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

namespace hopwatch
{

// `hopwatch serve [--bind ADDRESS] [--http-port N] [--https-port N]`: the browser interface and the
// runs behind it without a window, until SIGTERM or SIGINT (which stop a running operation and save
// its report first). `hopwatch serve --set-password` stores a new admin password. Exit 0 when it ended
// normally, 2 when it cannot start (no password, invalid settings, already serving), 1 when the web
// server failed or the report of the run stopped at exit could not be saved.
int run_serve_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The serving program that goes with the program `executable`: <prefix>/lib/hopwatch/hopwatch-serve
// for one in <prefix>/bin when it is there, else hopwatch-serve beside it (a build tree).
std::filesystem::path serve_program_for(const std::filesystem::path& executable);

// `hopwatch serve ARGS` from a program linked with the window's libraries: the serving program, which
// links none, takes over this process with the same arguments, so the server never has them loaded.
// Returns only when it cannot; the caller then serves itself.
void replace_with_serve_program(const std::vector<std::string>& args);

} // namespace hopwatch
