#pragma once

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

} // namespace hopwatch
