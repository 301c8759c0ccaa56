#pragma once

#include <optional>

namespace hopwatch::platform
{

// True when standard error is a terminal (a console), not a file or a pipe.
bool stderr_is_terminal();

// The width in columns of the terminal on standard error; nullopt when unknown.
std::optional<int> stderr_columns();

} // namespace hopwatch::platform
