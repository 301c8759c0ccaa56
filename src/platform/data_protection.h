#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace hopwatch::platform
{

// The system would not protect or give back the bytes (a damaged file, another user's file).
class DataProtectionError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Files whose content only the current user can read. Windows: the file holds the output of
// CryptProtectData for the current user (no entropy, no prompt). Elsewhere: the bytes themselves
// in a file of mode 0600 inside a folder of mode 0700.

// Replaces `path` in one step. Throws DataProtectionError when the bytes cannot be protected,
// std::system_error or std::filesystem::filesystem_error when the file cannot be written.
void write_protected_file(const std::filesystem::path& path, std::string_view bytes);

// Throws DataProtectionError when the content cannot be given back (damaged, another user's, or,
// elsewhere, a file that others may read), std::system_error or filesystem_error when unreadable.
std::string read_protected_file(const std::filesystem::path& path);

} // namespace hopwatch::platform
