#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace hopwatch::platform
{

// The folder in which the per-user data folder is made: LOCALAPPDATA when set;
// otherwise the home folder on Windows and the XDG data home elsewhere.
std::filesystem::path local_data_root();

// The user's home folder.
std::filesystem::path home_folder();

// The user's documents folder, when the system names one.
std::optional<std::filesystem::path> documents_folder();

// True when `text` names a folder absolutely on this system: a path from the root here; on Windows a
// drive letter with its root or a UNC path.
bool is_absolute_folder_text(std::string_view text);

// Full path of the running executable.
std::filesystem::path executable_path();

} // namespace hopwatch::platform
