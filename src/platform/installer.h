#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace hopwatch::platform
{

// The kinds of full installer the update site offers; each system takes one of them.
enum class InstallerKind
{
    windows_setup,  // Hopwatch-Setup-{version}-x64.exe, started with ShellExecuteW
    debian_package, // hopwatch_{version}_amd64.deb, installed through pkexec and the update helper
};

// The kind this system installs.
InstallerKind native_installer_kind();

// Joins arguments the way the Windows command line is quoted: separated by single spaces, an argument
// with a space or a tab in double quotes.
std::string windows_parameters(const std::vector<std::string>& arguments);

// Windows: starts the installer without waiting, "open" through ShellExecuteW with the installer's
// folder as working directory. Returns ShellExecuteW's result (above 32 when it started). Elsewhere -1.
long start_windows_installer(const std::filesystem::path& installer, const std::string& parameters);

// Linux: runs `pkexec <helper> <package> <sha256>` and waits for it; returns its exit code and puts what it
// wrote into `output`. The helper checks a root-only copy of the package before installing it, so the
// file cannot be changed between the check and the install. Elsewhere -1.
int install_debian_package(const std::filesystem::path& helper, const std::filesystem::path& package,
                           const std::string& sha256, std::string& output);

} // namespace hopwatch::platform
