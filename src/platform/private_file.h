#pragma once

#include <filesystem>
#include <string_view>

namespace hopwatch::platform
{

// Writes `bytes` to `path` so that only the current user can read it, replacing any old
// file in one step (through a temporary file in the same folder). Throws
// std::system_error with the system's text on failure.
void write_private_file(const std::filesystem::path& path, std::string_view bytes);

} // namespace hopwatch::platform
