#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace hopwatch
{

// The one conversion between paths and UTF-8 text: bytes as they are on Linux, UTF-16 on Windows.
// Never goes through the locale or std::wstring, so any file name round-trips.
std::string path_to_utf8(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(std::string_view text);

} // namespace hopwatch
