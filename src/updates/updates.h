#pragma once

#include "common/event.h"
#include "download/verified_download.h"
#include "platform/installer.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace hopwatch
{

// The cloud origin, which also serves the update site.
extern const std::string_view ORIGIN;
// ORIGIN + "/downloads/SHA256.txt"
std::string checksum_url();
inline constexpr std::uint64_t MAX_DOWNLOAD = 268435456;
inline constexpr std::uint64_t MAX_LISTING = 16384;

using InstallerKind = platform::InstallerKind;

// Three groups of 1 to 5 digits as integers; throws UserError "Invalid update version.".
std::array<int, 3> version_tuple(std::string_view version);

// The URL itself when it is on the official download site; throws UserError otherwise.
std::string official_url(std::string_view url);

// "Hopwatch-Setup-{version}-x64.exe" or "hopwatch_{version}_amd64.deb".
std::string release_filename(std::string_view version, InstallerKind kind);

struct Release
{
    std::string version;
    std::string filename;
    std::string sha256; // lower case
    InstallerKind kind = InstallerKind::windows_setup;

    // The official installer URL; throws UserError "Invalid installer metadata." for a bad record.
    std::string url() const;
};

// The newest release of `kind` in a checksum listing; throws UserError when there is none or the
// listing contradicts itself.
Release parse_release(std::string_view listing, InstallerKind kind);

// Fetches and parses the listing. `route` is for tests only.
Release latest_release(InstallerKind kind, const Event& cancel, const DownloadRoute& route = {});

// Checks a stored installer against its release; throws UserError with the matching message.
void verify_installer(const std::filesystem::path& path, const Release& release);

// Downloads and verifies the release's installer into `folder`; returns the verified file.
std::filesystem::path download_installer(const Release& release, const std::filesystem::path& folder,
                                         const Event& cancel, const std::function<void(const std::string&)>& progress,
                                         const DownloadRoute& route = {});

// The installer's parameters: "/SILENT", "/NORESTART", "/UPDATE=1", "/LOG=…", "/DIR=…".
std::vector<std::string> installer_arguments(const std::filesystem::path& installer,
                                             const std::filesystem::path& program_folder);

// Verifies the file once more, then hands it to the system: Windows starts the setup and returns,
// Linux installs the package through pkexec and the update helper (`helper`, or the one beside this
// program when empty), which checks its own copy again, and returns when that has ended. Throws UserError.
void launch_installer(const std::filesystem::path& path, const Release& release,
                      const std::filesystem::path& helper = {});

} // namespace hopwatch
