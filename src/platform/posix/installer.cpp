/*
 * Installs a Debian package by running a helper through pkexec and collecting its output; the
 * Windows entry point only returns -1 here.
 */
#include "platform/installer.h"

#include "platform/process.h"

namespace hopwatch::platform
{

InstallerKind native_installer_kind()
{
    return InstallerKind::debian_package;
}

long start_windows_installer(const std::filesystem::path&, const std::string&)
{
    return -1;
}

int install_debian_package(const std::filesystem::path& helper, const std::filesystem::path& package,
                           const std::string& sha256, std::string& output)
{
    Process process({"pkexec", helper.string(), std::filesystem::absolute(package).string(), sha256});
    // Reading to the end before wait() keeps a full pipe from blocking the helper.
    for (std::string block; !(block = process.read_some(4096)).empty();)
        output += block;
    return process.wait();
}

} // namespace hopwatch::platform
