#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace hopwatch
{

// The program that pkexec runs as root to install an update package, and its polkit action.
inline constexpr const char* UPDATE_HELPER_NAME = "hopwatch-update-helper";
inline constexpr const char* UPDATE_HELPER_ACTION = "io.github.hopwatch.Hopwatch.install-update";

// Exit codes of the helper besides the package manager's own.
inline constexpr int HELPER_USAGE = 64;
inline constexpr int HELPER_COPY_FAILED = 65;
inline constexpr int HELPER_CHECKSUM_FAILED = 66;

struct PackageInstallOptions
{
    // Where the root-only working folder is made; it must belong to the helper's user and no one else.
    std::filesystem::path parent{"/var/cache/hopwatch"};
    // The package manager and its arguments; the copy's path is added last.
    std::vector<std::string> installer{"/usr/bin/apt-get", "install", "--yes"};
};

struct PackageInstallResult
{
    int code = 0;
    std::string message; // why nothing was installed, or the package manager's output
};

// The helper's work: copies `package` into a fresh folder that only the caller's user can reach, checks
// the copy's SHA-256 against `sha256_hex` there and only then hands the copy to the package manager, so a
// file changed after the user's own check is never installed. The folder is removed afterwards.
PackageInstallResult install_verified_copy(const std::filesystem::path& package, std::string_view sha256_hex,
                                           const PackageInstallOptions& options = {});

// Where the helper sits beside `executable`: lib/hopwatch/ of an installed program, else its own folder.
std::filesystem::path update_helper_for(const std::filesystem::path& executable);

} // namespace hopwatch
